// Whole-picture conversions from the planar and alpha FourCCs (NV12, I420,
// YV12, P216, PA16, UYVA) to packed UYVY or 4-byte pixels, for a receiver's
// colour formats. Each row goes through UYVY: the chroma is taken as it
// lies (a 4:2:0 chroma row serves its two luma rows; 16-bit samples are
// rounded to 8 bits), then the UYVY row becomes BGRX or RGBX by the rows of
// convertUYVY2BGRX (BT.601), and byte 3 takes the alpha plane, or 255.
// Widths are even, heights of 4:2:0 sources too. Strides are in bytes.
// Thread-safe; never allocates, blocks or touches Python.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel::pixel {

class PlanarConversion {
 public:
  enum class Chroma {
    uyvy,  // `y` holds UYVY rows; no chroma planes
    nv12,  // `cb` holds interleaved Cb Cr, one row per two luma rows
    i420,  // `cb` and `cr` planes of width / 2, one row per two luma rows
    p216,  // 16-bit `y`, `cb` interleaved 16-bit Cb Cr, one row per luma row
  };
  struct Source {
    Chroma chroma = Chroma::uyvy;
    const uint8_t* y = nullptr;
    size_t yStrideBytes = 0;
    const uint8_t* cb = nullptr;
    const uint8_t* cr = nullptr;
    size_t chromaStrideBytes = 0;
    const uint8_t* alpha = nullptr;  // null: opaque
    size_t alphaStrideBytes = 0;
    bool alpha16 = false;
    uint32_t width = 0;
    uint32_t height = 0;
  };

  // Packed UYVY, 2 * width bytes a row; alpha is ignored.
  static void toUYVY(const Source& source, uint8_t* dstUYVY);
  // Packed 4-byte pixels, blue first (BGRA) or red first (RGBA).
  static void toPixels(const Source& source, bool redFirst, uint8_t* dstPixels);
};

}  // namespace kestrel::pixel
