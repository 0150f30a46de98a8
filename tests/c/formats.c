/*
 * Every planar and alpha FourCC through the C declarations alone, in one
 * process: each picture, with padded rows, is sent through the synchronous
 * and the asynchronous send, and a receiver of each colour format checks
 * what arrives. "fastest" and "best" get the sender's own FourCC, packed
 * stride and every byte; the other formats get what the same picture's UYVY
 * (its chroma as it lies, 16-bit samples rounded to 8 bits), sent by a second
 * sender, becomes in that format, with the alpha plane in byte 3 where the
 * FourCC has one. Exit status 0 when every check held.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "Checks.h"
#include "NDIlib.h"
#include "ProgramHelpers.h"

/* Sends one picture per FourCC from one sender to six receivers, one per colour format, and
   compares the bytes that arrive. makePicture lays the same samples out as the padded record to
   send, as the packed copy that "fastest" and "best" must return, and as 8-bit UYVY with alpha. A
   second sender sends that UYVY, and what its BGRX and RGBX receivers get serves as the expected
   picture for the converted formats. Timecodes tie each received frame to its send. The size is
   even both ways, as the halved chroma planes need. */
enum { width = 64, height = 18, padding = 64, formats = 6 };

/* The index is shared with `receivers` and with formatNames in main, and the last test in main
   relies on index 4 being "fastest"; reorder them together. */
static const NDIlib_recv_color_format_e colorFormats[formats] = {
    NDIlib_recv_color_format_BGRX_BGRA, NDIlib_recv_color_format_UYVY_BGRA,
    NDIlib_recv_color_format_RGBX_RGBA, NDIlib_recv_color_format_UYVY_RGBA,
    NDIlib_recv_color_format_fastest,   NDIlib_recv_color_format_best};

/* Rounds to the nearest 8-bit value: 0x127f gives 0x12 and 0x1280 gives 0x13. From 0xff80 up, the
   sum would shift down to 256 and wrap to 0 in the cast, so those values are held at 255. */
static uint8_t topByte(uint16_t v) { return v >= 0xff80 ? 255 : (uint8_t)((v + 128) >> 8); }

/* A sent picture: its record's buffer (padded), the same packed, and the
 * 8-bit UYVY and alpha it stands for. */
typedef struct {
  const char* name;
  uint32_t fourCC;
  int stride; /* of the record */
  /* Both this and `packed` are allocated by makePicture and freed by main at the end of each case. */
  uint8_t* data;
  /* The bytes of `packed` in use; its allocation has room for the largest layout. */
  size_t packedBytes;
  uint8_t* packed;
  uint8_t uyvy[width * height * 2];
  uint8_t alpha[width * height];
  /* Decides whether `alpha` counts: makePicture fills that array for P216 too, which carries no
     alpha. */
  int hasAlpha;
} Picture;

static uint16_t sample16(int plane, int x, int y) {
  /* The planes are 0 for luma, 1 and 2 for chroma and 3 for alpha, and the factor keeps them
     distinct. The sum is cut to 16 bits before the exclusive or: plane 1 at (0, 0) is 7919, or
     0x1eef, which becomes 0x44b5 and rounds to 0x45 in topByte. */
  return (uint16_t)(x * 997 + y * 131 + plane * 7919) ^ 0x5a5a;
}
static uint8_t sample8(int plane, int x, int y) {
  /* Wraps at 256; the product term keeps the pattern from being a plain slope. Plane 1 at (2, 3)
     gives 14 + 39 + 101 + 1 = 155. */
  return (uint8_t)(x * 7 + y * 13 + plane * 101 + (x * y) % 5);
}

/* Writes the sample in the machine's byte order, with no demand on the alignment of `at`. */
static void put16(uint8_t* at, uint16_t v) { memcpy(at, &v, 2); }

/* Fills the record's planes (stride `stride`, chroma planes of I420 and YV12
 * and the UYVA alpha at half of it), the packed copy, and the reference. */
