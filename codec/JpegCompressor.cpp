#include "JpegCompressor.h"

#include <turbojpeg.h>

#include <stdexcept>

namespace codec {

JpegCompressor::JpegCompressor() : handle(tjInitCompress()) {
  if (!handle) throw std::runtime_error("cannot make a JPEG compressor");
}

JpegCompressor::~JpegCompressor() { tjDestroy(handle); }

bool JpegCompressor::compress(const uint8_t* srcY, size_t yStrideBytes, const uint8_t* srcU,
                              const uint8_t* srcV, size_t chromaStrideBytes, int width, int rows, int quality,
                              std::vector<uint8_t>& out, size_t& outBytes) {
  const unsigned long bound = tjBufSize(width, rows, TJSAMP_422);
  if (bound == static_cast<unsigned long>(-1)) return false;
  // The bound holds for any input, so the library never reallocates the buffer.
  if (out.size() < bound) out.resize(bound);
  const unsigned char* planes[3] = {srcY, srcU, srcV};
  const int strides[3] = {int(yStrideBytes), int(chromaStrideBytes), int(chromaStrideBytes)};
  unsigned char* dst = out.data();
  unsigned long dstBytes = bound;
  if (tjCompressFromYUVPlanes(handle, planes, width, strides, rows, TJSAMP_422, &dst, &dstBytes, quality,
                              TJFLAG_NOREALLOC) != 0)
    return false;
  outBytes = dstBytes;
  return true;
}

}  // namespace codec
