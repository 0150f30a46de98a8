/*
 * Exposes NDISender to Python as a class whose methods are thin lambdas: each converts its Python
 * arguments and passes them to the C++ sender held by `self`. Some checks are made before the
 * sender is called: the FourCC name against a table, colour values as all or none, the sample rate
 * and empty audio. Video goes to the sender packed or as planes, chosen by the table; audio goes
 * interleaved or planar, chosen by what the array converts to. The class is registered first and
 * then fetched back from the module by name to add the last method, so that order must stay.
 */
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "AudioArgument.h"
#include "ColorInfo.h"
#include "FrameArgument.h"
#include "NDISender.h"
#include "Registration.h"
#include "SelfArgument.h"
#include "TextArgument.h"

namespace py = pybind11;

namespace {
// The FourCCs sendAs takes; `planar`: sent from an array of planes (NDISender::sendPlanes).
struct SentFourCC {
  // Compared with the caller's text letter for letter, and quoted in the error for a planar frame
  // that is no array.
  const char* name;
  // The code handed to the sender, first letter in the lowest byte: UYVY is 0x59565955, and its
  // low byte 0x55 is 'U'.
  uint32_t fourCC;
  // Also decides how sendAs reads its frame argument: true demands an existing NumPy array, false
  // converts through FrameArgument. UYVA counts as planar although its colour rows are packed,
  // because an alpha plane follows them.
  bool planar;
};
// The names are repeated by hand in the error text of sentFourCC and in the help of sendAs, so a
// new row has to be added there too.
constexpr SentFourCC sentFourCCs[] = {
    {"BGRX", NDIlib_FourCC_video_type_BGRX, false}, {"BGRA", NDIlib_FourCC_video_type_BGRA, false},
    {"RGBX", NDIlib_FourCC_video_type_RGBX, false}, {"RGBA", NDIlib_FourCC_video_type_RGBA, false},
    {"UYVY", NDIlib_FourCC_video_type_UYVY, false}, {"UYVA", NDIlib_FourCC_video_type_UYVA, true},
    {"NV12", NDIlib_FourCC_video_type_NV12, true},  {"I420", NDIlib_FourCC_video_type_I420, true},
    {"YV12", NDIlib_FourCC_video_type_YV12, true},  {"P216", NDIlib_FourCC_video_type_P216, true},
    {"PA16", NDIlib_FourCC_video_type_PA16, true},
};

// The reference points into the constant table, so it stays valid for the life of the program.
// Case matters: "BGRA" is found, "bgra" throws.
const SentFourCC& sentFourCC(const std::string& name) {
  for (const SentFourCC& sent : sentFourCCs)
    if (name == sent.name) return sent;
  // pybind11 turns std::invalid_argument into Python's ValueError, here and in the other checks
  // below.
  throw std::invalid_argument(
      "fourCC must be one of BGRX, BGRA, RGBX, RGBA, UYVY, UYVA, NV12, I420, YV12, P216, PA16");
}

// Three outcomes: nothing given yields no value, which setColorInfo passes on as "none"; all three
// yield a ColorInfo; ('pq', None, None) throws. The spelling of the values is not checked here.
std::optional<ColorInfo> colorArguments(const std::optional<std::string>& transfer,
                                        const std::optional<std::string>& primaries,
                                        const std::optional<std::string>& matrix) {
  // Has to come before the next test, which would otherwise refuse a call without arguments.
  if (!transfer && !primaries && !matrix) return std::nullopt;
  // Past this test all three hold a value, which the dereferences below rely on.
  if (!transfer || !primaries || !matrix)
    throw std::invalid_argument("give transfer, primaries and matrix together, or none");
  // All three are strings, so the compiler would not notice two of them swapped; keep the order.
  return ColorInfo{*transfer, *primaries, *matrix};
}
}  // namespace