static void makePicture(Picture* p, const char* name, uint32_t fourCC) {
  /* main reuses one Picture, and this wipes its pointers, so the previous case's buffers must have
     been freed by then. */
  memset(p, 0, sizeof *p);
  p->name = name;
  p->fourCC = fourCC;
  const int is16 = fourCC == NDIlib_FourCC_video_type_P216 || fourCC == NDIlib_FourCC_video_type_PA16;
  const int is420 = fourCC == NDIlib_FourCC_video_type_NV12 || fourCC == NDIlib_FourCC_video_type_I420 ||
                    fourCC == NDIlib_FourCC_video_type_YV12;
  /* The bytes of picture in a row of the first plane: 128 for UYVA and the 16-bit formats, 64 for
     the others. With the padding, the strides are 192 and 128. */
  const int line = fourCC == NDIlib_FourCC_video_type_UYVA || is16 ? 2 * width : width;
  p->stride = line + padding;
  p->hasAlpha = fourCC == NDIlib_FourCC_video_type_UYVA || fourCC == NDIlib_FourCC_video_type_PA16;
  /* Room for three full-height planes, as PA16 needs: 192 * 18 * 3 = 10368 bytes. calloc leaves
     the padding at 0. */
  p->data = calloc((size_t)p->stride * height * 3, 1);
  p->packed = calloc((size_t)line * height * 3, 1);
  const size_t S = (size_t)p->stride, L = (size_t)line;
  size_t packedAt = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      /* The pixel's two bytes in the UYVY reference: chroma first, then luma. */
      uint8_t* u = p->uyvy + (size_t)y * 2 * width + 2 * x;
      if (fourCC == NDIlib_FourCC_video_type_UYVA) {
        u[0] = sample8(1, x, y);
        u[1] = sample8(0, x, y);
        p->data[y * S + 2 * x] = u[0];
        p->data[y * S + 2 * x + 1] = u[1];
        p->alpha[y * width + x] = sample8(3, x, y);
        /* The alpha plane follows the 18 colour rows, its rows half a stride apart: pixel (0, 1)
           lies at 18 * 192 + 96 = 3552. */
        p->data[height * S + y * (S / 2) + x] = p->alpha[y * width + x];
      } else if (is16) {
        const uint16_t yv = sample16(0, x, y), cv = sample16(1, x, y), av = sample16(3, x, y);
        put16(p->data + y * S + 2 * x, yv);
        put16(p->data + (height + y) * S + 2 * x, cv);
        /* P216 gets this third plane as well; its packed layout below stops after two, so the
           plane has no part in the comparison. */
        put16(p->data + (2 * height + y) * S + 2 * x, av);
        u[0] = topByte(cv);
        u[1] = topByte(yv);
        p->alpha[y * width + x] = topByte(av);
      } else {
        const uint8_t yv = sample8(0, x, y);
        p->data[y * S + x] = yv;
        u[1] = yv;
        /* One chroma pair serves a block of 2 by 2 pixels: (4, 6), (5, 6), (4, 7) and (5, 7) all
           give cx 2 and cy 3, and write the same values again. */
        const int cx = x / 2, cy = y / 2;
        const uint8_t cb = sample8(1, cx, cy), cr = sample8(2, cx, cy);
        /* UYVY has chroma for each row but one pair per two pixels, so even columns take Cb and
           odd ones Cr, and both rows of a block repeat the pair without interpolation. */
        u[0] = x % 2 ? cr : cb;
        if (fourCC == NDIlib_FourCC_video_type_NV12) {
          p->data[(height + cy) * S + 2 * cx] = cb;
          p->data[(height + cy) * S + 2 * cx + 1] = cr;
        } else {
          uint8_t* first = p->data + height * S;
          /* The second chroma plane follows 9 rows of half a stride: 9 * 64 = 576 bytes on. I420
             puts U first and YV12 puts V first. */
          uint8_t* second = first + (height / 2) * (S / 2);
          uint8_t* planeU = fourCC == NDIlib_FourCC_video_type_I420 ? first : second;
          uint8_t* planeV = fourCC == NDIlib_FourCC_video_type_I420 ? second : first;
          planeU[cy * (S / 2) + cx] = cb;
          planeV[cy * (S / 2) + cx] = cr;
        }
      }
    }
  (void)is420;
  /* The packed layout, run by run: what "fastest" must deliver. */
  struct Run {
    /* A run is a stretch of rows with the same length and spacing; it may span several planes. */
    size_t rows, rowBytes, stride;
  } runs[2];
  int count = 1;
  if (fourCC == NDIlib_FourCC_video_type_UYVA) {
    runs[0] = (struct Run){height, L, S};
    runs[1] = (struct Run){height, L / 2, S / 2};
    count = 2;
  } else if (fourCC == NDIlib_FourCC_video_type_P216) {
    runs[0] = (struct Run){2 * height, L, S};
  } else if (fourCC == NDIlib_FourCC_video_type_PA16) {
    runs[0] = (struct Run){3 * height, L, S};
  } else if (fourCC == NDIlib_FourCC_video_type_NV12) {
    /* The interleaved chroma rows are as long as the luma rows, so 18 + 9 = 27 rows make one run
       of 27 * 64 = 1728 bytes. */
    runs[0] = (struct Run){height * 3 / 2, L, S};
  } else {
    runs[0] = (struct Run){height, L, S};
    /* Both chroma planes in one run: 9 rows each of 32 bytes, 18 in all. Their order plays no
       part, as they are copied as they lie. */
    runs[1] = (struct Run){height, L / 2, S / 2};
    count = 2;
  }
  const uint8_t* src = p->data;
  for (int r = 0; r < count; ++r) {
    for (size_t row = 0; row < runs[r].rows; ++row)
      memcpy(p->packed + packedAt + row * runs[r].rowBytes, src + row * runs[r].stride, runs[r].rowBytes);
    packedAt += runs[r].rows * runs[r].rowBytes;
    /* The source moves on by whole strides while packedAt counts picture bytes only: after UYVA's
       first run they stand at 18 * 192 = 3456 and 18 * 128 = 2304. */
    src += runs[r].rows * runs[r].stride;
  }
  p->packedBytes = packedAt;
}

