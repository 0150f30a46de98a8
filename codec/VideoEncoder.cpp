#include "VideoEncoder.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "AlphaPlane.h"
#include "CompressedFrame.h"
#include "Planar709.h"

namespace kestrel::codec {

namespace {

// Rows per band: enough bands to keep every thread busy, and none taller
// than about 272 rows, so a band's JPEG stays in the cache while it is made.
int bandRowsFor(int height, int threads) {
  const int bands = std::max(threads, (height + 271) / 272);
  const int rows = (height + bands - 1) / bands;
  return std::max(8, (rows + 7) / 8 * 8);
}

void splitUYVY(const uint8_t* srcUYVY, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, size_t width) {
  for (size_t x = 0; x < width; x += 2) {
    const uint8_t* group = srcUYVY + 2 * x;
    dstU[x / 2] = group[0];
    dstY[x] = group[1];
    dstV[x / 2] = group[2];
    dstY[x + 1] = group[3];
  }
}

// One row of 2x2 means of four-byte pixels: `width` output pixels from two
// source rows of 2 x width. A mean of means, rounded up: good enough for a preview.
void halveRow(const uint8_t* top, const uint8_t* bottom, uint8_t* dst, size_t width) {
  size_t x = 0;
#if defined(__SSE2__)
  for (; x + 2 <= width; x += 2) {
    const __m128i rows = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 8 * x)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 8 * x)));
    const __m128i pairs = _mm_avg_epu8(rows, _mm_srli_epi64(rows, 32));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 4 * x), _mm_shuffle_epi32(pairs, 0x08));
  }
#endif
  for (; x < width; ++x)
    for (size_t c = 0; c < 4; ++c) {
      const size_t at = 8 * x + c;
      const int rows0 = (top[at] + bottom[at] + 1) >> 1, rows1 = (top[at + 4] + bottom[at + 4] + 1) >> 1;
      dst[4 * x + c] = uint8_t((rows0 + rows1 + 1) >> 1);
    }
}

}  // namespace

VideoEncoder::VideoEncoder(const EncoderSettings& settings)
    : chosen(settings), workers(settings.threads > 0 ? settings.threads : BandWorkers::defaultThreads()) {
  chosen.threads = workers.threads();
  chosen.quality = std::clamp(chosen.quality, 1, 100);
  for (int w = 0; w < workers.threads(); ++w) compressors.push_back(std::make_unique<JpegCompressor>());
}

VideoEncoder::~VideoEncoder() = default;

void VideoEncoder::setQuality(int quality) { chosen.quality = std::clamp(quality, 1, 100); }

void VideoEncoder::toPlanes(const SourcePicture& picture, int firstRow, int endRow) {
  if (firstRow >= endRow) return;
  const size_t chromaStride = full.chromaStride();
  const uint8_t* src = picture.data + size_t(firstRow) * picture.strideBytes;
  const size_t yStride = full.yStride();
  uint8_t* y = full.y.data() + size_t(firstRow) * yStride;
  uint8_t* u = full.u.data() + size_t(firstRow) * chromaStride;
  uint8_t* v = full.v.data() + size_t(firstRow) * chromaStride;
  const size_t rows = size_t(endRow - firstRow);
  if (picture.fourCC == CompressedFrame::fourCCUYVY) {
    for (size_t r = 0; r < rows; ++r)
      splitUYVY(src + r * picture.strideBytes, y + r * yStride, u + r * chromaStride, v + r * chromaStride,
                size_t(full.width));
    full.fillPadding(firstRow, endRow);
    return;
  }
  pixel::Planar709::fromRGBX(src, picture.strideBytes, CompressedFrame::redFirst(picture.fourCC), y, yStride,
                             u, v, chromaStride, size_t(full.width), rows);
  full.fillPadding(firstRow, endRow);
  if (!full.alpha.empty())
    AlphaPlane::extract(src, picture.strideBytes, full.alpha.data() + size_t(firstRow) * size_t(full.width),
                        size_t(full.width), rows);
}

