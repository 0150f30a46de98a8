#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "NDIReceiver.h"
#include "Registration.h"
#include "SelfArgument.h"
#include "SlicedWait.h"
#include "TextArgument.h"

namespace py = pybind11;

namespace {
// The source names, converted as pybind11 converts a vector of strings but
// announced as "List[str]", the spelling of the published signature.
struct SourceNames {
  std::vector<std::string> names;
};

std::string fourCCText(uint32_t code) {
  std::string text;
  for (int shift = 0; shift < 32; shift += 8) text += static_cast<char>((code >> shift) & 0xFF);
  return text;
}

py::object frameInfo(const std::optional<FrameInfo>& info) {
  if (!info) return py::none();
  py::dict facts;
  // Latin-1 keeps any four bytes a str; a delivered FourCC is ASCII.
  facts["fourCC"] =
      py::reinterpret_steal<py::str>(PyUnicode_DecodeLatin1(fourCCText(info->fourCC).data(), 4, nullptr));
  // As the sender's library says it sent the frame; None when it did not say.
  facts["sentFourCC"] = info->sentFourCC == 0 ? py::object(py::none())
                                              : py::reinterpret_steal<py::object>(PyUnicode_DecodeLatin1(
                                                    fourCCText(info->sentFourCC).data(), 4, nullptr));
  facts["width"] = info->width;
  facts["height"] = info->height;
  facts["lineStride"] = info->lineStrideBytes;
  facts["frameRateN"] = info->frameRateN;
  facts["frameRateD"] = info->frameRateD;
  facts["timecode"] = info->timecode;
  facts["timestamp"] = info->timestamp;
  facts["sequence"] = info->sequence;
  facts["deliveredAt"] = static_cast<double>(info->deliveredAtNs) / 1e9;
  if (info->color) {
    py::dict color;
    color["transfer"] = info->color->transfer;
    color["primaries"] = info->color->primaries;
    color["matrix"] = info->color->matrix;
    facts["colorInfo"] = std::move(color);
  } else {
    facts["colorInfo"] = py::none();
  }
  return std::move(facts);
}

py::dict statistics(const ReceiveStats& stats, const std::optional<std::string>& source) {
  py::dict counts;
  counts["connected"] = stats.connected;
  counts["source"] = source ? py::object(py::str(*source)) : py::object(py::none());
  counts["framesDelivered"] = stats.framesDelivered;
  counts["framesDroppedByLibrary"] = stats.framesDroppedByLibrary;
  counts["framesSkipped"] = stats.framesSkipped;
  counts["bytesReceived"] = stats.bytesReceived;
  counts["frameRate"] = stats.frameRate;
  counts["latencyMs"] = stats.latencyMs ? py::object(py::float_(*stats.latencyMs)) : py::object(py::none());
  counts["queuedVideo"] = stats.queuedVideo;
  counts["queuedAudio"] = stats.queuedAudio;
  counts["queuedMetadata"] = stats.queuedMetadata;
  auto orNone = [&](auto value) { return stats.link ? py::cast(value) : py::object(py::none()); };
  counts["codedQuality"] = orNone(stats.link ? stats.link->codedQuality : 0);
  counts["linkBitRate"] = orNone(stats.link ? stats.link->bitRate : 0.0);
  counts["framesDroppedBySender"] = orNone(stats.link ? stats.link->framesDropped : 0LL);
  counts["framesUncodedBySender"] = orNone(stats.link ? stats.link->framesUncoded : 0LL);
  counts["receiversTurnedAwayBySender"] = orNone(stats.link ? stats.link->turnedAway : 0LL);
  counts["unreachable"] = stats.unreachable;
  auto told = [&](bool value) { return stats.tally ? py::object(py::bool_(value)) : py::object(py::none()); };
  counts["onProgram"] = told(stats.tally && stats.tally->onProgram);
  counts["onPreview"] = told(stats.tally && stats.tally->onPreview);
  return counts;
}

NDIlib_recv_bandwidth_e bandwidthOf(const std::string& name) {
  if (name == "highest") return NDIlib_recv_bandwidth_highest;
  if (name == "lowest") return NDIlib_recv_bandwidth_lowest;
  if (name == "audio") return NDIlib_recv_bandwidth_audio_only;
  if (name == "metadata") return NDIlib_recv_bandwidth_metadata_only;
  throw std::invalid_argument("bandwidth must be \"highest\", \"lowest\", \"audio\" or \"metadata\"");
}

// Seconds for the receiver's waits: None for no limit (given on as -1).
double readTimeout(const std::optional<double>& timeout) {
  if (!timeout) return -1.0;
  if (!SlicedWait::validSeconds(*timeout))
    throw std::invalid_argument("timeout must be None or a number of seconds, 0 or more");
  return std::isinf(*timeout) ? -1.0 : *timeout;
}

ChannelOrder channelOrderOf(const std::string& order) {
  if (order == "BGR") return ChannelOrder::blueFirst;
  if (order == "RGB") return ChannelOrder::redFirst;
  throw std::invalid_argument("channel order must be \"BGR\" or \"RGB\"");
}
}  // namespace

