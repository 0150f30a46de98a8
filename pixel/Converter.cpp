#include "Converter.h"

#include "PixelKernels.h"

void Converter::convertUYVY2RGB(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height,
                                uint32_t stride) {
  kestrel::pixel::convertUYVY2RGB(src, stride, dst, width, height);
}
