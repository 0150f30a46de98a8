// The utility C operations: interleaved audio (InterleavedAudio) and the
// V210 conversions (pixel::V210Packing), each through the one guard
// (CBoundary.h).
#include <vector>

#include "CBoundary.h"
#include "InterleavedAudio.h"
#include "NDIlib.h"
#include "SendInstance.h"
#include "V210Packing.h"

using kestrel::ndi::guard;
using kestrel::ndi::guardOn;
using kestrel::ndi::InterleavedAudio;
using kestrel::ndi::SendInstance;
using kestrel::pixel::V210Packing;

namespace {

// Overloads on the record type let the templates below serve all three sample formats: the integer
// records carry a reference level, the float record has none and passes 0.
int referenceLevel(const NDIlib_audio_frame_interleaved_16s_t& f) { return f.reference_level; }
int referenceLevel(const NDIlib_audio_frame_interleaved_32s_t& f) { return f.reference_level; }
int referenceLevel(const NDIlib_audio_frame_interleaved_32f_t&) { return 0; }

// Counts a conversion can take: what the sender's checks would refuse is refused here too.
bool validCounts(int channels, int samples) { return channels >= 0 && samples >= 0; }

// Converts into a temporary planar buffer inside the guard, so allocation and conversion run under
// it too. The buffer dies when the lambda returns, so the planar record is good only during
// sendAudio.
template <typename Interleaved>
void sendInterleaved(NDIlib_send_instance_t instance, const Interleaved* in) {
  if (!in) return;
  guardOn<SendInstance>(instance, [&](SendInstance& s) {
    NDIlib_audio_frame_v2_t planar;
    planar.sample_rate = in->sample_rate;
    planar.no_channels = in->no_channels;
    planar.no_samples = in->no_samples;
    planar.timecode = in->timecode;
    std::vector<float> samples;
    // The counts are checked before the casts to size_t, where a negative one would become a huge
    // size. When the check fails the record is still passed on, without converted samples, and
    // sendAudio decides what to do with it.
    if (validCounts(in->no_channels, in->no_samples) && in->p_data) {
      samples.resize(size_t(in->no_channels) * size_t(in->no_samples));
      InterleavedAudio::toPlanar(in->p_data, size_t(in->no_channels), size_t(in->no_samples),
                                 referenceLevel(*in), samples.data(), size_t(in->no_samples));
      planar.p_data = samples.data();
    }
    // The channels lie back to back without padding: 1600 samples give a stride of 6400 bytes.
    planar.channel_stride_in_bytes = int(size_t(in->no_samples) * sizeof(float));
    s.sendAudio(planar);
  });
}

// Distance between channels in floats rather than bytes. A stride of 0 or less means packed
// channels, so the sample count is used; 6400 bytes give 1600.
size_t floatStride(const NDIlib_audio_frame_v2_t& f) {
  return f.channel_stride_in_bytes > 0 ? size_t(f.channel_stride_in_bytes) / sizeof(float)
                                       : size_t(f.no_samples);
}

// The caller provides the destination buffer and, for integer formats, the reference level. The
// record has no field checked here for the buffer's size, so it must have room for channels times
// samples values. Every refusal comes before the first write to the destination.
template <typename Interleaved>
void toInterleaved(const NDIlib_audio_frame_v2_t* src, Interleaved* dst) {
  if (!src || !dst || !validCounts(src->no_channels, src->no_samples)) return;
  // Null buffers are accepted only when there is nothing to convert, that is when either count is
  // 0.
  if (size_t(src->no_channels) * size_t(src->no_samples) != 0 && (!src->p_data || !dst->p_data)) return;
  // A stride shorter than a channel would make channels overlap: 1600 samples with a stride of
  // 3200 bytes give 800 floats, and the call is refused.
  if (floatStride(*src) < size_t(src->no_samples)) return;
  dst->sample_rate = src->sample_rate;
  dst->no_channels = src->no_channels;
  dst->no_samples = src->no_samples;
  dst->timecode = src->timecode;
  // The reference level is read from the destination, not the source, so it must be set before the
  // call; the field copies above leave it as it was.
  InterleavedAudio::fromPlanar(src->p_data, floatStride(*src), size_t(src->no_channels),
                               size_t(src->no_samples), referenceLevel(*dst), dst->p_data);
}

// The reverse of toInterleaved: a positive stride in the destination is kept, so a caller can have
// padded channels, and anything else means packed ones.
template <typename Interleaved>
void fromInterleaved(const Interleaved* src, NDIlib_audio_frame_v2_t* dst) {
  if (!src || !dst || !validCounts(src->no_channels, src->no_samples)) return;
  if (size_t(src->no_channels) * size_t(src->no_samples) != 0 && (!src->p_data || !dst->p_data)) return;
  const int strideBytes = dst->channel_stride_in_bytes > 0 ? dst->channel_stride_in_bytes
                                                           : int(size_t(src->no_samples) * sizeof(float));
  // Checked before any field is written, since channels closer together than their length would
  // overwrite each other.
  if (size_t(strideBytes) / sizeof(float) < size_t(src->no_samples)) return;
  dst->sample_rate = src->sample_rate;
  dst->no_channels = src->no_channels;
  dst->no_samples = src->no_samples;
  dst->timecode = src->timecode;
  // Stored so that a caller who left the stride at 0 can read the layout that was used.
  dst->channel_stride_in_bytes = strideBytes;
  InterleavedAudio::toPlanar(src->p_data, size_t(src->no_channels), size_t(src->no_samples),
                             referenceLevel(*src), dst->p_data, size_t(strideBytes) / sizeof(float));
}

// The record's stride, or `unset` for 0; 0 when it is shorter than `least`.
size_t strideOr(int strideBytes, size_t unset, size_t least) {
  if (strideBytes == 0) return unset;
  // The sign is tested before the cast, because a negative stride turned into size_t would pass as
  // a very long one. With a least of 3840, a stride of 4096 is kept and 3000 gives 0, which the
  // caller takes as a refusal.
  return strideBytes > 0 && size_t(strideBytes) >= least ? size_t(strideBytes) : 0;
}

// The width must be even because in 4:2:2 video two neighbouring pixels share one pair of chroma
// samples.
bool convertibleV210(const NDIlib_video_frame_v2_t* src, const NDIlib_video_frame_v2_t* dst) {
  return src && dst && src->p_data && dst->p_data && src->xres > 0 && src->yres > 0 && src->xres % 2 == 0;
}

// The destination takes the source's fields but its own buffer, stride and FourCC.
void describe(const NDIlib_video_frame_v2_t& src, NDIlib_FourCC_video_type_e fourCC, size_t strideBytes,
              NDIlib_video_frame_v2_t& dst) {
  // Saved first, as the assignment of the whole record replaces the destination's pointer with the
  // source's.
  uint8_t* const data = dst.p_data;
  dst = src;
  dst.FourCC = fourCC;
  dst.p_data = data;
  dst.line_stride_in_bytes = int(strideBytes);
}

// V210 to P216 (`toP216`) or back, row by row; refused records leave the destination alone.
void convertV210(const NDIlib_video_frame_v2_t* src, NDIlib_video_frame_v2_t* dst, bool toP216) {
  if (!convertibleV210(src, dst)) return;
  const size_t width = size_t(src->xres), rows = size_t(src->yres);
  // The V210 side is the source or the destination depending on direction. An unset stride takes
  // the full block row, while an explicit one may be as short as the bytes a row really uses.
  const size_t v210Stride = strideOr((toP216 ? src : dst)->line_stride_in_bytes,
                                     V210Packing::blockRowBytes(width), V210Packing::usedRowBytes(width));
  // P216 has 16 bits per sample, so a row takes two bytes per pixel in either plane: 3840 for a
  // width of 1920.
  const size_t p216Stride = strideOr((toP216 ? dst : src)->line_stride_in_bytes, 2 * width, 2 * width);
  // An odd P216 stride would put every second row at an odd address, which the uint16_t pointers
  // below cannot take.
  if (v210Stride == 0 || p216Stride == 0 || p216Stride % 2 != 0) return;
  guard([&] {
    uint8_t* const v210 = toP216 ? src->p_data : dst->p_data;
    uint8_t* const p216 = toP216 ? dst->p_data : src->p_data;
    for (size_t row = 0; row < rows; ++row) {
      auto* y = reinterpret_cast<uint16_t*>(p216 + row * p216Stride);
      // The chroma plane follows all the luma rows and has the same stride. With 1080 rows of 3840
      // bytes it starts at byte 4147200.
      auto* cbCr = reinterpret_cast<uint16_t*>(p216 + (rows + row) * p216Stride);
      if (toP216)
        V210Packing::rowToP216(v210 + row * v210Stride, y, cbCr, width);
      else
        V210Packing::rowFromP216(y, cbCr, v210 + row * v210Stride, width);
    }
    // Done after the rows, so the destination's fields change only once its pixels are written.
    // The stride in use is stored, also when the caller gave 0.
    describe(*src, toP216 ? NDIlib_FourCC_video_type_P216 : NDIlib_FourCC_video_type_V210,
             toP216 ? p216Stride : v210Stride, *dst);
  });
}

}  // namespace

