#include "NDIReceiver.h"

NDIReceiver::NDIReceiver() = default;
NDIReceiver::~NDIReceiver() = default;

std::vector<std::string> NDIReceiver::getSourceList() { return {}; }

bool NDIReceiver::setSource(const std::string&) { return false; }

FrameArray NDIReceiver::getCurrentFrame() const { return FrameArray(std::vector<pybind11::ssize_t>{0}); }

void NDIReceiver::addHandler(const std::string&, const FrameHandler&) {}

void NDIReceiver::removeHandler(const std::string&) {}
