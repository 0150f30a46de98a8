#include "InterDecoder.h"

#include <wels/codec_api.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace kestrel::codec {

namespace {

// Exp-Golomb reads over a parameter set with its emulation bytes removed.
class BitReader {
 public:
  explicit BitReader(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}
  bool ok() const { return !overrun; }
  uint32_t bit() {
    if (position >= bytes.size() * 8) {
      overrun = true;
      return 0;
    }
    const uint32_t b = (bytes[position / 8] >> (7 - position % 8)) & 1;
    ++position;
    return b;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    while (n-- > 0) v = (v << 1) | bit();
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    while (bit() == 0 && ok())
      if (++zeros > 31) {
        overrun = true;
        return 0;
      }
    return ((uint32_t(1) << zeros) - 1) + bits(zeros);
  }

 private:
  std::vector<uint8_t> bytes;
  size_t position = 0;
  bool overrun = false;
};

// The picture size a sequence parameter set declares (`nal` without its
// start code, header byte first); false when it cannot be read or uses
// what InterEncoder never sends (scaling lists, 4:4:4, field coding).
bool sequenceSize(const uint8_t* nal, size_t size, uint32_t& width, uint32_t& height) {
  std::vector<uint8_t> raw;
  raw.reserve(size);
  for (size_t i = 1; i < size; ++i) {
    if (i >= 3 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0 && raw.size() >= 2 &&
        raw[raw.size() - 1] == 0 && raw[raw.size() - 2] == 0)
      continue;
    raw.push_back(nal[i]);
  }
  BitReader r(std::move(raw));
  const uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue();      // parameter set id
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
      profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
      profile == 139 || profile == 134 || profile == 135) {
    if (r.ue() != 1) return false;  // 4:2:0 only
    r.ue(), r.ue();                 // bit depths
    r.bit();
    if (r.bit()) return false;  // scaling matrices
  }
  r.ue();  // log2 of the largest frame number
  const uint32_t orderType = r.ue();
  if (orderType == 0)
    r.ue();
  else if (orderType != 2)
    return false;
  r.ue();   // reference frames
  r.bit();  // gaps allowed
  const uint32_t widthMbs = r.ue() + 1, heightMbs = r.ue() + 1;
  if (!r.bit()) return false;  // frames only
  if (!r.ok() || widthMbs > 1024 || heightMbs > 1024) return false;
  width = widthMbs * 16, height = heightMbs * 16;
  return true;
}

// Walks the start codes: false for a parameter set beyond the limits or one
// that cannot be read; `hasKey` tells whether an IDR slice is among them.
bool screen(const uint8_t* data, size_t size, int maxWidth, int maxHeight, bool& hasKey) {
  hasKey = false;
  bool any = false;
  for (size_t i = 0; i + 3 <= size;) {
    if (!(data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)) {
      ++i;
      continue;
    }
    const size_t start = i + 3;
    size_t end = start;
    while (end + 3 <= size &&
           !(data[end] == 0 && data[end + 1] == 0 && (data[end + 2] == 1 || data[end + 2] == 0)))
      ++end;
    if (end + 3 > size) end = size;
    if (start < end) {
      any = true;
      const int type = data[start] & 0x1f;
      if (type == 5) hasKey = true;
      uint32_t width = 0, height = 0;
      if (type == 7 && (!sequenceSize(data + start, end - start, width, height) ||
                        width > uint32_t(maxWidth) + 15 || height > uint32_t(maxHeight) + 15))
        return false;
      if (type == 15 || type == 20) return false;  // layered coding: never sent
    }
    i = end;
  }
  return any;
}

}  // namespace

InterDecoder::InterDecoder(int maxWidth, int maxHeight) : maxWidth(maxWidth), maxHeight(maxHeight) {
  if (!restart()) throw std::runtime_error("inter decoder: OpenH264 cannot start");
}

InterDecoder::~InterDecoder() {
  if (decoder) {
    decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
  }
}

bool InterDecoder::restart() {
  if (decoder) {
    decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
    decoder = nullptr;
  }
  keyAwaited = true;
  if (WelsCreateDecoder(&decoder) != 0 || !decoder) return false;
  int quiet = WELS_LOG_QUIET;
  decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  param.eEcActiveIdc = ERROR_CON_DISABLE;  // a damaged picture is dropped, never patched up and shown
  if (decoder->Initialize(&param) != 0) {
    WelsDestroyDecoder(decoder);
    decoder = nullptr;
    return false;
  }
  return true;
}

bool InterDecoder::decode(const uint8_t* payload, size_t size, Picture420& out) {
  if (!decoder && !restart()) return false;
  bool hasKey = false;
  if (!payload || size == 0 || size > maxPayloadBytes || !screen(payload, size, maxWidth, maxHeight, hasKey))
    return false;
  if (keyAwaited && !hasKey) return false;
  if (hasKey) keyAwaited = false;
  uint8_t* planes[3] = {};
  SBufferInfo info{};
  const DECODING_STATE state = decoder->DecodeFrameNoDelay(payload, int(size), planes, &info);
  if (state != dsErrorFree) {
    // Its references may be broken: start clean at the next key frame.
    restart();
    return false;
  }
  const SSysMEMBuffer& picture = info.UsrData.sSystemBuffer;
  if (info.iBufferStatus != 1 || !planes[0] || picture.iWidth > maxWidth || picture.iHeight > maxHeight ||
      picture.iWidth <= 0 || picture.iHeight <= 0)
    return false;
  for (int p = 0; p < 3; ++p) out.planes[p] = planes[p];
  out.strides[0] = picture.iStride[0];
  out.strides[1] = out.strides[2] = picture.iStride[1];
  out.width = picture.iWidth;
  out.height = picture.iHeight;
  return true;
}

}  // namespace kestrel::codec
