#include "kernels/Bt601.h"
#include "kernels/Rows.h"

namespace kestrel::pixel {

namespace {

// Where the colours of one output pixel go, and its size; a fourth byte is 255.
struct Layout {
  int red;
  int green;
  int blue;
  int pixelBytes;
};
constexpr Layout layoutRGB{0, 1, 2, 3};
constexpr Layout layoutBGR{2, 1, 0, 3};
constexpr Layout layoutBGRX{2, 1, 0, 4};
constexpr Layout layoutRGBX{0, 1, 2, 4};

template <const Layout& out>
inline void convertPixel(int32_t y, const bt601::ChromaTerms& terms, uint8_t* dst) {
  dst[out.red] = bt601::channel(y, terms.red);
  dst[out.green] = bt601::channel(y, terms.green);
  dst[out.blue] = bt601::channel(y, terms.blue);
  if (out.pixelBytes == 4) {
    dst[3] = 255;
  }
}

template <const Layout& out>
void convertRowTail(const uint8_t* srcUYVY, uint8_t* dst, size_t width, size_t firstPixel) {
  const size_t pairEnd = width & ~size_t{1};
  for (size_t x = firstPixel; x < pairEnd; x += 2) {
    const uint8_t* group = srcUYVY + 2 * x;
    const bt601::ChromaTerms terms = bt601::chromaTerms(group[0], group[2]);
    convertPixel<out>(group[1], terms, dst + out.pixelBytes * x);
    convertPixel<out>(group[3], terms, dst + out.pixelBytes * (x + 1));
  }
  if ((width & 1) != 0 && firstPixel < width) {
    const uint8_t* last = srcUYVY + 2 * pairEnd;  // U, Y of the unpaired pixel
    const bt601::ChromaTerms terms = pairEnd >= 2 ? bt601::chromaTerms(last[-4], last[-2])
                                                  : bt601::chromaTerms(last[0], bt601::chromaZero);
    convertPixel<out>(last[1], terms, dst + out.pixelBytes * pairEnd);
  }
}

}  // namespace

void convertRowTailUYVY2RGB_C(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t width, size_t firstPixel) {
  convertRowTail<layoutRGB>(srcUYVY, dstRGB, width, firstPixel);
}

void convertRowUYVY2RGB_C(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t width) {
  convertRowTail<layoutRGB>(srcUYVY, dstRGB, width, 0);
}

void convertRowTailUYVY2BGR_C(const uint8_t* srcUYVY, uint8_t* dstBGR, size_t width, size_t firstPixel) {
  convertRowTail<layoutBGR>(srcUYVY, dstBGR, width, firstPixel);
}

void convertRowUYVY2BGR_C(const uint8_t* srcUYVY, uint8_t* dstBGR, size_t width) {
  convertRowTail<layoutBGR>(srcUYVY, dstBGR, width, 0);
}

void convertRowTailUYVY2BGRX_C(const uint8_t* srcUYVY, uint8_t* dstBGRX, size_t width, size_t firstPixel) {
  convertRowTail<layoutBGRX>(srcUYVY, dstBGRX, width, firstPixel);
}

void convertRowUYVY2BGRX_C(const uint8_t* srcUYVY, uint8_t* dstBGRX, size_t width) {
  convertRowTail<layoutBGRX>(srcUYVY, dstBGRX, width, 0);
}

void convertRowTailUYVY2RGBX_C(const uint8_t* srcUYVY, uint8_t* dstRGBX, size_t width, size_t firstPixel) {
  convertRowTail<layoutRGBX>(srcUYVY, dstRGBX, width, firstPixel);
}

void convertRowUYVY2RGBX_C(const uint8_t* srcUYVY, uint8_t* dstRGBX, size_t width) {
  convertRowTail<layoutRGBX>(srcUYVY, dstRGBX, width, 0);
}

void copyRowBGRX2BGR_C(const uint8_t* srcBGRX, uint8_t* dstBGR, size_t pixelCount) {
  for (size_t i = 0; i < pixelCount; ++i) {
    dstBGR[3 * i + 0] = srcBGRX[4 * i + 0];
    dstBGR[3 * i + 1] = srcBGRX[4 * i + 1];
    dstBGR[3 * i + 2] = srcBGRX[4 * i + 2];
  }
}

void copyRowBGRX2RGB_C(const uint8_t* srcBGRX, uint8_t* dstRGB, size_t pixelCount) {
  for (size_t i = 0; i < pixelCount; ++i) {
    dstRGB[3 * i + 0] = srcBGRX[4 * i + 2];
    dstRGB[3 * i + 1] = srcBGRX[4 * i + 1];
    dstRGB[3 * i + 2] = srcBGRX[4 * i + 0];
  }
}

void copyRowBGRA2RGBA_C(const uint8_t* srcBGRA, uint8_t* dstRGBA, size_t pixelCount) {
  for (size_t i = 0; i < pixelCount; ++i) {
    dstRGBA[4 * i + 0] = srcBGRA[4 * i + 2];
    dstRGBA[4 * i + 1] = srcBGRA[4 * i + 1];
    dstRGBA[4 * i + 2] = srcBGRA[4 * i + 0];
    dstRGBA[4 * i + 3] = srcBGRA[4 * i + 3];
  }
}

void expandRowBGR2BGRX_C(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t pixelCount) {
  for (size_t i = 0; i < pixelCount; ++i) {
    dstBGRX[4 * i + 0] = srcBGR[3 * i + 0];
    dstBGRX[4 * i + 1] = srcBGR[3 * i + 1];
    dstBGRX[4 * i + 2] = srcBGR[3 * i + 2];
    dstBGRX[4 * i + 3] = 255;
  }
}

void expandRowRGB2BGRX_C(const uint8_t* srcRGB, uint8_t* dstBGRX, size_t pixelCount) {
  for (size_t i = 0; i < pixelCount; ++i) {
    dstBGRX[4 * i + 0] = srcRGB[3 * i + 2];
    dstBGRX[4 * i + 1] = srcRGB[3 * i + 1];
    dstBGRX[4 * i + 2] = srcRGB[3 * i + 0];
    dstBGRX[4 * i + 3] = 255;
  }
}

void reverseRowARGB2BGRA_C(const uint8_t* srcARGB, uint8_t* dstBGRA, size_t pixelCount) {
  for (size_t i = 0; i < pixelCount; ++i) {
    dstBGRA[4 * i + 0] = srcARGB[4 * i + 3];
    dstBGRA[4 * i + 1] = srcARGB[4 * i + 2];
    dstBGRA[4 * i + 2] = srcARGB[4 * i + 1];
    dstBGRA[4 * i + 3] = srcARGB[4 * i + 0];
  }
}

void copyRowBGRA2BGRX_C(const uint8_t* srcBGRA, uint8_t* dstBGRX, size_t pixelCount) {
  for (size_t i = 0; i < pixelCount; ++i) {
    dstBGRX[4 * i + 0] = srcBGRA[4 * i + 0];
    dstBGRX[4 * i + 1] = srcBGRA[4 * i + 1];
    dstBGRX[4 * i + 2] = srcBGRA[4 * i + 2];
    dstBGRX[4 * i + 3] = 255;
  }
}

}  // namespace kestrel::pixel