extern "C" {

void NDIlib_util_send_send_audio_interleaved_16s(NDIlib_send_instance_t p_instance,
                                                 const NDIlib_audio_frame_interleaved_16s_t* p_audio_data) {
  sendInterleaved(p_instance, p_audio_data);
}

void NDIlib_util_send_send_audio_interleaved_32s(NDIlib_send_instance_t p_instance,
                                                 const NDIlib_audio_frame_interleaved_32s_t* p_audio_data) {
  sendInterleaved(p_instance, p_audio_data);
}

void NDIlib_util_send_send_audio_interleaved_32f(NDIlib_send_instance_t p_instance,
                                                 const NDIlib_audio_frame_interleaved_32f_t* p_audio_data) {
  sendInterleaved(p_instance, p_audio_data);
}

// For this and the 32s form, p_dst->reference_level is an input that scales the result.
void NDIlib_util_audio_to_interleaved_16s_v2(const NDIlib_audio_frame_v2_t* p_src,
                                             NDIlib_audio_frame_interleaved_16s_t* p_dst) {
  toInterleaved(p_src, p_dst);
}

void NDIlib_util_audio_to_interleaved_32s_v2(const NDIlib_audio_frame_v2_t* p_src,
                                             NDIlib_audio_frame_interleaved_32s_t* p_dst) {
  toInterleaved(p_src, p_dst);
}

void NDIlib_util_audio_to_interleaved_32f_v2(const NDIlib_audio_frame_v2_t* p_src,
                                             NDIlib_audio_frame_interleaved_32f_t* p_dst) {
  toInterleaved(p_src, p_dst);
}

void NDIlib_util_audio_from_interleaved_16s_v2(const NDIlib_audio_frame_interleaved_16s_t* p_src,
                                               NDIlib_audio_frame_v2_t* p_dst) {
  fromInterleaved(p_src, p_dst);
}

void NDIlib_util_audio_from_interleaved_32s_v2(const NDIlib_audio_frame_interleaved_32s_t* p_src,
                                               NDIlib_audio_frame_v2_t* p_dst) {
  fromInterleaved(p_src, p_dst);
}

void NDIlib_util_audio_from_interleaved_32f_v2(const NDIlib_audio_frame_interleaved_32f_t* p_src,
                                               NDIlib_audio_frame_v2_t* p_dst) {
  fromInterleaved(p_src, p_dst);
}

// The source's FourCC is not consulted: the function called decides how the bytes are read, and
// the destination's FourCC is set to match the result.
void NDIlib_util_V210_to_P216(const NDIlib_video_frame_v2_t* p_src_v210,
                              NDIlib_video_frame_v2_t* p_dst_p216) {
  convertV210(p_src_v210, p_dst_p216, true);
}

void NDIlib_util_P216_to_V210(const NDIlib_video_frame_v2_t* p_src_p216,
                              NDIlib_video_frame_v2_t* p_dst_v210) {
  convertV210(p_src_p216, p_dst_v210, false);
}

}  // extern "C"
