/*
 * Compresses 4:2:0 pictures one by one with libvpx at a constant bitrate in real-time mode. The
 * constructor checks and clamps the settings, fills one libvpx configuration, opens the context
 * and then sets the codec's own controls; setBitrate() later swaps in a changed configuration.
 * encode() lends the caller's planes to libvpx and joins the packets into one payload. keyOwed
 * links the calls: it starts true and is set again when libvpx fails or gives nothing, which
 * forces the next picture to be a key frame.
 */
#include "VpxEncoder.h"

#include <vpx/vp8cx.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kestrel::bench {

namespace {

void control(vpx_codec_ctx_t& context, int id, int value) {
  // A control an older libvpx lacks only costs speed or bits: not fatal.
  (void)vpx_codec_control_(&context, id, value);
}

}  // namespace

VpxEncoder::VpxEncoder(const VpxSettings& settings) : chosen(settings) {
  if (chosen.width < 16 || chosen.height < 16 || chosen.width > 16384 || chosen.height > 16384 ||
      chosen.width % 2 || chosen.height % 2 || chosen.framesPerSecond < 1 || chosen.framesPerSecond > 1000)
    throw std::invalid_argument("inter encoder: unsupported picture size or rate");
  chosen.bitrateKbps = std::clamp(chosen.bitrateKbps, 100, 1000000);
  chosen.threads = std::clamp(chosen.threads, 1, 16);
  vpx_codec_iface_t* iface = chosen.codec == VpxCodec::vp8 ? vpx_codec_vp8_cx() : vpx_codec_vp9_cx();
  if (vpx_codec_enc_config_default(iface, &config, 0) != VPX_CODEC_OK)
    throw std::runtime_error("inter encoder: no default configuration");
  config.g_w = unsigned(chosen.width);
  config.g_h = unsigned(chosen.height);
  // One tick is one picture, so encode() can count pts up by one and pass a duration of 1.
  config.g_timebase = {1, chosen.framesPerSecond};
  config.g_threads = unsigned(chosen.threads);
  config.g_lag_in_frames = 0;  // nothing held back: each picture's payload comes out at once
  config.g_error_resilient = 0;
  config.g_pass = VPX_RC_ONE_PASS;
  config.rc_end_usage = VPX_CBR;
  config.rc_target_bitrate = unsigned(chosen.bitrateKbps);
  config.rc_min_quantizer = 2;
  config.rc_max_quantizer = 56;
  config.rc_undershoot_pct = 50;
  config.rc_overshoot_pct = 50;
  // A short buffer: a burst the link cannot carry shows as latency.
  config.rc_buf_sz = 500;
  // These sizes are milliseconds at the target rate: at 20000 kbit/s the buffer holds 10000 kbit,
  // starts at 6000 and aims for 8000.
  config.rc_buf_initial_sz = 300;
  config.rc_buf_optimal_sz = 400;
  config.rc_dropframe_thresh = 0;    // frames are dropped before encoding, never by the codec
  config.kf_mode = VPX_KF_DISABLED;  // key frames on request
  if (vpx_codec_enc_init(&context, iface, &config, 0) != VPX_CODEC_OK)
    throw std::runtime_error(std::string("inter encoder: ") + vpx_codec_error(&context));
  if (chosen.codec == VpxCodec::vp8) {
    // A negative value fixes VP8's real-time speed, where a positive one lets the encoder adapt
    // it: speed 8 becomes -8.
    control(context, VP8E_SET_CPUUSED, -std::clamp(chosen.speed, 4, 16));
    control(context, VP8E_SET_TOKEN_PARTITIONS, chosen.threads > 1 ? 2 : 0);
    control(context, VP8E_SET_NOISE_SENSITIVITY, 0);
    control(context, VP8E_SET_STATIC_THRESHOLD, 1);
    // A percentage of the average picture: at 20000 kbit/s and 60 pictures a second that is 333
    // kbit, so a key frame may take about 2000.
    control(context, VP8E_SET_MAX_INTRA_BITRATE_PCT, 600);
  } else {
    control(context, VP8E_SET_CPUUSED, std::clamp(chosen.speed, 5, 9));
    control(context, VP9E_SET_ROW_MT, 1);
    // The value is a power of two: 4 threads give 2, so up to four tile columns.
    control(context, VP9E_SET_TILE_COLUMNS, chosen.threads >= 4 ? 2 : (chosen.threads >= 2 ? 1 : 0));
    control(context, VP9E_SET_AQ_MODE, 3);  // cyclic refresh: the real-time mode's own
    control(context, VP9E_SET_NOISE_SENSITIVITY, 0);
    control(context, VP8E_SET_MAX_INTRA_BITRATE_PCT, 600);
    control(context, VP9E_SET_TUNE_CONTENT, VP9E_CONTENT_DEFAULT);
  }
}

VpxEncoder::~VpxEncoder() { vpx_codec_destroy(&context); }

bool VpxEncoder::setBitrate(int kbps) {
  const unsigned want = unsigned(std::clamp(kbps, 100, 1000000));
  if (want == config.rc_target_bitrate) return true;
  // Changed in a copy, so config still matches the encoder when libvpx refuses.
  vpx_codec_enc_cfg_t next = config;
  next.rc_target_bitrate = want;
  if (vpx_codec_enc_config_set(&context, &next) != VPX_CODEC_OK) return false;
  config = next;
  chosen.bitrateKbps = int(want);
  return true;
}

bool VpxEncoder::encode(const Picture420& picture, bool keyFrame, std::vector<uint8_t>& out, bool& wasKey) {
  out.clear();
  wasKey = false;
  if (picture.width != chosen.width || picture.height != chosen.height) return false;
  vpx_image_t image{};
  // vpx_img_wrap wants one buffer; the planes are set by hand instead, read only.
  image.fmt = VPX_IMG_FMT_I420;
  image.w = image.d_w = unsigned(chosen.width);
  image.h = image.d_h = unsigned(chosen.height);
  image.x_chroma_shift = image.y_chroma_shift = 1;
  image.bit_depth = 8;
  image.bps = 12;
  image.cs = VPX_CS_BT_709;
  image.range = VPX_CR_STUDIO_RANGE;
  for (int p = 0; p < 3; ++p) {
    image.planes[p] = const_cast<uint8_t*>(picture.planes[p]);
    image.stride[p] = picture.strides[p];
  }
  const vpx_enc_frame_flags_t flags = (keyFrame || keyOwed) ? VPX_EFLAG_FORCE_KF : 0;
  // pts moves on even when the call fails, as libvpx wants every time stamp larger than the last.
  if (vpx_codec_encode(&context, &image, pts++, 1, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) {
    keyOwed = true;
    return false;
  }
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&context, &iter)) {
    if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    const auto* bytes = static_cast<const uint8_t*>(packet->data.frame.buf);
    out.insert(out.end(), bytes, bytes + packet->data.frame.sz);
    wasKey = wasKey || (packet->data.frame.flags & VPX_FRAME_IS_KEY);
  }
  if (out.empty()) {
    keyOwed = true;
    return false;
  }
  keyOwed = false;
  return true;
}

}  // namespace kestrel::bench