namespace pybind11 {
namespace detail {
template <>
struct type_caster<SourceNames> {
  PYBIND11_TYPE_CASTER(SourceNames, const_name("List[str]"));
  bool load(handle, bool) { return false; }
  static handle cast(const SourceNames& src, return_value_policy policy, handle parent) {
    return list_caster<std::vector<std::string>, std::string>::cast(src.names, policy, parent);
  }
};
}  // namespace detail
}  // namespace pybind11

// The first nine take no keyword names, policies or call guards: every call
// keeps the interpreter lock and takes its arguments positionally. The
// methods after them take named arguments and give the lock up only inside
// the receiver, where it says so. A wrong `self` is refused as an
// incompatible argument (SelfArgument.h).
void registerNDIReceiver(py::module_& module) {
  using Self = SelfArgument<NDIReceiver>;
  py::class_<NDIReceiver>(module, "NDIReceiver")
      .def(py::init<>())
      .def("getSourceList", [](Self receiver) { return SourceNames{receiver->getSourceList()}; })
      .def("setSource",
           [](Self receiver, const TextArgument& name) { return receiver->setSource(name.text); })
      .def("getCurrentFrame", [](Self receiver) { return receiver->getCurrentFrame(); })
      .def("addHandler", [](Self receiver, const TextArgument& name,
                            const FrameHandler& handler) { receiver->addHandler(name.text, handler); })
      .def("removeHandler",
           [](Self receiver, const TextArgument& name) { receiver->removeHandler(name.text); })
      .def(
          "close", [](Self receiver) { receiver->close(); },
          "Stop receiving: end the receive thread, the connection and the finder, and drop every handler.\n"
          "Afterwards no handler is called again, getSourceList and findSources return [] at once,\n"
          "setSource returns False and getCurrentFrame returns the last frame. Idempotent; may be\n"
          "called from a handler. Leaving a `with` block calls it.")
      .def(
          "__enter__", [](Self receiver) { return py::reinterpret_borrow<py::object>(receiver.object); },
          "Return the receiver itself, to be closed when the `with` block ends.")
      .def(
          "__exit__",
          [](Self receiver, const py::object&, const py::object&, const py::object&) { receiver->close(); },
          py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"),
          "Close the receiver; an exception of the block goes on.")
      .def(
          "isUsable", [](Self receiver) { return receiver->isUsable(); },
          "Whether the receiver can find sources: False when the library or its finder could not\n"
          "be made (one 'kestrel-ndi:' line on standard error said why), and once closed.")
      .def(
          "setGroups", [](Self receiver, const TextArgument& groups) { receiver->setGroups(groups.text); },
          py::arg("groups"),
          "List from now on the sources of these groups, comma-separated (\"\" is \"public\", the\n"
          "default), with a new finder; a connection already made stays.")
      .def(
          "findSources",
          [](Self receiver, double timeout) { return SourceNames{receiver->findSources(timeout)}; },
          py::arg("timeout") = 0.0,
          "The names of the sources visible now. With a timeout > 0, wait up to that many seconds\n"
          "(other threads run meanwhile; Ctrl-C interrupts) until at least one is visible; [] when\n"
          "none came. setSource accepts the names it returns. ValueError for a negative timeout.")
      .def(
          "getFrameInfo", [](Self receiver) { return frameInfo(receiver->getFrameInfo()); },
          "Facts of the frame that getCurrentFrame returns now (inside a handler: the frame being\n"
          "handled), as a dict: fourCC (as the library delivered it, e.g. 'BGRX'), sentFourCC (as\n"
          "the source sent it, e.g. 'UYVY'; None when its library does not say), width, height,\n"
          "lineStride (bytes), frameRateN, frameRateD, timecode and timestamp (the library's 100 ns\n"
          "units), sequence (1 for the first frame this receiver delivered) and deliveredAt (the\n"
          "time.monotonic() of delivery), colorInfo (the transfer, primaries and matrix the sender\n"
          "gave the frame with NDISender.setColorInfo, as a dict, or None). None before the first\n"
          "frame.")
      .def(
          "getStats", [](Self receiver) { return statistics(receiver->getStats(), receiver->sourceName()); },
          "The receiver's counts as a dict: connected (bool), source (the name given to setSource,\n"
          "or None), framesDelivered, framesDroppedByLibrary (video frames the library's queue\n"
          "dropped), framesSkipped (video frames received but not delivered), bytesReceived, and\n"
          "over the last second frameRate (frames delivered per second) and latencyMs (mean time\n"
          "from the sender's send to delivery, or None when frames carry no timestamp), and the\n"
          "frames waiting in the library now: queuedVideo, queuedAudio, queuedMetadata (growing\n"
          "when the receiver falls behind). For compressed video the sender's figures of this\n"
          "receiver's link, each second: codedQuality (1..100), linkBitRate (bits a second the link\n"
          "delivered) and framesDroppedBySender; None otherwise. unreachable (bool): the source is\n"
          "listed but no path to it has connected for 2 s (standard error says why, once). onProgram\n"
          "and onPreview: the source's tally as its sender last told it (from all its receivers, this\n"
          "one included), None until it tells one.")
      .def(
          "addAudioHandler",
          [](Self receiver, const TextArgument& name, const AudioHandler& handler) {
            receiver->addAudioHandler(name.text, handler);
          },
          py::arg("name"), py::arg("handler"),
          "Call handler(samples, sampleRate, timecode) for each audio frame, on the receive thread:\n"
          "samples is a new float32 array of shape (channels, samples). Names, order and failures\n"
          "as for addHandler.")
      .def(
          "removeAudioHandler",
          [](Self receiver, const TextArgument& name) { receiver->removeAudioHandler(name.text); },
          py::arg("name"), "Remove the audio handler of that name, if there is one.")
      .def(
          "addMetadataHandler",
          [](Self receiver, const TextArgument& name, const MetadataHandler& handler) {
            receiver->addMetadataHandler(name.text, handler);
          },
          py::arg("name"), py::arg("handler"),
          "Call handler(text) for each metadata text the source sends, on the receive thread\n"
          "(the library's own notes of tally, format and link figures go to getStats and\n"
          "getFrameInfo instead). Names, order and failures as for addHandler.")
      .def(
          "removeMetadataHandler",
          [](Self receiver, const TextArgument& name) { receiver->removeMetadataHandler(name.text); },
          py::arg("name"), "Remove the metadata handler of that name, if there is one.")
      .def(
          "sendMetadata",
          [](Self receiver, const TextArgument& text) { return receiver->sendMetadata(text.text); },
          py::arg("text"),
          "Send a metadata text (XML, by NDI's custom) to the connected source. False when there is\n"
          "no connection or the library refused it. ValueError for a text with a NUL character.")
      .def(
          "setTally", [](Self receiver, bool program, bool preview) { receiver->setTally(program, preview); },
          py::arg("program"), py::arg("preview"),
          "Tell the source whether it is on program and on preview. Until called, both are on; the\n"
          "choice is kept across reconnections and for later setSource calls.")
      .def(
          "setChannelOrder",
          [](Self receiver, const TextArgument& order) {
            receiver->setChannelOrder(channelOrderOf(order.text));
          },
          py::arg("order"),
          "'BGR' or 'RGB': the order of the colour channels of 3- and 4-channel frames from the next\n"
          "frame on (alpha stays last). Until called, frames keep the order they arrive in (blue\n"
          "first; red first for UYVY frames the receiver converts). ValueError for any other text.")
      .def(
          "read",
          [](Self receiver, const std::optional<double>& timeout, const py::object& out) {
            return receiver->read(readTimeout(timeout), out);
          },
          py::arg("timeout") = py::none(), py::arg("out") = py::none(),
          "Wait for a video frame newer than the last one read() returned and return it as an array\n"
          "the caller owns: a new one, or `out` (a writeable C-contiguous uint8 array of the frame's\n"
          "shape) filled with it. A frame that arrived since the last read() is returned at once.\n"
          "None when none comes within timeout seconds (None: no limit) or once closed. Other threads\n"
          "and the handlers run while it waits; Ctrl-C interrupts it. ValueError for a negative\n"
          "timeout or an `out` that does not fit the frame, TypeError for an `out` that is not uint8.")
      .def(
          "setNativeFormat", [](Self receiver, bool on) { receiver->setNativeFormat(on); }, py::arg("on"),
          "Whether frames of UYVY and of the planar FourCCs (UYVA, NV12, I420, YV12, P216, PA16)\n"
          "arrive as the sender sent them instead of converted to BGR(A); getFrameInfo() says which\n"
          "FourCC. Their arrays are (plane rows, row samples, bytes a sample) uint8: readPlanes()\n"
          "gives them as sendAs takes them. 4-byte frames arrive as before. The connection is made\n"
          "again when it changes.")
      .def(
          "readPlanes",
          [](Self receiver, const std::optional<double>& timeout) -> py::object {
            py::object frame = receiver->read(readTimeout(timeout), py::none());
            if (frame.is_none() || !receiver->nativeFormat()) return frame;
            auto array = py::reinterpret_borrow<py::array>(frame);
            if (array.ndim() != 3 || array.shape(2) > 2) return frame;
            // One byte a sample: the planes' bytes; two: the little-endian 16-bit samples.
            py::object planes = array.shape(2) == 2 ? array.attr("view")("<u2") : frame;
            return planes.attr("reshape")(array.shape(0), array.shape(1));
          },
          py::arg("timeout") = py::none(),
          "read() for a receiver in native format: a frame of a planar FourCC as one 2-D array of\n"
          "its planes, the shape sendAs takes (uint16 for P216 and PA16; UYVY as (rows, 2 *\n"
          "columns) uint8); other frames as read() gives them.")
      .def(
          "readAsync",
          [](Self receiver, const std::optional<double>& timeout, const py::object& out) {
            return receiver->readAsync(readTimeout(timeout), out);
          },
          py::arg("timeout") = py::none(), py::arg("out") = py::none(),
          "read() for asyncio: an awaitable of the running loop that gives the frame (or None on\n"
          "timeout or close) without blocking the loop; the receive thread wakes the loop with\n"
          "call_soon_threadsafe. Cancelling it gives the frame to the next read.")
      .def(
          "readAudio",
          [](Self receiver, const std::optional<double>& timeout) {
            return receiver->readAudio(readTimeout(timeout));
          },
          py::arg("timeout") = py::none(),
          "The next audio frame, in order, of those that arrived since the first readAudio call, as\n"
          "(samples, sampleRate, timecode): samples a new float32 array (channels, samples). None when\n"
          "none comes within timeout seconds (None: no limit) or once closed. Waits as read() does; a\n"
          "caller 200 frames behind loses the oldest. Beside the audio handlers, which get them too.")
      .def(
          "setBandwidth",
          [](Self receiver, const TextArgument& bandwidth) {
            receiver->setBandwidth(bandwidthOf(bandwidth.text));
          },
          py::arg("bandwidth"),
          "'highest' (full-size video, the default), 'lowest' (a preview about 640 pixels wide),\n"
          "'audio' (audio and metadata only) or 'metadata'. Kept for later setSource calls; while\n"
          "connected it connects again to the same source. ValueError for any other text.");
  // The frame-synced form: for a caller on its own clock.
  auto cls = py::reinterpret_borrow<py::class_<NDIReceiver>>(module.attr("NDIReceiver"));
  cls.def(
         "captureSynced", [](Self receiver) { return receiver->captureSynced(); },
         "A new uint8 array (rows, columns, 4) of the frame whose time is nearest now, or None\n"
         "before the first frame; never waits. Called at its own rate it repeats or skips frames\n"
         "evenly when the source's rate differs (59.94 frames/s at 60 calls/s: one repeat every\n"
         "16.7 s). Blue first unless setChannelOrder('RGB'). The first synced call opens a second\n"
         "connection to the source, kept until the next setSource or close; until that has a\n"
         "frame, a copy of the receiver's own latest frame of the source is given.")
      .def(
          "captureSyncedAudio",
          [](Self receiver, int sampleRate, int channels, int samples) {
            if (sampleRate <= 0 || sampleRate > 384000)
              throw std::invalid_argument("sampleRate must be between 1 and 384000");
            if (channels <= 0 || channels > 64)
              throw std::invalid_argument("channels must be between 1 and 64");
            if (samples < 0 || samples > 10 * sampleRate)
              throw std::invalid_argument("samples must be between 0 and 10 seconds' worth");
            return receiver->captureSyncedAudio(sampleRate, channels, samples);
          },
          py::arg("sampleRate"), py::arg("channels"), py::arg("samples"),
          "A new float32 array (channels, samples) of the source's audio at sampleRate Hz; never\n"
          "waits. Resampled (a 64-tap windowed sinc, flat to 20 kHz at 48 kHz) and held near a\n"
          "small queue depth, so a caller pulling at its own clock neither runs dry nor piles up;\n"
          "silence before the first audio and after a loss. A mono source feeds every channel.\n"
          "ValueError for a rate, channel count or sample count out of range.");
}
