/*
 * Turns one VP8 or VP9 payload at a time into an I420 picture that borrows libvpx's own planes.
 * decode() admits a payload in steps: its byte count, then a key frame's size from the header,
 * then libvpx itself. A libvpx failure or an unusable picture leads to restart(), which rebuilds
 * the context and sets keyAwaited; inside decode(), only a delivered picture clears that flag.
 */
#include "VpxDecoder.h"

#include <vpx/vp8dx.h>

#include <stdexcept>

namespace kestrel::bench {

namespace {

vpx_codec_iface_t* decoderInterface(VpxCodec codec) {
  return codec == VpxCodec::vp8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
}

}  // namespace

VpxDecoder::VpxDecoder(VpxCodec codec, int maxWidth, int maxHeight, int threads)
    : codec(codec), maxWidth(maxWidth), maxHeight(maxHeight), threads(threads < 1 ? 1 : threads) {
  if (!restart()) throw std::runtime_error("inter decoder: libvpx cannot start");
}

VpxDecoder::~VpxDecoder() {
  if (open) vpx_codec_destroy(&context);
}

bool VpxDecoder::restart() {
  if (open) vpx_codec_destroy(&context);
  vpx_codec_dec_cfg_t config{};
  config.threads = unsigned(threads);
  // When this fails, open stays false and the next decode() tries the restart again before it
  // looks at its payload.
  open = vpx_codec_dec_init(&context, decoderInterface(codec), &config, 0) == VPX_CODEC_OK;
  keyAwaited = true;
  return open;
}

bool VpxDecoder::decode(const uint8_t* payload, size_t size, Picture420& out) {
  if (!open && !restart()) return false;
  if (!payload || size == 0 || size > maxPayloadBytes) return false;
  vpx_codec_stream_info_t info{};
  info.sz = sizeof info;
  // Key frames carry their size: one beyond the limits never reaches the decoder.
  const bool peeked =
      vpx_codec_peek_stream_info(decoderInterface(codec), payload, unsigned(size), &info) == VPX_CODEC_OK;
  if (peeked && info.is_kf) {
    if (info.w == 0 || info.h == 0 || info.w > unsigned(maxWidth) || info.h > unsigned(maxHeight)) {
      // The pictures after a refused key frame build on it, so they are dropped too. The context
      // never saw it and needs no restart.
      keyAwaited = true;
      return false;
    }
  } else if (keyAwaited) {
    return false;
  }
  if (vpx_codec_decode(&context, payload, unsigned(size), nullptr, 0) != VPX_CODEC_OK) {
    // The decoder's references may be broken: start clean at the next key frame.
    restart();
    return false;
  }
  vpx_codec_iter_t iter = nullptr;
  const vpx_image_t* image = vpx_codec_get_frame(&context, &iter);
  if (!image || image->fmt != VPX_IMG_FMT_I420 || image->d_w > unsigned(maxWidth) ||
      image->d_h > unsigned(maxHeight)) {
    restart();
    return false;
  }
  keyAwaited = false;
  for (int p = 0; p < 3; ++p) {
    out.planes[p] = image->planes[p];
    out.strides[p] = image->stride[p];
  }
  out.width = int(image->d_w);
  out.height = int(image->d_h);
  return true;
}

}  // namespace kestrel::bench
