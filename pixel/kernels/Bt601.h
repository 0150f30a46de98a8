// ITU-R BT.601 from studio-range YUV (luma 16-235, chroma centred on 128) to
// full-range 8-bit RGB, in its common integer form: the one definition of the
// arithmetic. The scalar rows compute it as written here; the vector rows
// build their lane constants from the same coefficients.
//
// Everything here has internal linkage, so that a file compiled for a wider
// instruction set never supplies the instance the scalar rows call.
#pragma once

#include <cstdint>

namespace kestrel::pixel::bt601 {

static constexpr int32_t lumaBlack = 16;
static constexpr int32_t chromaZero = 128;
static constexpr int32_t lumaGain = 298;
static constexpr int32_t redFromV = 409;
static constexpr int32_t greenFromU = -100;
static constexpr int32_t greenFromV = -208;
static constexpr int32_t blueFromU = 516;
static constexpr int32_t rounding = 128;
static constexpr int shift = 8;

// The chroma sums of one 4:2:2 group, shared by its two pixels.
struct ChromaTerms {
  int32_t red;
  int32_t green;
  int32_t blue;
};

static constexpr ChromaTerms chromaTerms(int32_t u, int32_t v) {
  const int32_t d = u - chromaZero;
  const int32_t e = v - chromaZero;
  return {redFromV * e, greenFromU * d + greenFromV * e, blueFromU * d};
}

static constexpr uint8_t clip(int32_t value) {
  return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// One colour of one pixel. >> on a negative int32 is an arithmetic shift
// (floor) on every compiler this builds with; C++20 makes it the rule.
static constexpr uint8_t channel(int32_t y, int32_t chromaTerm) {
  return clip((lumaGain * (y - lumaBlack) + chromaTerm + rounding) >> shift);
}

// The form for 16-bit lanes. Each coefficient k is split as
// 256 * high(k) + low(k) with low(k) in -128..127; then, per colour,
//   (sum + rounding) >> 8 = linear + ((rest + restOffset) >> 8)
// where linear is the high parts times the unsigned bytes Y, U, V plus
// linearOffset, and rest is the low parts times the same bytes. Every part
// fits a signed byte (a pmaddubsw operand) and every sum fits int16, as
// checked below, so the lanes give the scalar result bit for bit.
static constexpr int32_t high(int32_t k) { return (k + 128) >> 8; }
static constexpr int32_t low(int32_t k) { return k - 256 * high(k); }

struct LaneTerms {
  int32_t lumaHigh, lumaLow;  // times Y
  int32_t uHigh, uLow;        // times U
  int32_t vHigh, vLow;        // times V
  int32_t linearOffset;       // folds in lumaBlack and chromaZero
  int32_t restOffset;         // the same, plus rounding
};

static constexpr LaneTerms laneTerms(int32_t fromU, int32_t fromV) {
  return {high(lumaGain),
          low(lumaGain),
          high(fromU),
          low(fromU),
          high(fromV),
          low(fromV),
          -(lumaBlack * high(lumaGain) + chromaZero * high(fromU) + chromaZero * high(fromV)),
          rounding - (lumaBlack * low(lumaGain) + chromaZero * low(fromU) + chromaZero * low(fromV))};
}

static constexpr LaneTerms redLanes = laneTerms(0, redFromV);
static constexpr LaneTerms greenLanes = laneTerms(greenFromU, greenFromV);
static constexpr LaneTerms blueLanes = laneTerms(blueFromU, 0);

static constexpr int32_t lowest(int32_t k) { return k < 0 ? 255 * k : 0; }
static constexpr int32_t highest(int32_t k) { return k > 0 ? 255 * k : 0; }
static constexpr bool fitsByte(int32_t k) { return k >= -128 && k <= 127; }
static constexpr bool fitsInt16(int32_t value) { return value >= -32768 && value <= 32767; }
static constexpr bool fitsLanes(const LaneTerms& t) {
  return fitsByte(t.lumaHigh) && fitsByte(t.lumaLow) && fitsByte(t.uHigh) && fitsByte(t.uLow) &&
         fitsByte(t.vHigh) && fitsByte(t.vLow) &&
         fitsInt16(lowest(t.lumaLow) + lowest(t.uLow) + lowest(t.vLow) + t.restOffset) &&
         fitsInt16(highest(t.lumaLow) + highest(t.uLow) + highest(t.vLow) + t.restOffset) &&
         fitsInt16(lowest(t.lumaLow) + lowest(t.vLow)) && fitsInt16(highest(t.lumaLow) + highest(t.vLow)) &&
         fitsInt16(lowest(t.lumaLow) + lowest(t.uLow)) && fitsInt16(highest(t.lumaLow) + highest(t.uLow));
}
static_assert(fitsLanes(redLanes) && fitsLanes(greenLanes) && fitsLanes(blueLanes));
// The x86 rows pair Y with one chroma byte per pmaddubsw: red with V, blue
// with U, green's linear part with V alone.
static_assert(redLanes.uHigh == 0 && redLanes.uLow == 0 && blueLanes.vHigh == 0 && blueLanes.vLow == 0 &&
              greenLanes.uHigh == 0);

// The worked examples of the conversion.
static_assert(channel(235, 0) == 255 && channel(16, 0) == 0 && channel(126, 0) == 128);
static_assert(channel(81, chromaTerms(90, 240).red) == 255 && channel(81, chromaTerms(90, 240).green) == 0 &&
              channel(81, chromaTerms(90, 240).blue) == 0);
static_assert(channel(235, chromaTerms(128, 255).green) == 152);

}  // namespace kestrel::pixel::bt601