void VideoEncoder::shrink(int firstRow, int endRow) {
  if (firstRow >= endRow) return;
  lumaScaler->scaleRows(full.y.data(), full.yStride(), small.y.data(), small.yStride(), firstRow, endRow);
  chromaScaler->scaleRows(full.u.data(), full.chromaStride(), small.u.data(), small.chromaStride(), firstRow,
                          endRow);
  chromaScaler->scaleRows(full.v.data(), full.chromaStride(), small.v.data(), small.chromaStride(), firstRow,
                          endRow);
  if (!small.alpha.empty())
    lumaScaler->scaleRows(full.alpha.data(), size_t(full.width), small.alpha.data(), size_t(small.width),
                          firstRow, endRow);
  small.fillPadding(firstRow, endRow);
}

SourcePicture VideoEncoder::halvedForPreview(const SourcePicture& picture) {
  SourcePicture at = picture;
  for (int round = 0; at.fourCC != CompressedFrame::fourCCUYVY && at.width % 4 == 0 && at.height % 2 == 0 &&
                      at.width / 2 >= PreviewScaler::previewWidth;
       ++round) {
    const int width = at.width / 2, height = at.height / 2;
    std::vector<uint8_t>& out = halves[round % 2];
    out.resize(size_t(width) * size_t(height) * 4);
    const int rowsPerBand = (height + workers.threads() - 1) / workers.threads();
    workers.run(workers.threads(), [&](int band, int) {
      const int end = std::min(height, (band + 1) * rowsPerBand);
      for (int y = band * rowsPerBand; y < end; ++y) {
        const uint8_t* top = at.data + size_t(2 * y) * at.strideBytes;
        const uint8_t* bottom = top + at.strideBytes;
        halveRow(top, bottom, out.data() + size_t(y) * size_t(width) * 4, size_t(width));
      }
    });
    at.data = out.data();
    at.strideBytes = size_t(width) * 4;
    at.width = width;
    at.height = height;
  }
  return at;
}

bool VideoEncoder::encode(const SourcePicture& picture, std::vector<uint8_t>& out) {
  return encodeLevels(picture, &out, nullptr);
}

bool VideoEncoder::encodeLevels(const SourcePicture& given, std::vector<uint8_t>* fullOut,
                                std::vector<uint8_t>* previewOut) {
  if (fullOut) fullOut->clear();
  if (previewOut) previewOut->clear();
  const bool halvable = !fullOut && CompressedFrame::knownFourCC(given.fourCC) && given.data &&
                        given.width > 0 && given.height > 0 && given.width <= CompressedFrame::maxDimension &&
                        given.height <= CompressedFrame::maxDimension &&
                        given.strideBytes >= CompressedFrame::rowBytes(given.fourCC, given.width);
  const SourcePicture picture = halvable ? halvedForPreview(given) : given;
  const uint32_t fourCC = picture.fourCC;
  if (!CompressedFrame::knownFourCC(fourCC) || !picture.data) return false;
  if (picture.width < 1 || picture.height < 1 || picture.width > CompressedFrame::maxDimension ||
      picture.height > CompressedFrame::maxDimension ||
      uint64_t(picture.width) * uint64_t(picture.height) > CompressedFrame::maxPixels)
    return false;
  if (fourCC == CompressedFrame::fourCCUYVY && picture.width % 2 != 0) return false;
  if (picture.strideBytes < CompressedFrame::rowBytes(fourCC, picture.width)) return false;
  const bool alpha = CompressedFrame::hasAlpha(fourCC);

  const int threads = workers.threads();
  full.resize(picture.width, picture.height, alpha);
  const int sourceRows = (picture.height + threads - 1) / threads;
  workers.run(threads, [&](int band, int) {
    const int first = band * sourceRows;
    toPlanes(picture, std::min(first, picture.height), std::min(first + sourceRows, picture.height));
  });
  if (fullOut && !codePlanes(full, fourCC, *fullOut)) return false;
  if (!previewOut) return true;

  int width = 0, height = 0;
  PreviewScaler::previewSize(picture.width, picture.height, width, height);
  if (width == picture.width && height == picture.height) {
    if (fullOut) {
      *previewOut = *fullOut;
      return true;
    }
    return codePlanes(full, fourCC, *previewOut);
  }
  if (!lumaScaler || lumaScaler->sourceWidth() != picture.width ||
      lumaScaler->sourceHeight() != picture.height) {
    lumaScaler = std::make_unique<PreviewScaler>(picture.width, picture.height, width, height);
    chromaScaler =
        std::make_unique<PreviewScaler>(int(full.chromaWidth()), picture.height, (width + 1) / 2, height);
  }
  small.resize(width, height, alpha);
  const int outputRows = (height + threads - 1) / threads;
  workers.run(threads, [&](int band, int) {
    const int first = band * outputRows;
    shrink(std::min(first, height), std::min(first + outputRows, height));
  });
  return codePlanes(small, fourCC, *previewOut);
}

