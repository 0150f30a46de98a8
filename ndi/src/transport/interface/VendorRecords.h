// Fills the vendor's frame records from frames the library holds. The records
// point into the frame's buffer, which the caller keeps until the record is
// freed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "NDIlib.h"
#include "QueuedFrame.h"

namespace kestrel::ndi {

struct VendorRecords {
  static void fillVideo(const QueuedFrame& frame, NDIlib_video_frame_v2_t& out);
  static void fillAudio(const QueuedFrame& frame, NDIlib_audio_frame_v2_t& out);
  // `text` is NUL-terminated after `textBytes` bytes.
  static void fillMetadata(uint8_t* text, size_t textBytes, int64_t timecode, NDIlib_metadata_frame_t& out);
};

}  // namespace kestrel::ndi
