#include "VendorRecords.h"

namespace kestrel::ndi {

namespace {
char* trailingText(const QueuedFrame& frame) {
  return frame.header.textBytes > 0 ? reinterpret_cast<char*>(frame.buffer->data() + frame.textOffset)
                                    : nullptr;
}
}  // namespace

void VendorRecords::fillVideo(const QueuedFrame& frame, NDIlib_video_frame_v2_t& out) {
  const MessageHeader& h = frame.header;
  out.xres = h.xres;
  out.yres = h.yres;
  out.FourCC = NDIlib_FourCC_video_type_e(frame.fourCC);
  out.frame_rate_N = h.frameRateN;
  out.frame_rate_D = h.frameRateD;
  out.picture_aspect_ratio = h.aspectRatio;
  out.frame_format_type = NDIlib_frame_format_type_e(h.frameFormat);
  out.timecode = h.timecode;
  out.p_data = frame.buffer->data();
  out.line_stride_in_bytes = int(WireProtocol::rowBytes(frame.fourCC, h.xres));
  out.p_metadata = trailingText(frame);
  out.timestamp = h.timestamp;
}

void VendorRecords::fillAudio(const QueuedFrame& frame, NDIlib_audio_frame_v2_t& out) {
  const MessageHeader& h = frame.header;
  out.sample_rate = h.sampleRate;
  out.no_channels = h.channels;
  out.no_samples = h.samples;
  out.timecode = h.timecode;
  out.p_data = reinterpret_cast<float*>(frame.buffer->data());
  out.channel_stride_in_bytes = int(size_t(h.samples) * sizeof(float));
  out.p_metadata = trailingText(frame);
  out.timestamp = h.timestamp;
}

void VendorRecords::fillMetadata(uint8_t* text, size_t textBytes, int64_t timecode,
                                 NDIlib_metadata_frame_t& out) {
  out.length = int(textBytes + 1);
  out.timecode = timecode;
  out.p_data = reinterpret_cast<char*>(text);
}

}  // namespace kestrel::ndi
