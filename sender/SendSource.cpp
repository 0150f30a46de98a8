#include "SendSource.h"

#include <chrono>
#include <string>
#include <utility>

#include "ClassReport.h"
#include "HandlerCalls.h"
#include "MetadataText.h"

namespace py = pybind11;

namespace {
constexpr uint32_t metadataWaitMs = 50;
constexpr HandlerKind metadataHandlerKind{"NDISender", "metadata "};
}  // namespace

SendSource::SendSource(std::shared_ptr<void> libraryUseIn) : libraryUse(std::move(libraryUseIn)) {}

SendSource::~SendSource() { shutdown(); }

SendSource::Use::Use(SendSource& sourceIn) : source(sourceIn) {
  std::unique_lock<std::mutex> lock(source.gateMutex);
  source.gateChanged.wait(lock, [&] { return !source.replacing; });
  ++source.users;
  held = source.instance;
}

SendSource::Use::~Use() {
  std::lock_guard<std::mutex> lock(source.gateMutex);
  if (--source.users == 0) source.gateChanged.notify_all();
}

void SendSource::closeGate(std::unique_lock<std::mutex>& lock) {
  gateChanged.wait(lock, [&] { return !replacing; });
  replacing = true;
  gateChanged.wait(lock, [&] { return users == 0; });
}

void SendSource::openGate() {
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    replacing = false;
  }
  gateChanged.notify_all();
}

bool SendSource::replace(const NDIlib_send_create_t& settings) {
  NDIlib_send_instance_t old;
  {
    std::unique_lock<std::mutex> lock(gateMutex);
    if (down) return false;
    closeGate(lock);
    old = std::exchange(instance, nullptr);
  }
  // The old source goes before the new one is offered.
  if (old != nullptr) NDIlib_send_destroy(old);
  NDIlib_send_instance_t created = NDIlib_send_create(&settings);
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    instance = created;
  }
  openGate();
  return created != nullptr;
}

void SendSource::shutdown() {
  NDIlib_send_instance_t old;
  std::shared_ptr<void> lastUse;
  {
    std::unique_lock<std::mutex> lock(gateMutex);
    if (down) return;
    closeGate(lock);
    down = true;
    old = std::exchange(instance, nullptr);
    lastUse = std::move(libraryUse);
  }
  if (old != nullptr) NDIlib_send_destroy(old);
  lastUse.reset();  // after the instance
  openGate();
}

void SendSource::pause(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(gateMutex);
  gateChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return down; });
}

void SendSource::receiveMetadata() {
  try {
    std::string text;
    bool received = false;
    {
      Use use(*this);
      if (use.instance() == nullptr || closing.load()) {
        pause(metadataWaitMs);
        return;
      }
      NDIlib_metadata_frame_t metadata;
      if (NDIlib_send_capture(use.instance(), &metadata, metadataWaitMs) != NDIlib_frame_type_metadata)
        return;
      if (metadata.p_data != nullptr) {
        text.assign(metadata.p_data, metadataText::textBytes(metadata));
        received = true;
      }
      NDIlib_send_free_metadata(use.instance(), &metadata);
    }
    if (!received || handlers.empty() || closing.load()) return;
    py::gil_scoped_acquire callScope;
    const py::str str = metadataText::toStr(text);
    callEachHandler(handlers, metadataHandlerKind, closing, str);
  } catch (...) {
    classReport::currentException("NDISender", "metadata capture failed");
  }
}
