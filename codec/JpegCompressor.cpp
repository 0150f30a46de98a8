#include "JpegCompressor.h"

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <stdexcept>

#include "JpegErrorTrap.h"

namespace kestrel::codec {

struct JpegCompressor::State {
  jpeg_compress_struct info{};
  JpegErrorTrap trap{};
  jpeg_destination_mgr destination{};
  uint8_t* buffer = nullptr;
  size_t capacity = 0;
};

namespace {

void startDestination(j_compress_ptr) {}

// The buffer holds any picture of its size, so running out is an error.
boolean fullDestination(j_compress_ptr info) {
  info->err->msg_code = JERR_BUFFER_SIZE;
  info->err->error_exit(reinterpret_cast<j_common_ptr>(info));
  return FALSE;
}

void endDestination(j_compress_ptr) {}

// The rows of one MCU row of a plane; rows below the picture repeat its last.
void pointRows(JSAMPROW* rows, const uint8_t* plane, size_t strideBytes, int firstRow, int pictureRows) {
  for (int r = 0; r < JpegCompressor::mcuRows; ++r) {
    const int row = std::min(firstRow + r, pictureRows - 1);
    rows[r] = const_cast<JSAMPROW>(plane + size_t(row) * strideBytes);
  }
}

}  // namespace

JpegCompressor::JpegCompressor() : state(std::make_unique<State>()) {
  State& s = *state;
  s.info.err = s.trap.install(false);
  if (setjmp(s.trap.jump)) throw std::runtime_error("cannot make a JPEG compressor");
  jpeg_create_compress(&s.info);
  s.destination.init_destination = startDestination;
  s.destination.empty_output_buffer = fullDestination;
  s.destination.term_destination = endDestination;
  s.info.dest = &s.destination;
}

JpegCompressor::~JpegCompressor() { jpeg_destroy_compress(&state->info); }

bool JpegCompressor::compress(const uint8_t* srcY, size_t yStrideBytes, const uint8_t* srcU,
                              const uint8_t* srcV, size_t chromaStrideBytes, int width, int rows, int quality,
                              std::vector<uint8_t>& out, size_t& outBytes) {
  // At most 4 bytes a padded pixel, as libjpeg-turbo's own bound for 4:2:2, and the headers.
  const size_t bound = paddedLumaWidth(width) * (size_t(rows) + mcuRows) * 4 + 4096;
  if (out.size() < bound) out.resize(bound);
  State& s = *state;
  jpeg_compress_struct& info = s.info;
  s.destination.next_output_byte = out.data();
  s.destination.free_in_buffer = out.size();
  if (setjmp(s.trap.jump)) {
    jpeg_abort_compress(&info);
    return false;
  }
  info.image_width = JDIMENSION(width);
  info.image_height = JDIMENSION(rows);
  info.input_components = 3;
  info.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, JCS_YCbCr);
  jpeg_set_quality(&info, quality, TRUE);
  info.raw_data_in = TRUE;
  info.dct_method = JDCT_ISLOW;
  info.comp_info[0].h_samp_factor = 2;
  info.comp_info[0].v_samp_factor = 1;
  for (int c = 1; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
  jpeg_start_compress(&info, TRUE);
  JSAMPROW yRows[mcuRows], uRows[mcuRows], vRows[mcuRows];
  JSAMPARRAY planes[3] = {yRows, uRows, vRows};
  while (info.next_scanline < info.image_height) {
    const int first = int(info.next_scanline);
    pointRows(yRows, srcY, yStrideBytes, first, rows);
    pointRows(uRows, srcU, chromaStrideBytes, first, rows);
    pointRows(vRows, srcV, chromaStrideBytes, first, rows);
    jpeg_write_raw_data(&info, planes, mcuRows);
  }
  jpeg_finish_compress(&info);
  outBytes = out.size() - s.destination.free_in_buffer;
  return true;
}

}  // namespace kestrel::codec
