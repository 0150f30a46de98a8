// Feeds arbitrary bytes to the stream reader as if a peer sent them, message
// after message. The first byte picks the side that reads (a receiver or a
// sender) and its path (TCP or the same-host one), each accepting what the
// message table says it accepts. Every
// header the reader accepts must encode back to exactly the bytes it came
// from (the header has one spelling), must be a message the table sends
// toward that side, and every payload must end in the NUL the reader
// promises. A receiver then runs its own handling of each frame. Valid
// headers may declare frames up to 2^31 bytes, so run with
//   -rss_limit_mb=4096 -malloc_limit_mb=4096
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "MessageReader.h"
#include "NDIlib.h"
#include "ReceiveConversion.h"
#include "WireProtocol.h"
#include "WireTesting.h"

using namespace kestrel::ndi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Direction side = (data[0] & 1) ? Direction::toSender : Direction::toReceiver;
  const Path path = (data[0] & 8) ? Path::local : Path::tcp;
  const uint32_t accepted = WireProtocol::acceptedBy(side, path);
  const int colorFormats[] = {NDIlib_recv_color_format_BGRX_BGRA, NDIlib_recv_color_format_UYVY_BGRA,
                              NDIlib_recv_color_format_RGBX_RGBA, NDIlib_recv_color_format_fastest};
  const int colorFormat = colorFormats[(data[0] >> 1) % 4];
  FramePool pool(4);
  static VideoDecompressor decompressor;  // its band threads outlive one input
  MessageReader reader(pool, accepted);
  MemorySource source{data + 1, size - 1};
  ReceivedMessage message;
  for (int i = 0; i < 64; ++i) {
    const uint8_t* header = source.at;
    if (reader.read(source, -1, 0, message) != MessageReader::Result::message) break;
    if ((accepted & messageBit(message.header.type)) == 0 || !WireProtocol::name(message.header.type))
      std::abort();
    uint8_t again[WireProtocol::headerBytes];
    WireProtocol::encode(message.header, again);
    if (std::memcmp(again, header, sizeof again) != 0) std::abort();
    if (message.header.payloadBytes > 0 &&
        (!message.payload || message.payload->size != message.header.payloadBytes ||
         message.payload->data()[message.header.payloadBytes] != 0))
      std::abort();
    if (side == Direction::toReceiver) {
      QueuedFrame frame;
      if (ReceiveConversion::toQueued(message, colorFormat, pool, decompressor, frame) &&
          frame.buffer->data()[frame.buffer->size] != 0)
        std::abort();
    }
  }
  return 0;
}
