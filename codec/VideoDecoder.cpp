#include "VideoDecoder.h"

#include <atomic>

#include "AlphaPlane.h"
#include "Planar709.h"

namespace kestrel::codec {

namespace {

void joinUYVY(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, uint8_t* dstUYVY, size_t width) {
  for (size_t x = 0; x < width; x += 2) {
    uint8_t* group = dstUYVY + 2 * x;
    group[0] = srcU[x / 2];
    group[1] = srcY[x];
    group[2] = srcV[x / 2];
    group[3] = srcY[x + 1];
  }
}

}  // namespace

VideoDecoder::VideoDecoder(int threads) : workers(threads > 0 ? threads : BandWorkers::defaultThreads()) {
  for (int w = 0; w < workers.threads(); ++w) decompressors.push_back(std::make_unique<JpegDecompressor>());
}

VideoDecoder::~VideoDecoder() = default;

const char* VideoDecoder::inspect(const uint8_t* payload, size_t bytes, CompressedFrame::Layout& out) {
  if (!payload) return "no payload";
  return CompressedFrame::readHeader(payload, bytes, out);
}

const char* VideoDecoder::check(const uint8_t* payload, size_t bytes, CompressedFrame::Layout& out) {
  if (const char* reason = inspect(payload, bytes, out)) return reason;
  // Every band's JPEG header before any memory for the picture: a few bytes
  // that claim a large picture get no allocation.
  for (int b = 0; b < out.bandCount(); ++b)
    if (!decompressors[0]->matches(payload + out.bandOffset(b), out.jpegBytes[size_t(b)], out.width,
                                   out.rowsOfBand(b)))
      return "JPEG band does not match the picture";
  return nullptr;
}

const char* VideoDecoder::decode(const uint8_t* payload, size_t bytes, uint32_t dstFourCC, uint8_t* dst,
                                 size_t dstStrideBytes, size_t dstBytes) {
  if (const char* reason = check(payload, bytes, layout)) return reason;
  if (dstFourCC != layout.fourCC && dstFourCC != CompressedFrame::otherOrder(layout.fourCC))
    return "cannot deliver that FourCC";
  const size_t rowBytes = CompressedFrame::rowBytes(layout.fourCC, layout.width);
  if (!dst || dstStrideBytes < rowBytes || dstBytes < dstStrideBytes * size_t(layout.height - 1) + rowBytes)
    return "output buffer too small";

  planes.resize(layout.width, layout.height, layout.alpha);

  const bool redFirst = CompressedFrame::redFirst(dstFourCC);
  const size_t chromaWidth = planes.chromaStride();
  std::atomic<bool> failed{false};
  workers.run(layout.bandCount(), [&](int band, int worker) {
    const size_t first = size_t(band) * size_t(layout.bandRows);
    const int rows = layout.rowsOfBand(band);
    const size_t yStride = planes.yStride();
    uint8_t* y = planes.y.data() + first * yStride;
    uint8_t* u = planes.u.data() + first * chromaWidth;
    uint8_t* v = planes.v.data() + first * chromaWidth;
    const uint8_t* jpeg = payload + layout.bandOffset(band);
    if (!decompressors[size_t(worker)]->decompress(jpeg, layout.jpegBytes[size_t(band)], y, yStride, u, v,
                                                   chromaWidth, layout.width, rows)) {
      failed = true;
      return;
    }
    uint8_t* alpha = layout.alpha ? planes.alpha.data() + first * size_t(layout.width) : nullptr;
    if (alpha && !AlphaPlane::inflate(jpeg + layout.jpegBytes[size_t(band)], layout.alphaBytes[size_t(band)],
                                      alpha, size_t(rows) * size_t(layout.width))) {
      failed = true;
      return;
    }
    uint8_t* out = dst + first * dstStrideBytes;
    if (layout.fourCC == CompressedFrame::fourCCUYVY) {
      for (int r = 0; r < rows; ++r)
        joinUYVY(y + size_t(r) * yStride, u + size_t(r) * chromaWidth, v + size_t(r) * chromaWidth,
                 out + size_t(r) * dstStrideBytes, size_t(layout.width));
      return;
    }
    pixel::Planar709::toRGBX(y, yStride, u, v, chromaWidth, redFirst, out, dstStrideBytes,
                             size_t(layout.width), size_t(rows));
    if (alpha) AlphaPlane::apply(alpha, out, dstStrideBytes, size_t(layout.width), size_t(rows));
  });
  return failed ? "corrupt band" : nullptr;
}

}  // namespace kestrel::codec
