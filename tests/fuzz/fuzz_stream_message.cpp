// Feeds arbitrary bytes to the stream reader as if a peer sent them, message
// after message, and runs what a receiver does with each video frame. Every
// header it accepts must encode back to exactly the bytes it came from (the
// header has one spelling), and every payload must end in the NUL the reader
// promises. Valid headers may declare frames up to 2^31 bytes, so run with
//   -rss_limit_mb=4096 -malloc_limit_mb=4096
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ColorConversion.h"
#include "MessageReader.h"
#include "NDIlib.h"
#include "WireProtocol.h"
#include "WireTesting.h"

using namespace kestrel::ndi;

namespace {

void receive(const ReceivedMessage& message) {
  const MessageHeader& h = message.header;
  if (h.type != MessageType::video || !message.payload) return;
  const size_t pixels = size_t(h.xres) * size_t(h.yres);
  const int formats[] = {NDIlib_recv_color_format_BGRX_BGRA, NDIlib_recv_color_format_UYVY_BGRA,
                         NDIlib_recv_color_format_RGBX_RGBA, NDIlib_recv_color_format_fastest};
  std::vector<uint8_t> out;
  for (int format : formats) {
    const uint32_t delivered = ColorConversion::deliveredFourCC(format, h.fourCC);
    if (delivered == h.fourCC) continue;
    out.assign(pixels * 4, 0);
    if (h.fourCC == NDIlib_FourCC_video_type_UYVY) {
      ColorConversion::convertUYVYToBGRX(message.payload->data(), out.data(), size_t(h.xres), size_t(h.yres));
    } else {
      std::memcpy(out.data(), message.payload->data(), pixels * 4);
      ColorConversion::swapRedBlue(out.data(), pixels);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FramePool pool(4);
  MessageReader reader(pool, ~0u);
  MemorySource source{data, size};
  ReceivedMessage message;
  for (int i = 0; i < 64; ++i) {
    const uint8_t* header = source.at;
    if (reader.read(source, -1, 0, message) != MessageReader::Result::message) break;
    uint8_t again[WireProtocol::headerBytes];
    WireProtocol::encode(message.header, again);
    if (std::memcmp(again, header, sizeof again) != 0) std::abort();
    if (message.header.payloadBytes > 0 &&
        (!message.payload || message.payload->size != message.header.payloadBytes ||
         message.payload->data()[message.header.payloadBytes] != 0))
      std::abort();
    receive(message);
  }
  return 0;
}