static NDIlib_video_frame_v2_t record(uint32_t fourCC, uint8_t* data, int stride, int64_t timecode) {
  NDIlib_video_frame_v2_t v;
  memset(&v, 0, sizeof v);
  v.xres = width;
  v.yres = height;
  v.FourCC = (NDIlib_FourCC_video_type_e)fourCC;
  v.frame_rate_N = 60;
  v.frame_rate_D = 1;
  v.frame_format_type = NDIlib_frame_format_type_progressive;
  v.timecode = timecode;
  v.p_data = data;
  v.line_stride_in_bytes = stride;
  return v;
}

static NDIlib_recv_instance_t receiverOf(const NDIlib_source_t* source, NDIlib_recv_color_format_e format) {
  NDIlib_recv_create_v3_t settings;
  memset(&settings, 0, sizeof settings);
  settings.source_to_connect_to = *source;
  settings.color_format = format;
  settings.bandwidth = NDIlib_recv_bandwidth_highest;
  settings.p_ndi_recv_name = "c formats";
  return NDIlib_recv_create_v3(&settings);
}

/* The next video frame of `receiver` with timecode `timecode`, within 5 s. */
static int frameWith(NDIlib_recv_instance_t receiver, int64_t timecode, NDIlib_video_frame_v2_t* out) {
  /* Captures in steps of 100 ms, freeing frames with another timecode, until the wanted one comes.
     On 1 the caller owns the frame and must free it; on 0 there is nothing to free. */
  for (double end = nowSeconds() + 5; nowSeconds() < end;) {
    if (NDIlib_recv_capture_v2(receiver, out, NULL, NULL, 100) != NDIlib_frame_type_video) continue;
    if (out->timecode == timecode) return 1;
    NDIlib_recv_free_video_v2(receiver, out);
  }
  return 0;
}

/* Byte-exact comparison of packed pictures, naming the first difference. */
static void expectBytes(const char* what, const Picture* p, const char* format, const uint8_t* got,
                        const uint8_t* want, size_t bytes, size_t pixelBytes) {
  for (size_t i = 0; i < bytes; ++i)
    if (got[i] != want[i]) {
      fprintf(stderr, "formats: %s %s as %s: byte %zu (pixel %zu) is %u, not %u\n", p->name, what, format, i,
              pixelBytes ? i / pixelBytes : i, got[i], want[i]);
      /* Counts one failure for the whole picture and stops, so a wrong layout does not print a
         line for each byte. */
      ++checkFailures;
      return;
    }
}

