#include "CompressedFrame.h"

namespace kestrel::codec {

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

size_t CompressedFrame::Layout::totalBytes() const {
  size_t total = headerBytes();
  for (uint32_t b : jpegBytes) total += b;
  for (uint32_t b : alphaBytes) total += b;
  return total;
}

size_t CompressedFrame::Layout::bandOffset(int band) const {
  size_t at = headerBytes();
  for (int b = 0; b < band; ++b) at += jpegBytes[size_t(b)] + (alpha ? alphaBytes[size_t(b)] : 0);
  return at;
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
  uint8_t* at = dst + fixedBytes;
  for (int b = 0; b < layout.bandCount(); ++b) {
    put32(at, layout.jpegBytes[size_t(b)]);
    at += 4;
    if (layout.alpha) {
      put32(at, layout.alphaBytes[size_t(b)]);
      at += 4;
    }
  }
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
  if (out.alpha != hasAlpha(out.fourCC)) return "alpha does not match the FourCC";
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
  const size_t entryBytes = out.alpha ? 8 : 4;
  if (bytes < fixedBytes + entryBytes * size_t(bandCount)) return "band table cut short";
  out.jpegBytes.resize(size_t(bandCount));
  out.alphaBytes.assign(out.alpha ? size_t(bandCount) : 0, 0);
  uint64_t total = fixedBytes + entryBytes * uint64_t(bandCount);
  const uint8_t* at = src + fixedBytes;
  for (int b = 0; b < bandCount; ++b, at += entryBytes) {
    out.jpegBytes[size_t(b)] = get32(at);
    if (out.jpegBytes[size_t(b)] == 0) return "empty band";
    total += out.jpegBytes[size_t(b)];
    if (out.alpha) {
      out.alphaBytes[size_t(b)] = get32(at + 4);
      if (out.alphaBytes[size_t(b)] == 0) return "empty alpha band";
      total += out.alphaBytes[size_t(b)];
    }
  }
  if (total != bytes) return "sizes do not add up to the payload";
  return nullptr;
}

}  // namespace kestrel::codec
