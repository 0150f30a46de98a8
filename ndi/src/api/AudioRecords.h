// The v3 audio record beside the v2 one: with FourCC FLTP both describe the
// same planar float samples, so the v3 operations are the v2 ones with the
// record translated.
#pragma once

#include "NDIlib.h"

namespace kestrel::ndi {

struct AudioRecords {
  // False for a FourCC other than FLTP: `out` is then left as it was.
  static bool toV2(const NDIlib_audio_frame_v3_t& in, NDIlib_audio_frame_v2_t& out);
  static void toV3(const NDIlib_audio_frame_v2_t& in, NDIlib_audio_frame_v3_t& out);
};

}  // namespace kestrel::ndi
