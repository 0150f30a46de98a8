#include "JpegDecompressor.h"

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "JpegErrorTrap.h"

namespace kestrel::codec {

namespace {

constexpr int mcuRows = 8;

}  // namespace

struct JpegDecompressor::State {
  jpeg_decompress_struct info{};
  JpegErrorTrap trap{};
};

JpegDecompressor::JpegDecompressor() : state(std::make_unique<State>()) {
  State& s = *state;
  s.info.err = s.trap.install(true);
  if (setjmp(s.trap.jump)) throw std::runtime_error("cannot make a JPEG decompressor");
  jpeg_create_decompress(&s.info);
}

JpegDecompressor::~JpegDecompressor() { jpeg_destroy_decompress(&state->info); }

bool JpegDecompressor::readHeader(const uint8_t* srcJpeg, size_t srcBytes, int width, int rows) {
  jpeg_decompress_struct& info = state->info;
  jpeg_mem_src(&info, srcJpeg, static_cast<unsigned long>(srcBytes));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
  if (int(info.image_width) != width || int(info.image_height) != rows) return false;
  if (info.progressive_mode || info.arith_code || info.num_components != 3 ||
      info.jpeg_color_space != JCS_YCbCr)
    return false;
  const jpeg_component_info* c = info.comp_info;
  return c[0].h_samp_factor == 2 && c[0].v_samp_factor == 1 && c[1].h_samp_factor == 1 &&
         c[1].v_samp_factor == 1 && c[2].h_samp_factor == 1 && c[2].v_samp_factor == 1;
}

bool JpegDecompressor::matches(const uint8_t* srcJpeg, size_t srcBytes, int width, int rows) {
  if (srcBytes == 0 || srcBytes > std::numeric_limits<unsigned long>::max()) return false;
  State& s = *state;
  if (setjmp(s.trap.jump)) {
    jpeg_abort_decompress(&s.info);
    return false;
  }
  const bool accepted = readHeader(srcJpeg, srcBytes, width, rows);
  jpeg_abort_decompress(&s.info);
  return accepted;
}

bool JpegDecompressor::decompress(const uint8_t* srcJpeg, size_t srcBytes, uint8_t* dstY, size_t yStrideBytes,
                                  uint8_t* dstU, uint8_t* dstV, size_t chromaStrideBytes, int width,
                                  int rows) {
  if (srcBytes == 0 || srcBytes > std::numeric_limits<unsigned long>::max()) return false;
  State& s = *state;
  jpeg_decompress_struct& info = s.info;
  if (setjmp(s.trap.jump)) {
    jpeg_abort_decompress(&info);
    return false;
  }
  if (!readHeader(srcJpeg, srcBytes, width, rows)) {
    jpeg_abort_decompress(&info);
    return false;
  }
  info.raw_data_out = TRUE;
  info.dct_method = JDCT_ISLOW;
  info.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&info);
  JSAMPROW yRows[mcuRows], uRows[mcuRows], vRows[mcuRows];
  JSAMPARRAY planes[3] = {yRows, uRows, vRows};
  while (info.output_scanline < info.output_height) {
    const size_t first = info.output_scanline;
    for (int r = 0; r < mcuRows; ++r) {
      yRows[r] = dstY + (first + size_t(r)) * yStrideBytes;
      uRows[r] = dstU + (first + size_t(r)) * chromaStrideBytes;
      vRows[r] = dstV + (first + size_t(r)) * chromaStrideBytes;
    }
    if (jpeg_read_raw_data(&info, planes, mcuRows) != mcuRows) {
      jpeg_abort_decompress(&info);
      return false;
    }
  }
  // The end of the image must be there too; a truncated one warns (fatal above).
  jpeg_finish_decompress(&info);
  return true;
}

}  // namespace kestrel::codec
