// What video a sender's connection gets, from what its receiver asked in its
// hello (bandwidth, the codings it decodes) and where it is: raw pictures
// on this host, compressed full-size pictures to other hosts, a compressed
// preview about 640 pixels wide for the lowest bandwidth, nothing for the
// audio-only and metadata-only bandwidths. A receiver that decodes nothing
// but raw video gets raw video at full size. Plain functions.
#pragma once

#include <cstdint>

namespace kestrel::ndi {

enum class VideoLevel : uint8_t { none = 0, raw = 1, full = 2, preview = 3 };

constexpr unsigned levelBit(VideoLevel level) { return 1u << unsigned(level); }

struct VideoLevels {
  // `networkRaw`: the sender's setting that keeps full-size video raw to other hosts too.
  static VideoLevel of(int bandwidth, uint32_t videoCodings, bool sameHost, bool networkRaw);
};

}  // namespace kestrel::ndi