int main(void) {
  checkProgram = "formats";
  if (!NDIlib_initialize()) return 1;
  char name[64], referenceName[64];
  snprintf(name, sizeof name, "c-formats-%d", (int)getpid());
  snprintf(referenceName, sizeof referenceName, "c-formats-reference-%d", (int)getpid());
  NDIlib_send_create_t settings = {name, NULL, false, false};
  NDIlib_send_instance_t sender = NDIlib_send_create(&settings);
  /* Only the name differs; the second sender takes the other settings as they are. */
  settings.p_ndi_name = referenceName;
  NDIlib_send_instance_t reference = NDIlib_send_create(&settings);
  CHECK(sender != NULL && reference != NULL);

  NDIlib_recv_instance_t receivers[formats];
  for (int f = 0; f < formats; ++f)
    receivers[f] = receiverOf(NDIlib_send_get_source_name(sender), colorFormats[f]);
  NDIlib_recv_instance_t referenceBGRX =
      receiverOf(NDIlib_send_get_source_name(reference), NDIlib_recv_color_format_BGRX_BGRA);
  NDIlib_recv_instance_t referenceRGBX =
      receiverOf(NDIlib_send_get_source_name(reference), NDIlib_recv_color_format_RGBX_RGBA);
  /* Each count waits up to 100 ms by itself, so the body stays empty. All eight receivers should
     be connected before the first send, since a frame sent earlier would not reach the late ones. */
  for (double end = nowSeconds() + 10;
       nowSeconds() < end && (NDIlib_send_get_no_connections(sender, 100) < formats ||
                              NDIlib_send_get_no_connections(reference, 100) < 2);) {
  }
  CHECK(NDIlib_send_get_no_connections(sender, 0) == formats);

  static const struct {
    const char* name;
    uint32_t fourCC;
  } cases[] = {{"UYVA", NDIlib_FourCC_video_type_UYVA}, {"P216", NDIlib_FourCC_video_type_P216},
               {"PA16", NDIlib_FourCC_video_type_PA16}, {"YV12", NDIlib_FourCC_video_type_YV12},
               {"I420", NDIlib_FourCC_video_type_I420}, {"NV12", NDIlib_FourCC_video_type_NV12}};
  static Picture p;
  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    makePicture(&p, cases[c].name, cases[c].fourCC);
    /* The reference: the same picture's UYVY, in BGRX and RGBX. */
    NDIlib_video_frame_v2_t ref = record(NDIlib_FourCC_video_type_UYVY, p.uyvy, 2 * width, 1000 + (int64_t)c);
    NDIlib_send_send_video_v2(reference, &ref);
    NDIlib_video_frame_v2_t bgrx, rgbx;
    /* Both frames are kept to the end of the case, because they are the expected picture for both
       ways of sending. */
    CHECK(frameWith(referenceBGRX, ref.timecode, &bgrx) && frameWith(referenceRGBX, ref.timecode, &rgbx));

    for (int call = 0; call < 2; ++call) {
      const char* how = call == 0 ? "sent synchronously" : "sent asynchronously";
      /* Case 2 uses 20 for the synchronous and 21 for the asynchronous send, so a frame left from
         one cannot pass for the other. */
      const int64_t timecode = 10 * (int64_t)c + call;
      NDIlib_video_frame_v2_t v = record(p.fourCC, p.data, p.stride, timecode);
      if (call == 0)
        NDIlib_send_send_video_v2(sender, &v);
      else
        NDIlib_send_send_video_async_v2(sender, &v);
      for (int f = 0; f < formats; ++f) {
        static const char* const formatNames[formats] = {"BGRX_BGRA", "UYVY_BGRA", "RGBX_RGBA",
                                                         "UYVY_RGBA", "fastest",   "best"};
        NDIlib_video_frame_v2_t got;
        if (!frameWith(receivers[f], timecode, &got)) {
          fprintf(stderr, "formats: %s %s as %s: no frame\n", p.name, how, formatNames[f]);
          ++checkFailures;
          continue;
        }
        CHECK(got.xres == width && got.yres == height);
        const NDIlib_recv_color_format_e format = colorFormats[f];
        const int rgb =
            format == NDIlib_recv_color_format_RGBX_RGBA || format == NDIlib_recv_color_format_UYVY_RGBA;
        if (format == NDIlib_recv_color_format_fastest || format == NDIlib_recv_color_format_best) {
          CHECK((uint32_t)got.FourCC == p.fourCC);
          /* Taking the padding off gives the packed row, 128 or 64 bytes: the sender's padding
             must not reach the receiver. */
          CHECK(got.line_stride_in_bytes == (p.stride - padding));
          /* A pixel size of 0 stands for several planes, where no single size fits; the message
             then repeats the byte index. */
          expectBytes(how, &p, formatNames[f], got.p_data, p.packed, p.packedBytes, 0);
        } else if (!p.hasAlpha && (format == NDIlib_recv_color_format_UYVY_BGRA ||
                                   format == NDIlib_recv_color_format_UYVY_RGBA)) {
          CHECK(got.FourCC == NDIlib_FourCC_video_type_UYVY && got.line_stride_in_bytes == 2 * width);
          expectBytes(how, &p, formatNames[f], got.p_data, p.uyvy, sizeof p.uyvy, 2);
        } else {
          /* BGRX_BGRA and RGBX_RGBA end here for each picture, the two UYVY formats only when
             there is alpha, which turns their output into BGRA or RGBA. */
          NDIlib_FourCC_video_type_e want =
              p.hasAlpha ? (rgb ? NDIlib_FourCC_video_type_RGBA : NDIlib_FourCC_video_type_BGRA)
                         : (rgb ? NDIlib_FourCC_video_type_RGBX : NDIlib_FourCC_video_type_BGRX);
          CHECK(got.FourCC == want && got.line_stride_in_bytes == 4 * width);
          static uint8_t expected[width * height * 4];
          memcpy(expected, rgb ? rgbx.p_data : bgrx.p_data, sizeof expected);
          /* Only byte 3 of each pixel is replaced. Without alpha it keeps the reference's value,
             so that byte is compared too. */
          if (p.hasAlpha)
            for (int i = 0; i < width * height; ++i) expected[4 * i + 3] = p.alpha[i];
          expectBytes(how, &p, formatNames[f], got.p_data, expected, sizeof expected, 4);
        }
        NDIlib_recv_free_video_v2(receivers[f], &got);
      }
    }
    /* The asynchronous send may go on reading p.data after it returns. Sending null waits until
       the library is done with the buffer, so this must stay before the free below. */
    NDIlib_send_send_video_async_v2(sender, NULL);
    NDIlib_recv_free_video_v2(referenceBGRX, &bgrx);
    NDIlib_recv_free_video_v2(referenceRGBX, &rgbx);
    free(p.data);
    free(p.packed);
  }

  /* Sizes the subsampling does not divide are refused: nothing arrives. */
  static uint8_t spare[(width + 2) * (height + 2) * 4];
  NDIlib_video_frame_v2_t odd = record(NDIlib_FourCC_video_type_NV12, spare, 0, 99);
  /* NV12 shares chroma between two rows, so 17 rows do not divide; P216 shares it between two
     columns, so neither do the 63 below. */
  odd.yres = height - 1;
  NDIlib_send_send_video_v2(sender, &odd);
  odd = record(NDIlib_FourCC_video_type_P216, spare, 0, 99);
  odd.xres = width - 1;
  NDIlib_send_send_video_v2(sender, &odd);
  /* A valid frame sent after the two refused ones serves as a marker: the receiver has something
     to wait for, and no timeout is needed to show that nothing came. */
  NDIlib_video_frame_v2_t last = record(NDIlib_FourCC_video_type_NV12, spare, 0, 100);
  NDIlib_send_send_video_v2(sender, &last);
  NDIlib_video_frame_v2_t got;
  /* Captured directly and not with frameWith, which would silently drop a frame with timecode 99,
     the very thing this looks for. */
  CHECK(NDIlib_recv_capture_v2(receivers[4], &got, NULL, NULL, 5000) == NDIlib_frame_type_video);
  CHECK(got.timecode == 100);
  NDIlib_recv_free_video_v2(receivers[4], &got);

  /* Receivers go before the senders they are connected to, and the library last. */
  for (int f = 0; f < formats; ++f) NDIlib_recv_destroy(receivers[f]);
  NDIlib_recv_destroy(referenceBGRX);
  NDIlib_recv_destroy(referenceRGBX);
  NDIlib_send_destroy(reference);
  NDIlib_send_destroy(sender);
  NDIlib_destroy();
  return checksReport();
}
