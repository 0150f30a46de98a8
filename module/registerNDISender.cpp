#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <tuple>

#include "AudioArgument.h"
#include "FrameArgument.h"
#include "NDISender.h"
#include "Registration.h"
#include "SelfArgument.h"
#include "TextArgument.h"

namespace py = pybind11;

namespace {
uint32_t sentFourCC(const std::string& name) {
  if (name == "BGRX") return NDIlib_FourCC_video_type_BGRX;
  if (name == "BGRA") return NDIlib_FourCC_video_type_BGRA;
  if (name == "RGBX") return NDIlib_FourCC_video_type_RGBX;
  if (name == "RGBA") return NDIlib_FourCC_video_type_RGBA;
  if (name == "UYVY") return NDIlib_FourCC_video_type_UYVY;
  throw std::invalid_argument("fourCC must be \"BGRX\", \"BGRA\", \"RGBX\", \"RGBA\" or \"UYVY\"");
}
}  // namespace

// The first three take no keyword names, policies or call guards: every call
// takes its arguments positionally and enters with the interpreter lock,
// which only the sender itself gives up. The methods after them take named
// arguments. A wrong `self` is refused as an incompatible argument
// (SelfArgument.h).
void registerNDISender(py::module_& module) {
  using Self = SelfArgument<NDISender>;
  py::class_<NDISender>(module, "NDISender")
      .def(py::init([](const TextArgument& name) { return std::make_unique<NDISender>(name.text); }))
      .def("send",
           [](Self sender, const FrameArgument& frame) {
             if (!frame.castFrom.empty()) sender->noteCast(frame.castFrom);
             sender->send(frame.array);
           })
      .def("setName", [](Self sender, const TextArgument& name) { sender->setName(name.text); })
      .def(
          "close", [](Self sender) { sender->close(); },
          "Withdraw the source and release its buffers; afterwards send, sendAudio, sendMetadata\n"
          "and setName do nothing. Idempotent; may be called from a metadata handler. Leaving a\n"
          "`with` block calls it.")
      .def(
          "__enter__", [](Self sender) { return py::reinterpret_borrow<py::object>(sender.object); },
          "Return the sender itself, to be closed when the `with` block ends.")
      .def(
          "__exit__",
          [](Self sender, const py::object&, const py::object&, const py::object&) { sender->close(); },
          py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"),
          "Close the sender; an exception of the block goes on.")
      .def(
          "isUsable", [](Self sender) { return sender->isUsable(); },
          "Whether the source is published: False when the library or the sender could not be\n"
          "made (one 'kestrel-ndi:' line on standard error said why), and once closed.")
      .def(
          "setFrameRate",
          [](Self sender, int numerator, int denominator) { sender->setFrameRate(numerator, denominator); },
          py::arg("numerator"), py::arg("denominator"),
          "The frame rate numerator/denominator stamped on the frames and, while clocked, the pace of\n"
          "send (default 30000/1001). ValueError unless both are positive.")
      .def(
          "setClocked", [](Self sender, bool on) { sender->setClocked(on); }, py::arg("on"),
          "Whether send (and sendAudio) wait for the frame's turn at the frame rate (default True).\n"
          "Off suits a caller that paces itself. A change re-creates the source, as setName does.")
      .def(
          "setGroups", [](Self sender, const TextArgument& groups) { sender->setGroups(groups.text); },
          py::arg("groups"),
          "The groups the source is published in, comma-separated (\"\" is \"public\", the default);\n"
          "only receivers in one of them list it. A change re-creates the source, as setName does.")
      .def(
          "getConnectionCount",
          [](Self sender, double timeout) { return sender->getConnectionCount(timeout); },
          py::arg("timeout") = 0.0,
          "The number of receivers connected now. With a timeout > 0, wait up to that many seconds\n"
          "for the number to change (other threads run meanwhile; Ctrl-C interrupts).")
      .def(
          "getTally",
          [](Self sender, double timeout) {
            const NDIlib_tally_t tally = sender->getTally(timeout);
            return std::make_tuple(static_cast<bool>(tally.on_program), static_cast<bool>(tally.on_preview));
          },
          py::arg("timeout") = 0.0,
          "(program, preview): whether any receiver has this source on program, on preview. With a\n"
          "timeout > 0, wait up to that many seconds for a change that no earlier call saw.")
      .def(
          "sendAudio",
          [](Self sender, const AudioArgument& samples, int sampleRate) {
            AudioArray planes = samples.planes();
            if (sampleRate <= 0) throw std::invalid_argument("sampleRate must be positive");
            if (planes.shape(1) == 0) return;
            sender->sendAudio(planes, sampleRate);
          },
          py::arg("samples"), py::arg("sampleRate"),
          "Send a float32 array of shape (channels, samples) as one audio frame at sampleRate Hz\n"
          "(e.g. 48000); while clocked it waits for the audio's turn. TypeError for another dtype,\n"
          "ValueError for another shape or a sampleRate that is not positive.")
      .def(
          "sendMetadata", [](Self sender, const TextArgument& text) { sender->sendMetadata(text.text); },
          py::arg("text"),
          "Send a metadata text (XML, by NDI's custom) to every connected receiver. ValueError for\n"
          "a text with a NUL character.")
      .def(
          "addMetadataHandler",
          [](Self sender, const TextArgument& name, const MetadataHandler& handler) {
            sender->addMetadataHandler(name.text, handler);
          },
          py::arg("name"), py::arg("handler"),
          "Call handler(text) for each metadata text a receiver sends, on a thread of the sender's.\n"
          "Names, order and failures as for NDIReceiver.addHandler.")
      .def(
          "removeMetadataHandler",
          [](Self sender, const TextArgument& name) { sender->removeMetadataHandler(name.text); },
          py::arg("name"), "Remove the metadata handler of that name, if there is one.")
      .def(
          "sendAs",
          [](Self sender, const FrameArgument& frame, const TextArgument& fourCC) {
            const uint32_t code = sentFourCC(fourCC.text);
            if (!frame.castFrom.empty()) sender->noteCast(frame.castFrom);
            sender->sendAs(frame.array, code);
          },
          py::arg("frame"), py::arg("fourCC"),
          "Send the array's bytes as they are as one frame of that FourCC: 'BGRX', 'BGRA', 'RGBX' or\n"
          "'RGBA' from a (rows, columns, 4) uint8 array, 'UYVY' (4:2:2, U Y V Y for each two pixels)\n"
          "from a (rows, columns, 2) one with an even number of columns; each row's pixels packed.\n"
          "Paced as send. ValueError for another FourCC, shape or layout.");
  // The studio operations.
  auto cls = py::reinterpret_borrow<py::class_<NDISender>>(module.attr("NDISender"));
  cls.def(
      "setFailover", [](Self sender, const TextArgument& name) { sender->setFailover(name.text); },
      py::arg("name"),
      "The source (by the name a finder lists) that this sender's receivers move to while it is\n"
      "gone; they come back within a second of its return. An empty name: none. Kept across\n"
      "setName and setClocked. ValueError for a name with a NUL character.");
}
