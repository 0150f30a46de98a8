// A hostile sender on the same-host path, as a receiver meets it: the bytes
// of two slots of shared memory, then a stream of messages (slotBuffer with
// or without a descriptor, slotFrame, anything else the table allows), with
// the slots rewritten between a frame's announcement and its conversion.
// The receiver must refuse what is malformed without reading outside what it
// mapped, convert or lease what is whole, and release every lease exactly
// once.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "MessageReader.h"
#include "NDIlib.h"
#include "ReceiveConversion.h"
#include "SlotBuffer.h"
#include "SlotLayout.h"
#include "SlotViews.h"
#include "VendorRecords.h"
#include "WireProtocol.h"
#include "WireTesting.h"

using namespace kestrel::ndi;

namespace {

// Reads bytes off the front of the input; zeros once it runs out.
struct Bytes {
  const uint8_t* at;
  size_t left;
  uint8_t next() {
    if (left == 0) return 0;
    --left;
    return *at++;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The sender's memory: made once, its bytes the input's.
  static SlotBuffer* slots[2] = {new SlotBuffer(SlotLayout::unitBytes),
                                 new SlotBuffer(2 * SlotLayout::unitBytes)};
  Bytes input{data, size};
  const int colorFormats[] = {NDIlib_recv_color_format_BGRX_BGRA, NDIlib_recv_color_format_RGBX_RGBA,
                              NDIlib_recv_color_format_fastest};
  const int colorFormat = colorFormats[input.next() % 3];
  for (SlotBuffer* slot : slots) {
    const size_t bytes = std::min<size_t>(input.left, 256);
    std::memcpy(slot->data(), input.at, bytes);
    std::memset(slot->data() + bytes, 0, slot->bytes() - bytes);
    input.at += bytes;
    input.left -= bytes;
  }

  bool leased[2][WireProtocol::maxSlots] = {};
  bool doubleRelease = false;
  FramePool pool(4);
  std::vector<QueuedFrame> queued;
  {
    auto views = SlotViews::create([&](Ring ring, uint32_t slot, uint64_t) {
      bool& held = leased[ring == Ring::video ? 0 : 1][slot];
      doubleRelease = doubleRelease || !held;
      held = false;
    });
    MessageReader reader(pool, WireProtocol::acceptedBy(Direction::toReceiver, Path::local));
    ReceivedMessage message;
    for (int i = 0; i < 32 && input.left >= WireProtocol::headerBytes; ++i) {
      const uint8_t control = input.next();
      MemorySource source{input.at, input.left};
      const MessageReader::Result result = reader.read(source, -1, 0, message);
      input.left -= size_t(source.at - input.at);
      input.at = source.at;
      if (result != MessageReader::Result::message) break;
      const MessageHeader& h = message.header;
      if (h.type == MessageType::slotBuffer) {
        OwnedFd fd;
        if (control & 1) fd = OwnedFd(::dup(slots[(control >> 1) & 1]->readOnlyDescriptor()));
        views->install(h, std::move(fd));
      } else if (h.type == MessageType::slotFrame) {
        QueuedFrame frame;
        if (!views->lease(h, views, frame)) continue;
        leased[h.ring == Ring::video ? 0 : 1][h.slot] = true;
        // The sender rewrites while the receiver converts.
        if (control & 2) slots[control >> 7]->data()[input.next()] ^= input.next();
        if (!ReceiveConversion::fromSlot(frame, colorFormat, pool)) continue;
        if (frame.header.type == MessageType::video) {
          NDIlib_video_frame_v2_t record;
          VendorRecords::fillVideo(frame, record);
          if (record.p_metadata && std::strlen(record.p_metadata) > WireProtocol::maxPayloadBytes)
            std::abort();
        }
        if (control & 4) queued.push_back(std::move(frame));  // else released at once
      } else {
        QueuedFrame frame;
        static VideoDecompressor decompressor;  // its band threads outlive one input
        ReceiveConversion::toQueued(message, colorFormat, pool, decompressor, frame);
      }
    }
  }
  queued.clear();
  for (const auto& ring : leased)
    for (bool held : ring)
      if (held) std::abort();  // a lease never released
  if (doubleRelease) std::abort();
  return 0;
}
