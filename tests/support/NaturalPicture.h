// Natural-looking test content for the compressed-video tests and the codec
// benchmark: a canvas with the statistics of a photograph (fractal value
// noise, colour that varies more slowly than light, a few hard-edged
// shapes), or a photograph read from a binary PPM, panned and zoomed across
// the frame. Frame k is the same in every process, so a receiver can rebuild
// what a sender sent from the frame's timecode. Alpha, for BGRA, is a soft
// disc that moves with the frame: smooth edges and flat regions both.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

class NaturalPicture {
 public:
  // A synthetic canvas, or the PPM (P6, 8-bit) at `ppmPath` when given and readable.
  explicit NaturalPicture(int width, int height, const std::string& ppmPath = "")
      : width(width), height(height) {
    if (ppmPath.empty() || !readPpm(ppmPath)) synthesize(width * 3 / 2 + 64, height * 3 / 2 + 64);
    for (double zoom : {1.0, 0.85, 0.7}) zooms.push_back(scaled(zoom));
    disc.resize(size_t(2 * width) * size_t(height));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < 2 * width; ++x) {
        const double r = std::hypot(x - width, y - height * 0.5) / (0.3 * height);
        disc[size_t(y) * size_t(2 * width) + size_t(x)] =
            r < 0.8 ? 255 : (r > 1.2 ? 0 : uint8_t(255 * (1.2 - r) / 0.4));
      }
  }

  // Frame `k` in BGRX (X = 255) or, with `alpha`, BGRA, rows `strideBytes` apart.
  void frame(int64_t k, bool alpha, uint8_t* dst, size_t strideBytes) const {
    const Canvas& c = zooms[size_t((k / 90) % int64_t(zooms.size()))];
    // The window bounces between the canvas's edges.
    const int spanX = c.width - width, spanY = c.height - height;
    const int x0 = spanX > 0 ? int((k * 7) % (2 * spanX)) : 0,
              y0 = spanY > 0 ? int((k * 3) % (2 * spanY)) : 0;
    const int left = x0 <= spanX ? x0 : 2 * spanX - x0, top = y0 <= spanY ? y0 : 2 * spanY - y0;
    for (int y = 0; y < height; ++y) {
      const uint8_t* src = c.bgrx.data() + (size_t(top + y) * size_t(c.width) + size_t(left)) * 4;
      uint8_t* row = dst + size_t(y) * strideBytes;
      std::copy(src, src + size_t(width) * 4, row);
      if (alpha)
        for (int x = 0; x < width; ++x) row[4 * x + 3] = alphaAt(k, x, y);
    }
  }

  uint8_t alphaAt(int64_t k, int x, int y) const {
    const int cx = int(width * (0.5 + 0.4 * std::sin(double(k) * 0.05)));  // within [0.1, 0.9] of the width
    return disc[size_t(y) * size_t(2 * width) + size_t(x - cx + width)];
  }

  const int width, height;

 private:
  struct Canvas {
    int width = 0, height = 0;
    std::vector<uint8_t> bgrx;
  };

  bool readPpm(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    int w = 0, h = 0, maxValue = 0;
    const bool header = std::fscanf(f, "P6 %d %d %d", &w, &h, &maxValue) == 3 && maxValue == 255 && w > 0 &&
                        h > 0 && std::fgetc(f) != EOF;
    std::vector<uint8_t> rgb(header ? size_t(w) * size_t(h) * 3 : 0);
    const bool whole = header && std::fread(rgb.data(), 1, rgb.size(), f) == rgb.size();
    std::fclose(f);
    if (!whole) return false;
    base.width = w;
    base.height = h;
    base.bgrx.resize(size_t(w) * size_t(h) * 4);
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
      base.bgrx[4 * i] = rgb[3 * i + 2];
      base.bgrx[4 * i + 1] = rgb[3 * i + 1];
      base.bgrx[4 * i + 2] = rgb[3 * i];
      base.bgrx[4 * i + 3] = 255;
    }
    return true;
  }

  // Value noise: a lattice of random values, smoothly interpolated.
  static std::vector<float> noise(int w, int h, int cell, std::mt19937& random) {
    const int gw = w / cell + 2, gh = h / cell + 2;
    std::vector<float> grid(size_t(gw) * size_t(gh));
    for (float& g : grid) g = float(random() % 1000) / 1000.0f;
    std::vector<float> out(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float fx = float(x) / cell, fy = float(y) / cell;
        const int ix = int(fx), iy = int(fy);
        float tx = fx - ix, ty = fy - iy;
        tx = tx * tx * (3 - 2 * tx);
        ty = ty * ty * (3 - 2 * ty);
        const float* g = &grid[size_t(iy) * size_t(gw) + size_t(ix)];
        const float top = g[0] + (g[1] - g[0]) * tx, bottom = g[gw] + (g[gw + 1] - g[gw]) * tx;
        out[size_t(y) * size_t(w) + size_t(x)] = top + (bottom - top) * ty;
      }
    return out;
  }

  void synthesize(int w, int h) {
    std::mt19937 random(20240611);
    std::vector<float> light(size_t(w) * size_t(h), 0.0f), warm, green;
    float amplitude = 0.5f;
    for (int cell = 256; cell >= 2; cell /= 2, amplitude *= 0.6f) {
      const std::vector<float> octave = noise(w, h, cell, random);
      for (size_t i = 0; i < light.size(); ++i) light[i] += amplitude * octave[i];
    }
    warm = noise(w, h, 180, random);
    green = noise(w, h, 240, random);
    base.width = w;
    base.height = h;
    base.bgrx.resize(size_t(w) * size_t(h) * 4);
    auto clip = [](float v) { return uint8_t(std::lround(std::min(255.0f, std::max(0.0f, v)))); };
    for (size_t i = 0; i < light.size(); ++i) {
      const float l = 255.0f * (light[i] - 0.25f) * 1.3f, t = 90.0f * (warm[i] - 0.5f),
                  s = 60.0f * (green[i] - 0.5f);
      base.bgrx[4 * i] = clip(l - t);
      base.bgrx[4 * i + 1] = clip(l + s);
      base.bgrx[4 * i + 2] = clip(l + t);
      base.bgrx[4 * i + 3] = 255;
    }
    // Hard edges, as objects in a photograph have.
    for (int n = 0; n < 24; ++n) {
      const int cx = int(random() % unsigned(w)), cy = int(random() % unsigned(h)),
                r = 20 + int(random() % 120);
      const uint8_t b = uint8_t(random()), g = uint8_t(random()), red = uint8_t(random());
      for (int y = std::max(0, cy - r); y < std::min(h, cy + r); ++y)
        for (int x = std::max(0, cx - r); x < std::min(w, cx + r); ++x) {
          if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > r * r) continue;
          uint8_t* p = &base.bgrx[(size_t(y) * size_t(w) + size_t(x)) * 4];
          p[0] = uint8_t((p[0] + b) / 2);
          p[1] = uint8_t((p[1] + g) / 2);
          p[2] = uint8_t((p[2] + red) / 2);
        }
    }
  }

  // The base canvas shrunk by `zoom` (1: as is) with bilinear filtering,
  // never smaller than the frame.
  Canvas scaled(double zoom) const {
    Canvas c;
    c.width = std::max(width, int(base.width * zoom));
    c.height = std::max(height, int(base.height * zoom));
    c.bgrx.resize(size_t(c.width) * size_t(c.height) * 4);
    const double sx = double(base.width - 1) / std::max(1, c.width - 1),
                 sy = double(base.height - 1) / std::max(1, c.height - 1);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const double fx = x * sx, fy = y * sy;
        const int ix = std::min(int(fx), base.width - 2 < 0 ? 0 : base.width - 2);
        const int iy = std::min(int(fy), base.height - 2 < 0 ? 0 : base.height - 2);
        const double tx = fx - ix, ty = fy - iy;
        for (int ch = 0; ch < 4; ++ch) {
          auto at = [&](int xx, int yy) {
            return double(base.bgrx[(size_t(std::min(yy, base.height - 1)) * size_t(base.width) +
                                     size_t(std::min(xx, base.width - 1))) *
                                        4 +
                                    size_t(ch)]);
          };
          const double v = (at(ix, iy) * (1 - tx) + at(ix + 1, iy) * tx) * (1 - ty) +
                           (at(ix, iy + 1) * (1 - tx) + at(ix + 1, iy + 1) * tx) * ty;
          c.bgrx[(size_t(y) * size_t(c.width) + size_t(x)) * 4 + size_t(ch)] = uint8_t(v + 0.5);
        }
      }
    return c;
  }

  Canvas base;
  std::vector<Canvas> zooms;
  std::vector<uint8_t> disc;  // the alpha disc, 2 * width wide, centred at column `width`
};

// Luma PSNR of a received BGRX/BGRA picture against the sent one, BT.709 weights.
inline double lumaPsnr(const uint8_t* sent, const uint8_t* received, int width, int height,
                       size_t strideBytes) {
  double sum = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint8_t* a = sent + size_t(y) * strideBytes + 4 * size_t(x);
      const uint8_t* b = received + size_t(y) * strideBytes + 4 * size_t(x);
      const double d = 0.0722 * (a[0] - b[0]) + 0.7152 * (a[1] - b[1]) + 0.2126 * (a[2] - b[2]);
      sum += d * d;
    }
  return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * width * height / sum);
}
