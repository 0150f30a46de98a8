// Feeds arbitrary bytes to the video decoder as a compressed picture from a
// peer. It must refuse or decode, never crash or touch memory outside the
// payload and the output it was given; a refused picture leaves the decoder
// able to decode the next. The output buffer is exactly the size the header
// declares, so an overrun shows under AddressSanitizer. Seeds:
// tests/fuzz/corpus/video (small valid pictures of each format).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "CompressedFrame.h"
#include "VideoDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kestrel::codec::VideoDecoder decoder(2);
  kestrel::codec::CompressedFrame::Layout layout;
  if (kestrel::codec::VideoDecoder::inspect(data, size, layout) != nullptr) return 0;
  // Larger pictures are valid, but make each run slow without reaching new code.
  if (uint64_t(layout.width) * uint64_t(layout.height) > (uint64_t(1) << 22)) return 0;
  const size_t rowBytes = kestrel::codec::CompressedFrame::rowBytes(layout.fourCC, layout.width);
  std::vector<uint8_t> out(rowBytes * size_t(layout.height));
  decoder.decode(data, size, layout.fourCC, out.data(), rowBytes, out.size());
  return 0;
}
