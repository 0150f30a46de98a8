#include "DeliveredFormat.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "Converter.h"
#include "PixelKernels.h"

namespace {

void convertUYVYRows(const uint8_t* srcUYVY, uint32_t srcStrideBytes, uint8_t* dstRGB, uint32_t width,
                     uint32_t height) {
  Converter::convertUYVY2RGB(srcUYVY, dstRGB, width, height, srcStrideBytes);
}

// `rows` rows of `samples` samples of Bytes bytes, `srcStrideBytes` apart
// (0 or less than a row: packed). The planes of UYVA, I420 and YV12 have
// rows of another length than the array's: those are read packed, as this
// library delivers them.
template <int Bytes>
void copyPacked(const uint8_t* src, uint32_t srcStrideBytes, uint8_t* dst, uint32_t samples, uint32_t rows) {
  const size_t rowBytes = size_t(samples) * Bytes;
  if (srcStrideBytes <= rowBytes) {
    std::memcpy(dst, src, rowBytes * rows);
    return;
  }
  for (uint32_t row = 0; row < rows; ++row)
    std::memcpy(dst + row * rowBytes, src + size_t(row) * srcStrideBytes, rowBytes);
}

template <int Bytes>
void copyPackedPlanes(const uint8_t* src, uint32_t, uint8_t* dst, uint32_t samples, uint32_t rows) {
  copyPacked<Bytes>(src, 0, dst, samples, rows);
}

// The planar FourCCs and UYVY as they arrive, for a receiver in native format:
// UYVY (rows, 2 * columns), UYVA (3 * rows, columns), NV12 I420 YV12
// (rows * 3 / 2, columns) of bytes; P216 (2 * rows, columns), PA16
// (3 * rows, columns) of 16-bit samples.
constexpr DeliveredFormat nativeByFourCC[] = {
    {NDIlib_FourCC_video_type_UYVY, 1, copyPacked<1>, copyPacked<1>, false, 2, 4},
    {NDIlib_FourCC_video_type_UYVA, 1, copyPackedPlanes<1>, copyPackedPlanes<1>, false, 6, 2},
    {NDIlib_FourCC_video_type_NV12, 1, copyPacked<1>, copyPacked<1>, false, 3, 2},
    {NDIlib_FourCC_video_type_I420, 1, copyPackedPlanes<1>, copyPackedPlanes<1>, false, 3, 2},
    {NDIlib_FourCC_video_type_YV12, 1, copyPackedPlanes<1>, copyPackedPlanes<1>, false, 3, 2},
    {NDIlib_FourCC_video_type_P216, 2, copyPacked<2>, copyPacked<2>, false, 4, 2},
    {NDIlib_FourCC_video_type_PA16, 2, copyPacked<2>, copyPacked<2>, false, 6, 2},
};

// Every FourCC the capture step delivers, one row each; a frame of any other
// FourCC is handed back unread.
constexpr DeliveredFormat channelsByFourCC[] = {
    // X dropped
    {NDIlib_FourCC_video_type_BGRX, 3, kestrel::pixel::copyBGRX2BGR, kestrel::pixel::copyBGRX2RGB, false},
    {NDIlib_FourCC_video_type_BGRA, 4, kestrel::pixel::copyBGRA, kestrel::pixel::copyBGRA2RGBA, false},
    {NDIlib_FourCC_video_type_UYVY, 3, kestrel::pixel::convertUYVY2BGR, convertUYVYRows, true},
};

}  // namespace

const DeliveredFormat* DeliveredFormat::find(uint32_t fourCC, bool native) {
  if (native)
    for (const DeliveredFormat& format : nativeByFourCC)
      if (format.fourCC == fourCC) return &format;
  for (const DeliveredFormat& format : channelsByFourCC) {
    if (format.fourCC == fourCC) return &format;
  }
  return nullptr;
}

bool DeliveredFormat::redFirstIn(ChannelOrder order) const {
  return order == ChannelOrder::redFirst || (order == ChannelOrder::asDelivered && redFirstAsDelivered);
}

uint32_t DeliveredFormat::srcStrideOf(const NDIlib_video_frame_v2_t& video) {
  return video.line_stride_in_bytes > 0 ? static_cast<uint32_t>(video.line_stride_in_bytes) : 0;
}

uint64_t DeliveredFormat::videoBytes(const NDIlib_video_frame_v2_t& video, const DeliveredFormat* format) {
  if (video.xres <= 0 || video.yres <= 0) return 0;
  if (format >= std::begin(nativeByFourCC) && format < std::end(nativeByFourCC))
    return uint64_t(video.xres) * uint64_t(format->columnHalves) / 2 * uint64_t(video.yres) *
           uint64_t(format->rowHalves) / 2 * uint64_t(format->channels);
  const uint64_t pixelBytes = video.FourCC == NDIlib_FourCC_video_type_UYVY ? 2 : 4;
  const uint64_t rowBytes = std::max<uint64_t>(srcStrideOf(video), pixelBytes * uint64_t(video.xres));
  return rowBytes * uint64_t(video.yres);
}
