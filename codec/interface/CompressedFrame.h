// The layout of one compressed picture: a little-endian header with a table
// of bands, then each band of rows (top to bottom): its JPEG and, when the
// picture has alpha, its deflated alpha rows. Bands are coded and decoded in
// parallel; every band is whole on its own, so a picture needs nothing but
// itself to decode.
//
//   offset  size  field
//   0       4     magic "KVJ1"
//   4       2     version (1)
//   6       2     flags: bit 0 alpha present
//   8       4     FourCC the picture is delivered in (UYVY, BGRX, BGRA, RGBX, RGBA)
//   12      4     width, 16      4     height (pixels)
//   20      2     rows per band (a multiple of 8; the last band takes the rest)
//   22      2     band count n
//   24      4*n   bytes of each band's JPEG, or 8*n with alpha: JPEG bytes, alpha bytes
//
// Stateless; thread-safe; never touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrel::codec {

struct CompressedFrame {
  static constexpr uint32_t magic = 0x314A564B;  // "KVJ1"
  static constexpr uint16_t version = 1;
  static constexpr size_t fixedBytes = 24;
  static constexpr int maxDimension = 16384;
  static constexpr uint64_t maxPixels = uint64_t(1) << 26;  // 8192 x 8192
  static constexpr int maxBands = 256;

  static constexpr uint32_t fourCCUYVY = 0x59565955;
  static constexpr uint32_t fourCCBGRA = 0x41524742;
  static constexpr uint32_t fourCCBGRX = 0x58524742;
  static constexpr uint32_t fourCCRGBA = 0x41424752;
  static constexpr uint32_t fourCCRGBX = 0x58424752;

  struct Layout {
    uint32_t fourCC = 0;
    int width = 0;
    int height = 0;
    int bandRows = 0;
    bool alpha = false;
    std::vector<uint32_t> jpegBytes;   // one a band
    std::vector<uint32_t> alphaBytes;  // one a band with alpha, else empty

    int bandCount() const { return int(jpegBytes.size()); }
    int rowsOfBand(int band) const { return band + 1 < bandCount() ? bandRows : height - band * bandRows; }
    size_t headerBytes() const { return fixedBytes + (alpha ? 8 : 4) * jpegBytes.size(); }
    size_t totalBytes() const;
    // Where band `band`'s JPEG starts, counted from the start of the payload.
    size_t bandOffset(int band) const;
  };

  static bool knownFourCC(uint32_t fourCC);
  static bool hasAlpha(uint32_t fourCC) { return fourCC == fourCCBGRA || fourCC == fourCCRGBA; }
  static bool redFirst(uint32_t fourCC) { return fourCC == fourCCRGBA || fourCC == fourCCRGBX; }
  // The same RGB FourCC with red and blue exchanged; UYVY and unknown codes as they are.
  static uint32_t otherOrder(uint32_t fourCC);
  // Bytes of one packed row of the delivered picture.
  static size_t rowBytes(uint32_t fourCC, int width) {
    return size_t(width) * (fourCC == fourCCUYVY ? 2 : 4);
  }

  // Writes layout.headerBytes() bytes.
  static void writeHeader(const Layout& layout, uint8_t* dst);
  // Parses and checks a whole payload's header against its size: every
  // limit above, bands that cover the height exactly, sizes that add up to
  // `bytes`. Null when valid, else a short reason (`out` then unspecified).
  static const char* readHeader(const uint8_t* src, size_t bytes, Layout& out);
};

}  // namespace kestrel::codec
