#include "NDISender.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>

#include "LibraryUsers.h"
#include "PixelKernels.h"

namespace {

constexpr int32_t initialBufferBytes = 262144;

}  // namespace

NDISender::NDISender(const std::string& name) {
  if (!LibraryUsers::acquire()) return;
  libraryAcquired = true;
  senderName = name;
  sendSettings.p_ndi_name = senderName.c_str();
  initNDISend();
  videoFrame.p_data = static_cast<uint8_t*>(std::malloc(initialBufferBytes));
  bufferBytes = videoFrame.p_data ? initialBufferBytes : 0;
  videoFrame.FourCC = NDIlib_FourCC_video_type_BGRA;
}

NDISender::~NDISender() {
  if (sendInstance) NDIlib_send_destroy(sendInstance);
  std::free(videoFrame.p_data);
  if (libraryAcquired) LibraryUsers::release();
}

void NDISender::initNDISend() {
  if (hasSendInstance && sendInstance) NDIlib_send_destroy(sendInstance);
  frameInFlight = false;
  sendSettings.p_groups = nullptr;
  sendSettings.clock_video = true;
  sendInstance = NDIlib_send_create(&sendSettings);
  if (sendInstance) hasSendInstance = true;
}

void NDISender::setName(const std::string& name) {
  senderName = name;
  sendSettings.p_ndi_name = senderName.c_str();
  // A library that never came up gets no calls.
  if (libraryAcquired) initNDISend();
}

void NDISender::send(const FrameArray& frame) {
  if (!sendInstance) return;
  if (frame.ndim() != 3) {
    std::cerr << "NDISender:: source must have 3 dimensions." << std::endl;
    return;
  }
  const Geometry previous = geometry();
  if (!checkShape(frame.shape(0), frame.shape(1), frame.shape(2))) return;

  if (frameInFlight) {
    NDIlib_send_send_video_async_v2(sendInstance, nullptr);
    frameInFlight = false;
  }
  if (!fitBuffer()) {
    setGeometry(previous);
    return;
  }
  copyFrame(frame);
  NDIlib_send_send_video_async_v2(sendInstance, &videoFrame);
  frameInFlight = true;
}

bool NDISender::checkShape(int64_t rows, int64_t columns, int64_t channels) {
  // Frames without pixels or beyond the 32-bit frame size keep the geometry
  // the buffer was made for and are never sent.
  const bool sendable = rows > 0 && columns > 0 && columns <= std::numeric_limits<int32_t>::max() / 4 / rows;
  if (sendable && (columns != videoFrame.xres || rows != videoFrame.yres))
    changeResolution(static_cast<int32_t>(columns), static_cast<int32_t>(rows));
  if (channels != 3 && channels != 4) {
    std::cerr << "NDISender:: source shape[2] must be 3 or 4." << std::endl;
    return false;
  }
  if (!sendable) return false;
  videoFrame.FourCC = channels == 4 ? NDIlib_FourCC_video_type_BGRA : NDIlib_FourCC_video_type_BGRX;
  return true;
}

void NDISender::changeResolution(int32_t x, int32_t y) {
  videoFrame.xres = x;
  videoFrame.yres = y;
  videoFrame.line_stride_in_bytes = 4 * x;
  videoFrame.picture_aspect_ratio = static_cast<float>(x) / static_cast<float>(y);
  frameBytes = x * 4 * y;
}

// The buffer follows the resolution once a frame is to be copied into it, so a
// frame refused for its channel count allocates nothing.
bool NDISender::fitBuffer() {
  if (bufferBytes == frameBytes) return true;
  void* block = std::realloc(videoFrame.p_data, static_cast<size_t>(frameBytes));
  if (!block) {
    std::cerr << "allocation error" << std::endl;
    return false;
  }
  videoFrame.p_data = static_cast<uint8_t*>(block);
  bufferBytes = frameBytes;
  return true;
}

void NDISender::copyFrame(const FrameArray& frame) {
  uint8_t* dst = videoFrame.p_data;
  const int64_t rows = videoFrame.yres, columns = videoFrame.xres;
  const int channels = videoFrame.FourCC == NDIlib_FourCC_video_type_BGRA ? 4 : 3;
  const uint8_t* src = frame.data();
  const pybind11::ssize_t* strides = frame.strides();
  const pybind11::ssize_t pixelStride = strides[1], channelStride = strides[2];
  if (pixelStride == channels && channelStride == 1 && (frame.flags() & pybind11::array::c_style)) {
    if (channels == 4)
      pixel::copyBGRA(src, static_cast<uint32_t>(4 * columns), dst, static_cast<uint32_t>(columns),
                      static_cast<uint32_t>(rows));
    else
      pixel::expandBGR2BGRX(src, dst, static_cast<size_t>(rows * columns));
  } else if (pixelStride == channels && channelStride == 1) {
    // Rows of packed pixels any distance apart (a crop, a row step, reversed rows).
    for (int64_t i = 0; i < rows; ++i) {
      const uint8_t* row = src + i * strides[0];
      uint8_t* dstRow = dst + i * 4 * columns;
      if (channels == 4)
        std::memcpy(dstRow, row, static_cast<size_t>(4 * columns));
      else
        pixel::expandBGR2BGRX(row, dstRow, static_cast<size_t>(columns));
    }
  } else if (channels == 3 && pixelStride == 3 && channelStride == -1) {
    pixel::copyReversedChannels(src, strides[0], 3, dst, static_cast<uint32_t>(columns),
                                static_cast<uint32_t>(rows));
  } else if (channels == 4 && pixelStride == 4 && channelStride == -1) {
    pixel::copyReversedChannels(src, strides[0], 4, dst, static_cast<uint32_t>(columns),
                                static_cast<uint32_t>(rows));
  } else if (channels == 3 && pixelStride == 4 && channelStride == 1) {
    pixel::copyBGRA2BGRX(src, strides[0], dst, static_cast<uint32_t>(columns), static_cast<uint32_t>(rows));
  } else {
    pixel::copyStridedView(src, strides[0], pixelStride, channelStride, static_cast<uint32_t>(channels), dst,
                           static_cast<uint32_t>(columns), static_cast<uint32_t>(rows));
  }
}

NDISender::Geometry NDISender::geometry() const {
  return {videoFrame.xres, videoFrame.yres, videoFrame.line_stride_in_bytes, videoFrame.picture_aspect_ratio,
          frameBytes};
}

void NDISender::setGeometry(const Geometry& geometry) {
  videoFrame.xres = geometry.xres;
  videoFrame.yres = geometry.yres;
  videoFrame.line_stride_in_bytes = geometry.strideBytes;
  videoFrame.picture_aspect_ratio = geometry.aspectRatio;
  frameBytes = geometry.frameBytes;
}