// The first three take no keyword names, policies or call guards: every call
// takes its arguments positionally and enters with the interpreter lock,
// which only the sender itself gives up. The methods after them take named
// arguments. A wrong `self` is refused as an incompatible argument
// (SelfArgument.h).
void registerNDISender(py::module_& module) {
  using Self = SelfArgument<NDISender>;
  // The Python object owns its sender through a std::unique_ptr, pybind11's default holder, which
  // is what the constructor lambda returns. The class name is looked up again at the end of this
  // function.
  py::class_<NDISender>(module, "NDISender")
      .def(py::init([](const TextArgument& name) { return std::make_unique<NDISender>(name.text); }))
      .def("send",
           [](Self sender, const FrameArgument& frame) {
             // Noted before sending, so the cast is on record even when the send throws.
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
            // A plain tuple spares the C record a binding of its own; a source on program but not
            // on preview gives (True, False).
            return std::make_tuple(static_cast<bool>(tally.on_program), static_cast<bool>(tally.on_preview));
          },
          py::arg("timeout") = 0.0,
          "(program, preview): whether any receiver has this source on program, on preview. With a\n"
          "timeout > 0, wait up to that many seconds for a change that no earlier call saw.")
      .def(
          "sendAudio",
          [](Self sender, const AudioArgument& samples, int sampleRate) {
            // An array that interleaved() yields takes this branch and returns from it; everything
            // else falls through to planes() below.
            if (const std::optional<py::array> interleaved = samples.interleaved()) {
              if (sampleRate <= 0) throw std::invalid_argument("sampleRate must be positive");
              // Axis 0 counts the samples here: shape (0, 2) sends nothing and raises nothing, but
              // a bad rate has already been refused above.
              if (interleaved->shape(0) == 0) return;
              sender->sendAudioInterleaved(*interleaved, sampleRate);
              return;
            }
            // Converted before the rate is checked, so when both are wrong, an array that planes()
            // refuses is what the caller hears about.
            AudioArray planes = samples.planes();
            if (sampleRate <= 0) throw std::invalid_argument("sampleRate must be positive");
            // Planar arrays are (channels, samples), so the samples are on axis 1, not 0: (2, 480)
            // is 480 samples for each of two channels, and (2, 0) is silently skipped.
            if (planes.shape(1) == 0) return;
            sender->sendAudio(planes, sampleRate);
          },
          py::arg("samples"), py::arg("sampleRate"),
          "Send a float32 array of shape (channels, samples), or an int16 or int32 array of shape\n"
          "(samples, channels) (interleaved; full scale is float 1.0), as one audio frame at\n"
          "sampleRate Hz (e.g. 48000); while clocked it waits for the audio's turn. TypeError for\n"
          "another dtype, ValueError for another shape or a sampleRate that is not positive.")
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
          [](Self sender, const py::object& frame, const TextArgument& fourCC) {
            // Looked up before the frame is examined, because the FourCC decides how the frame is
            // converted; an unknown name is therefore reported first.
            const SentFourCC& sent = sentFourCC(fourCC.text);
            if (sent.planar) {
              // Tests the type without converting, so a nested list is refused, not turned into an
              // array. The unchecked borrow below depends on this test. Dtype and shape are not
              // examined here.
              if (!py::isinstance<py::array>(frame))
                throw py::type_error(std::string("a ") + sent.name + " frame is a NumPy array");
              // Borrowing takes a new reference to the same array and copies no samples.
              sender->sendPlanes(py::reinterpret_borrow<py::array>(frame), sent.fourCC);
              return;
            }
            // The parameter is a plain object until the FourCC is known, so the conversion that
            // pybind11 does for send's argument is requested here by hand.
            const auto packed = py::cast<FrameArgument>(frame);
            if (!packed.castFrom.empty()) sender->noteCast(packed.castFrom);
            sender->sendAs(packed.array, sent.fourCC);
          },
          py::arg("frame"), py::arg("fourCC"),
          "Send the array's bytes as they are as one frame of that FourCC: 'BGRX', 'BGRA', 'RGBX' or\n"
          "'RGBA' from a (rows, columns, 4) uint8 array, 'UYVY' (4:2:2, U Y V Y for each two pixels)\n"
          "from a (rows, columns, 2) one with an even number of columns; each row's pixels packed.\n"
          "The planar ones from one C-contiguous array of their planes as they lie, an even number\n"
          "of columns: 'NV12', 'I420', 'YV12' (4:2:0, even rows) from (rows * 3 // 2, columns)\n"
          "uint8, 'UYVA' (UYVY rows, each two array rows, then alpha) from (3 * rows, columns)\n"
          "uint8, 'P216' (16-bit Y rows, then Cb Cr rows) from (2 * rows, columns) uint16, 'PA16'\n"
          "(P216, then alpha rows) from (3 * rows, columns) uint16. Paced as send. TypeError for\n"
          "another dtype of a planar FourCC, ValueError for another FourCC, shape or layout.")
      .def(
          "setColorInfo",
          [](Self sender, const std::optional<std::string>& transfer,
             const std::optional<std::string>& primaries, const std::optional<std::string>& matrix) {
            // The arguments are combined first, so an incomplete set throws before the sender is
            // called and its present colour information is left alone.
            sender->setColorInfo(colorArguments(transfer, primaries, matrix));
          },
          py::arg("transfer") = py::none(), py::arg("primaries") = py::none(), py::arg("matrix") = py::none(),
          "Colour information every video frame carries from the next send on, as the metadata\n"
          "element <kestrel_color transfer=... primaries=... matrix=.../> (e.g. 'pq', 'bt2020',\n"
          "'bt2020nc'); a receiver's getFrameInfo() gives it back as colorInfo. No arguments: none.\n"
          "ValueError for a value that is not a short name of letters, digits, '.', '_' and '-',\n"
          "or for one or two of the three.");
  // The studio operations.
  auto cls = py::reinterpret_borrow<py::class_<NDISender>>(module.attr("NDISender"));
  // The borrow does not check what it is given: the module's attribute must still be the class
  // registered above. Methods defined through this handle land on that same Python type.
  cls.def(
      "setFailover", [](Self sender, const TextArgument& name) { sender->setFailover(name.text); },
      py::arg("name"),
      "The source (by the name a finder lists) that this sender's receivers move to while it is\n"
      "gone; they come back within a second of its return. An empty name: none. Kept across\n"
      "setName and setClocked. ValueError for a name with a NUL character.");
}
