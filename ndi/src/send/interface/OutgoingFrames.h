// From the vendor's send records to protocol messages: the checks a record
// must pass, the header it becomes, and the copy of its bytes into a
// message buffer. Records that break the rules are refused (the caller drops
// them).
//
// Thread rule: plain functions; the copies run on the caller's thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "FramePool.h"
#include "NDIlib.h"
#include "PictureLayout.h"
#include "WireProtocol.h"

namespace kestrel::ndi {

struct OutgoingFrames {
  // A checked video record: its header and how its rows lie in memory.
  struct Video {
    MessageHeader header;
    PictureLayout layout;
    const uint8_t* rows = nullptr;
    size_t rowBytes = 0;     // of the first run
    size_t strideBytes = 0;  // the record's line stride
    size_t pixelBytes = 0;   // packed
    const char* text = nullptr;

    // `copy(src, dstOffset, rowBytes, strideBytes, rows)` for each run of
    // rows (PictureLayout), in order: the runs' rows packed one after another.
    template <class Copy>
    void forEachRun(Copy&& copy) const {
      const uint8_t* src = rows;
      size_t dstOffset = 0;
      for (int i = 0; i < layout.runCount; ++i) {
        const PictureLayout::Run& run = layout.runs[i];
        const size_t stride = strideBytes / run.strideDivisor;
        copy(src, dstOffset, run.rowBytes, stride, run.rows);
        src += stride * run.rows;
        dstOffset += run.rowBytes * run.rows;
      }
    }
  };
  // Null for a record that keeps the rules, otherwise a short text of static
  // lifetime saying which it breaks (size, FourCC, stride, rate); `out` is
  // then unspecified.
  static const char* checkVideo(const NDIlib_video_frame_v2_t& record, Video& out);
  // Copies the packed rows, then the text, to `dst` (pixelBytes + textBytes
  // bytes). `publish(bytesDone)` is called after each chunk of about a
  // megabyte, so a reader may follow the copy.
  template <class Publish>
  static void copyVideo(const Video& video, uint8_t* dst, Publish&& publish);

  // Null for a record that breaks the rules; throws std::bad_alloc. `header`
  // gets the message's header.
  static FrameRef encodeAudio(const NDIlib_audio_frame_v2_t& record, FramePool& pool, MessageHeader& header);
  static FrameRef encodeMetadata(const NDIlib_metadata_frame_t& record, FramePool& pool);

  // The audio record's checks alone, for pacing a record that goes nowhere:
  // null, or the rule it breaks, as checkVideo.
  static const char* checkAudio(const NDIlib_audio_frame_v2_t& record);
  // The metadata record's check: null, or the rule it breaks.
  static const char* checkMetadata(const NDIlib_metadata_frame_t& record);

  // A header stamped with the time of the send; a timecode asked to be
  // synthesized is that time.
  static MessageHeader stampedHeader(MessageType type, size_t payloadBytes, long long textBytes,
                                     int64_t timecode);
};

void copyRows(uint8_t* dst, const uint8_t* src, size_t rowBytes, size_t strideBytes, size_t rows);

template <class Publish>
void OutgoingFrames::copyVideo(const Video& video, uint8_t* dst, Publish&& publish) {
  video.forEachRun([&](const uint8_t* src, size_t at, size_t rowBytes, size_t strideBytes, size_t rows) {
    const size_t rowsPerChunk = rowBytes > 0 ? std::max<size_t>(1, (size_t(1) << 20) / rowBytes) : rows;
    for (size_t row = 0; row < rows; row += rowsPerChunk) {
      const size_t count = std::min(rowsPerChunk, rows - row);
      copyRows(dst + at + row * rowBytes, src + row * strideBytes, rowBytes, strideBytes, count);
      publish(at + (row + count) * rowBytes);
    }
  });
  copyRows(dst + video.pixelBytes, reinterpret_cast<const uint8_t*>(video.text), video.header.textBytes, 0,
           1);
  publish(video.pixelBytes + video.header.textBytes);
}

}  // namespace kestrel::ndi
