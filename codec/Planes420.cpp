#include "Planes420.h"

#include "CompressedFrame.h"
#include "Planar709.h"

namespace kestrel::codec {

namespace {

bool knownFourCC(uint32_t fourCC) {
  return fourCC == CompressedFrame::fourCCUYVY || fourCC == CompressedFrame::fourCCBGRA ||
         fourCC == CompressedFrame::fourCCBGRX || fourCC == CompressedFrame::fourCCRGBA ||
         fourCC == CompressedFrame::fourCCRGBX;
}

}  // namespace

bool Planes420::fromPacked(const SourcePicture& picture, Picture420& out) {
  const int w = picture.width, h = picture.height;
  if (!knownFourCC(picture.fourCC) || w <= 0 || h <= 0 || w % 2 || h % 2 ||
      picture.strideBytes < CompressedFrame::rowBytes(picture.fourCC, w))
    return false;
  const size_t cw = size_t(w) / 2;
  y.resize(size_t(w) * size_t(h));
  u.resize(cw * size_t(h) / 2);
  v.resize(u.size());
  const bool uyvy = picture.fourCC == CompressedFrame::fourCCUYVY;
  if (!uyvy) rowU.resize(2 * cw), rowV.resize(2 * cw);
  for (int r = 0; r < h; r += 2) {
    const uint8_t* src = picture.data + size_t(r) * picture.strideBytes;
    uint8_t* dstY = y.data() + size_t(r) * size_t(w);
    uint8_t* dstU = u.data() + size_t(r / 2) * cw;
    uint8_t* dstV = v.data() + size_t(r / 2) * cw;
    if (uyvy) {
      const uint8_t* next = src + picture.strideBytes;
      for (size_t x = 0; x < cw; ++x) {
        const uint8_t* a = src + 4 * x;
        const uint8_t* b = next + 4 * x;
        dstY[2 * x] = a[1], dstY[2 * x + 1] = a[3];
        dstY[size_t(w) + 2 * x] = b[1], dstY[size_t(w) + 2 * x + 1] = b[3];
        dstU[x] = uint8_t((unsigned(a[0]) + b[0] + 1) / 2);
        dstV[x] = uint8_t((unsigned(a[2]) + b[2] + 1) / 2);
      }
      continue;
    }
    pixel::Planar709::fromRGBX(src, picture.strideBytes, CompressedFrame::redFirst(picture.fourCC), dstY,
                               size_t(w), rowU.data(), rowV.data(), cw, size_t(w), 2);
    for (size_t x = 0; x < cw; ++x) {
      dstU[x] = uint8_t((unsigned(rowU[x]) + rowU[cw + x] + 1) / 2);
      dstV[x] = uint8_t((unsigned(rowV[x]) + rowV[cw + x] + 1) / 2);
    }
  }
  out.planes[0] = y.data(), out.planes[1] = u.data(), out.planes[2] = v.data();
  out.strides[0] = w, out.strides[1] = out.strides[2] = int(cw);
  out.width = w, out.height = h;
  return true;
}

bool Planes420::toPacked(const Picture420& picture, uint32_t fourCC, uint8_t* dst, size_t dstStrideBytes) {
  const int w = picture.width, h = picture.height;
  if (!knownFourCC(fourCC) || w <= 0 || h <= 0 || w % 2 || h % 2 ||
      dstStrideBytes < CompressedFrame::rowBytes(fourCC, w))
    return false;
  for (int r = 0; r < h; r += 2) {
    const uint8_t* srcY = picture.planes[0] + size_t(r) * size_t(picture.strides[0]);
    const uint8_t* srcU = picture.planes[1] + size_t(r / 2) * size_t(picture.strides[1]);
    const uint8_t* srcV = picture.planes[2] + size_t(r / 2) * size_t(picture.strides[2]);
    uint8_t* row = dst + size_t(r) * dstStrideBytes;
    if (fourCC == CompressedFrame::fourCCUYVY) {
      for (int k = 0; k < 2; ++k) {
        const uint8_t* lumaRow = srcY + size_t(k) * size_t(picture.strides[0]);
        uint8_t* out = row + size_t(k) * dstStrideBytes;
        for (int x = 0; x < w / 2; ++x) {
          out[4 * x] = srcU[x], out[4 * x + 1] = lumaRow[2 * x];
          out[4 * x + 2] = srcV[x], out[4 * x + 3] = lumaRow[2 * x + 1];
        }
      }
      continue;
    }
    // A chroma stride of 0: the one chroma row serves both luma rows.
    pixel::Planar709::toRGBX(srcY, size_t(picture.strides[0]), srcU, srcV, 0,
                             CompressedFrame::redFirst(fourCC), row, dstStrideBytes, size_t(w), 2);
  }
  return true;
}

}  // namespace kestrel::codec
