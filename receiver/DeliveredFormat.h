// DeliveredFormat: one FourCC the capture step delivers — the channels of
// the array it makes and the kernels that write them, blue first or red
// first — and the table of them. Plain data and functions: no lock, any
// thread.
#pragma once

#include <cstdint>

#include "NDIlib.h"

// The order of the colour channels in the arrays the capture step makes.
enum class ChannelOrder {
  // As the first version delivers: BGRX and BGRA frames blue first, UYVY
  // frames (converted here) red first.
  asDelivered,
  blueFirst,
  redFirst,
};

struct DeliveredFormat {
  // Writes `height` packed rows of `width` output pixels to dst from rows of
  // src `srcStrideBytes` apart (packed when not larger than a packed row).
  using RowKernel = void (*)(const uint8_t* src, uint32_t srcStrideBytes, uint8_t* dst, uint32_t width,
                             uint32_t height);

  uint32_t fourCC;
  int channels;
  RowKernel writeBlueFirst;
  RowKernel writeRedFirst;
  // The order of ChannelOrder::asDelivered.
  bool redFirstAsDelivered;
  // The array's rows and columns per picture row and column, in halves.
  int rowHalves = 2;
  int columnHalves = 2;

  // The row of `fourCC`, of the native table first when `native`; null for
  // a FourCC the capture step hands back unread.
  static const DeliveredFormat* find(uint32_t fourCC, bool native);
  bool redFirstIn(ChannelOrder order) const;
  // The stride a kernel reads rows by. A stride the library reports as
  // negative cannot describe rows below the first; such frames are read as
  // packed.
  static uint32_t srcStrideOf(const NDIlib_video_frame_v2_t& video);
  // The bytes a captured video frame carries, as its record describes them
  // (the planar FourCCs: their planes, packed).
  static uint64_t videoBytes(const NDIlib_video_frame_v2_t& video, const DeliveredFormat* format);
};