bool VideoEncoder::codePlanes(const PlanarPicture& coded, uint32_t fourCC, std::vector<uint8_t>& out) {
  CompressedFrame::Layout layout;
  layout.fourCC = fourCC;
  layout.width = coded.width;
  layout.height = coded.height;
  layout.alpha = !coded.alpha.empty();
  layout.bandRows = bandRowsFor(coded.height, workers.threads());
  const int bands = (coded.height + layout.bandRows - 1) / layout.bandRows;
  layout.jpegBytes.assign(size_t(bands), 0);
  layout.alphaBytes.assign(layout.alpha ? size_t(bands) : 0, 0);
  if (bandJpegs.size() < size_t(bands)) bandJpegs.resize(size_t(bands));
  if (bandAlpha.size() < size_t(bands)) bandAlpha.resize(size_t(bands));
  std::vector<size_t> jpegBytes(static_cast<size_t>(bands));
  std::atomic<bool> failed{false};
  const size_t chromaStride = coded.chromaStride();
  workers.run(bands, [&](int band, int worker) {
    const size_t first = size_t(band) * size_t(layout.bandRows);
    const int rows = layout.rowsOfBand(band);
    if (!compressors[size_t(worker)]->compress(
            coded.y.data() + first * coded.yStride(), coded.yStride(), coded.u.data() + first * chromaStride,
            coded.v.data() + first * chromaStride, chromaStride, coded.width, rows, chosen.quality,
            bandJpegs[size_t(band)], jpegBytes[size_t(band)]))
      failed = true;
    if (layout.alpha) {
      std::vector<uint8_t>& deflated = bandAlpha[size_t(band)];
      deflated.clear();
      if (!AlphaPlane::deflate(coded.alpha.data() + first * size_t(coded.width),
                               size_t(rows) * size_t(coded.width), deflated))
        failed = true;
    }
  });
  if (failed) return false;
  for (int b = 0; b < bands; ++b) {
    layout.jpegBytes[size_t(b)] = uint32_t(jpegBytes[size_t(b)]);
    if (layout.alpha) layout.alphaBytes[size_t(b)] = uint32_t(bandAlpha[size_t(b)].size());
  }

  out.resize(layout.totalBytes());
  CompressedFrame::writeHeader(layout, out.data());
  uint8_t* at = out.data() + layout.headerBytes();
  for (int b = 0; b < bands; ++b) {
    std::memcpy(at, bandJpegs[size_t(b)].data(), jpegBytes[size_t(b)]);
    at += jpegBytes[size_t(b)];
    if (layout.alpha) {
      std::memcpy(at, bandAlpha[size_t(b)].data(), bandAlpha[size_t(b)].size());
      at += bandAlpha[size_t(b)].size();
    }
  }
  return true;
}

}  // namespace kestrel::codec
