#include "AlphaPlane.h"

#include <zlib.h>

#include <limits>

namespace kestrel::codec {

void AlphaPlane::extract(const uint8_t* srcPixels, size_t srcStrideBytes, uint8_t* dstAlpha, size_t width,
                         size_t rows) {
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* src = srcPixels + r * srcStrideBytes + 3;
    uint8_t* dst = dstAlpha + r * width;
    for (size_t x = 0; x < width; ++x) dst[x] = src[4 * x];
  }
}

void AlphaPlane::apply(const uint8_t* srcAlpha, uint8_t* dstPixels, size_t dstStrideBytes, size_t width,
                       size_t rows) {
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* src = srcAlpha + r * width;
    uint8_t* dst = dstPixels + r * dstStrideBytes + 3;
    for (size_t x = 0; x < width; ++x) dst[4 * x] = src[x];
  }
}

bool AlphaPlane::deflate(const uint8_t* srcAlpha, size_t bytes, std::vector<uint8_t>& out) {
  if (bytes > std::numeric_limits<uLong>::max()) return false;
  uLongf bound = compressBound(uLong(bytes));
  const size_t start = out.size();
  out.resize(start + bound);
  // Level 1: a plane of a few values (opaque, keyed) shrinks as well as at
  // level 9, in a fraction of the time.
  if (compress2(out.data() + start, &bound, srcAlpha, uLong(bytes), 1) != Z_OK) {
    out.resize(start);
    return false;
  }
  out.resize(start + bound);
  return true;
}

bool AlphaPlane::inflate(const uint8_t* srcDeflated, size_t srcBytes, uint8_t* dstAlpha, size_t dstBytes) {
  if (srcBytes > std::numeric_limits<uInt>::max() || dstBytes > std::numeric_limits<uInt>::max())
    return false;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = const_cast<Bytef*>(srcDeflated);
  stream.avail_in = uInt(srcBytes);
  stream.next_out = dstAlpha;
  stream.avail_out = uInt(dstBytes);
  const int result = ::inflate(&stream, Z_FINISH);
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0 && stream.avail_out == 0;
  inflateEnd(&stream);
  return whole;
}

}  // namespace kestrel::codec
