#include "VideoLevels.h"

#include "NDIlib.h"
#include "WireProtocol.h"

namespace kestrel::ndi {

VideoLevel VideoLevels::of(int bandwidth, uint32_t videoCodings, bool sameHost, bool networkRaw) {
  if (bandwidth == NDIlib_recv_bandwidth_metadata_only || bandwidth == NDIlib_recv_bandwidth_audio_only)
    return VideoLevel::none;
  if ((videoCodings & WireProtocol::codingCompressed) == 0) return VideoLevel::raw;
  if (bandwidth == NDIlib_recv_bandwidth_lowest) return VideoLevel::preview;
  return sameHost || networkRaw ? VideoLevel::raw : VideoLevel::full;
}

}  // namespace kestrel::ndi
