#include "PictureLayout.h"

#include "NDIlib.h"

namespace kestrel::ndi {

bool PictureLayout::knownFourCC(uint32_t fourCC) {
  PictureLayout ignored;
  return of(fourCC, 0, 0, ignored);
}

bool PictureLayout::hasAlpha(uint32_t fourCC) {
  switch (fourCC) {
    case NDIlib_FourCC_video_type_BGRA:
    case NDIlib_FourCC_video_type_RGBA:
    case NDIlib_FourCC_video_type_UYVA:
    case NDIlib_FourCC_video_type_PA16:
      return true;
    default:
      return false;
  }
}

bool PictureLayout::of(uint32_t fourCC, int32_t xres, int32_t yres, PictureLayout& out) {
  if (xres < 0 || yres < 0) return false;
  const size_t w = size_t(xres), h = size_t(yres);
  const bool evenWidth = w % 2 == 0, evenHeight = h % 2 == 0;
  out = PictureLayout{};
  auto set = [&](Run first, Run second = {}) {
    out.runs[0] = first;
    out.runs[1] = second;
    out.runCount = second.rows > 0 || second.rowBytes > 0 ? 2 : 1;
    return true;
  };
  switch (fourCC) {
    case NDIlib_FourCC_video_type_UYVY:
      return evenWidth && set({h, 2 * w, 1});
    case NDIlib_FourCC_video_type_BGRA:
    case NDIlib_FourCC_video_type_BGRX:
    case NDIlib_FourCC_video_type_RGBA:
    case NDIlib_FourCC_video_type_RGBX:
      return set({h, 4 * w, 1});
    case NDIlib_FourCC_video_type_UYVA:
      return evenWidth && set({h, 2 * w, 1}, {h, w, 2});
    case NDIlib_FourCC_video_type_P216:
      return evenWidth && set({2 * h, 2 * w, 1});
    case NDIlib_FourCC_video_type_PA16:
      return evenWidth && set({3 * h, 2 * w, 1});
    case NDIlib_FourCC_video_type_NV12:
      return evenWidth && evenHeight && set({h + h / 2, w, 1});
    case NDIlib_FourCC_video_type_YV12:
    case NDIlib_FourCC_video_type_I420:
      return evenWidth && evenHeight && set({h, w, 1}, {h, w / 2, 2});
    default:
      return false;
  }
}

size_t PictureLayout::packedBytes() const {
  size_t bytes = 0;
  for (int i = 0; i < runCount; ++i) bytes += runs[i].rows * runs[i].rowBytes;
  return bytes;
}

bool PictureLayout::strideFits(size_t strideBytes) const {
  for (int i = 0; i < runCount; ++i)
    if (strideBytes / runs[i].strideDivisor < runs[i].rowBytes) return false;
  return true;
}

}  // namespace kestrel::ndi
