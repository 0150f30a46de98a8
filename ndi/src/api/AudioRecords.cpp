#include "AudioRecords.h"

namespace kestrel::ndi {

bool AudioRecords::toV2(const NDIlib_audio_frame_v3_t& in, NDIlib_audio_frame_v2_t& out) {
  if (in.FourCC != NDIlib_FourCC_audio_type_FLTP) return false;
  out.sample_rate = in.sample_rate;
  out.no_channels = in.no_channels;
  out.no_samples = in.no_samples;
  out.timecode = in.timecode;
  out.p_data = reinterpret_cast<float*>(in.p_data);
  out.channel_stride_in_bytes = in.channel_stride_in_bytes;
  out.p_metadata = in.p_metadata;
  out.timestamp = in.timestamp;
  return true;
}

void AudioRecords::toV3(const NDIlib_audio_frame_v2_t& in, NDIlib_audio_frame_v3_t& out) {
  out.sample_rate = in.sample_rate;
  out.no_channels = in.no_channels;
  out.no_samples = in.no_samples;
  out.timecode = in.timecode;
  out.FourCC = NDIlib_FourCC_audio_type_FLTP;
  out.p_data = reinterpret_cast<uint8_t*>(in.p_data);
  out.channel_stride_in_bytes = in.channel_stride_in_bytes;
  out.p_metadata = in.p_metadata;
  out.timestamp = in.timestamp;
}

}  // namespace kestrel::ndi
