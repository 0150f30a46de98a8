#include "CompressedFrame.h"

namespace codec {

namespace {

void put16(uint8_t* at, uint16_t value) {
  at[0] = uint8_t(value);
  at[1] = uint8_t(value >> 8);
}

void put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (8 * i));
}

uint16_t get16(const uint8_t* at) { return uint16_t(at[0] | at[1] << 8); }

uint32_t get32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

}  // namespace

int CompressedFrame::Layout::rowsOfBand(int band) const {
  const int first = band * bandRows;
  return band + 1 < bandCount() ? bandRows : height - first;
}

size_t CompressedFrame::Layout::totalBytes() const {
  size_t total = headerBytes() + alphaBytes;
  for (uint32_t b : bandBytes) total += b;
  return total;
}

bool CompressedFrame::knownFourCC(uint32_t fourCC) {
  return fourCC == fourCCUYVY || fourCC == fourCCBGRA || fourCC == fourCCBGRX || fourCC == fourCCRGBA ||
         fourCC == fourCCRGBX;
}

uint32_t CompressedFrame::otherOrder(uint32_t fourCC) {
  switch (fourCC) {
    case fourCCBGRA:
      return fourCCRGBA;
    case fourCCRGBA:
      return fourCCBGRA;
    case fourCCBGRX:
      return fourCCRGBX;
    case fourCCRGBX:
      return fourCCBGRX;
    default:
      return fourCC;
  }
}

void CompressedFrame::writeHeader(const Layout& layout, uint8_t* dst) {
  put32(dst, magic);
  put16(dst + 4, version);
  put16(dst + 6, layout.alpha ? 1 : 0);
  put32(dst + 8, layout.fourCC);
  put32(dst + 12, uint32_t(layout.width));
  put32(dst + 16, uint32_t(layout.height));
  put16(dst + 20, uint16_t(layout.bandRows));
  put16(dst + 22, uint16_t(layout.bandCount()));
  put32(dst + 24, layout.alphaBytes);
  for (int b = 0; b < layout.bandCount(); ++b) put32(dst + fixedBytes + 4 * b, layout.bandBytes[b]);
}

const char* CompressedFrame::readHeader(const uint8_t* src, size_t bytes, Layout& out) {
  if (bytes < fixedBytes) return "shorter than a header";
  if (get32(src) != magic) return "bad magic";
  if (get16(src + 4) != version) return "unknown version";
  const uint16_t flags = get16(src + 6);
  if ((flags & ~1u) != 0) return "unknown flags";
  out.alpha = (flags & 1) != 0;
  out.fourCC = get32(src + 8);
  if (!knownFourCC(out.fourCC)) return "unknown FourCC";
  if (out.alpha != hasAlpha(out.fourCC)) return "alpha plane does not match the FourCC";
  const uint32_t width = get32(src + 12), height = get32(src + 16);
  if (width < 1 || height < 1 || width > uint32_t(maxDimension) || height > uint32_t(maxDimension))
    return "size out of range";
  if (uint64_t(width) * height > maxPixels) return "too many pixels";
  if (out.fourCC == fourCCUYVY && width % 2 != 0) return "odd width for UYVY";
  out.width = int(width);
  out.height = int(height);
  out.bandRows = get16(src + 20);
  const int bandCount = get16(src + 22);
  if (out.bandRows < 8 || out.bandRows % 8 != 0) return "bad band height";
  if (bandCount < 1 || bandCount > maxBands) return "bad band count";
  // Every band but the last is full, and the last holds at least one row.
  if (int64_t(bandCount - 1) * out.bandRows >= out.height || int64_t(bandCount) * out.bandRows < out.height)
    return "bands do not cover the picture";
  out.alphaBytes = get32(src + 24);
  if (out.alpha != (out.alphaBytes > 0)) return "alpha size does not match the flag";
  if (bytes < fixedBytes + 4 * size_t(bandCount)) return "band table cut short";
  out.bandBytes.resize(size_t(bandCount));
  uint64_t total = fixedBytes + 4 * uint64_t(bandCount) + out.alphaBytes;
  for (int b = 0; b < bandCount; ++b) {
    out.bandBytes[b] = get32(src + fixedBytes + 4 * b);
    if (out.bandBytes[b] == 0) return "empty band";
    total += out.bandBytes[b];
  }
  if (total != bytes) return "sizes do not add up to the payload";
  return nullptr;
}

}  // namespace codec
