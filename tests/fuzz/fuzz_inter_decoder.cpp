// Feeds arbitrary bytes to the inter-frame decoder as a payload from a peer.
// It must refuse or decode, never crash or touch memory outside the payload;
// a refused payload leaves the decoder waiting for a key frame, able to
// decode the next. Pictures above 256x256 are refused from their parameter
// sets, which keeps each run short. Seeds: tests/fuzz/corpus/inter (a small
// stream's key frame and the pictures after it).
#include <cstddef>
#include <cstdint>

#include "InterDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kestrel::codec::InterDecoder decoder(256, 256);
  kestrel::codec::Picture420 out;
  if (decoder.decode(data, size, out)) {
    // Every row the decoder hands out must be readable.
    unsigned sum = 0;
    for (int y = 0; y < out.height; ++y)
      sum += out.planes[0][size_t(y) * size_t(out.strides[0]) + size_t(out.width - 1)];
    for (int y = 0; y < out.height / 2; ++y)
      sum += out.planes[1][size_t(y) * size_t(out.strides[1]) + size_t(out.width / 2 - 1)] +
             out.planes[2][size_t(y) * size_t(out.strides[2]) + size_t(out.width / 2 - 1)];
    (void)sum;
  }
  return 0;
}
