#include "JpegDecompressor.h"

#include <turbojpeg.h>

#include <limits>
#include <stdexcept>

namespace codec {

JpegDecompressor::JpegDecompressor() : handle(tjInitDecompress()) {
  if (!handle) throw std::runtime_error("cannot make a JPEG decompressor");
}

JpegDecompressor::~JpegDecompressor() { tjDestroy(handle); }

bool JpegDecompressor::matches(const uint8_t* srcJpeg, size_t srcBytes, int width, int rows) {
  if (srcBytes == 0 || srcBytes > std::numeric_limits<unsigned long>::max()) return false;
  int jpegWidth = 0, jpegHeight = 0, subsampling = -1, colorspace = -1;
  if (tjDecompressHeader3(handle, srcJpeg, static_cast<unsigned long>(srcBytes), &jpegWidth, &jpegHeight,
                          &subsampling, &colorspace) != 0)
    return false;
  if (jpegWidth != width || jpegHeight != rows || subsampling != TJSAMP_422 || colorspace != TJCS_YCbCr)
    return false;
  return true;
}

bool JpegDecompressor::decompress(const uint8_t* srcJpeg, size_t srcBytes, uint8_t* dstY, size_t yStrideBytes,
                                  uint8_t* dstU, uint8_t* dstV, size_t chromaStrideBytes, int width,
                                  int rows) {
  if (!matches(srcJpeg, srcBytes, width, rows)) return false;
  unsigned char* planes[3] = {dstY, dstU, dstV};
  int strides[3] = {int(yStrideBytes), int(chromaStrideBytes), int(chromaStrideBytes)};
  // Stop on a warning (truncated or corrupt data) and on a progressive JPEG
  // with more scans than any real one needs: either is a hostile payload.
  return tjDecompressToYUVPlanes(handle, srcJpeg, static_cast<unsigned long>(srcBytes), planes, width,
                                 strides, rows, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) == 0;
}

}  // namespace codec
