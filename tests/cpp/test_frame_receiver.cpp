// FrameReceiver's capture step against the library's test double, in an
// embedded interpreter: the table of delivered FourCCs (each to its own
// kernel, every other one handed back unread), the exchange of the two frame
// arrays, and a connection handed over between two steps. The test's thread
// stands in for the receive thread: it runs each step with the interpreter
// lock given up, as that thread does.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FrameReceiver.h"
#include "NDIlib.h"
#include "ndidouble.h"

namespace py = pybind11;

namespace {

// Started for the tests that run (not for listing them) and never finalised:
// NumPy cannot be unloaded, and a live interpreter keeps its memory reachable
// for the leak checker.
class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    py::initialize_interpreter();
    py::module_::import("numpy");
  }
};

constexpr uint32_t fourCC(const char (&text)[5]) {
  return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
         uint32_t(uint8_t(text[3])) << 24;
}

std::vector<uint8_t> randomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(generator());
  return bytes;
}

void queueVideo(uint32_t code, int width, int height, int strideBytes, const std::vector<uint8_t>& bytes) {
  NDIlib_video_frame_v2_t record;
  record.xres = width;
  record.yres = height;
  record.FourCC = static_cast<NDIlib_FourCC_video_type_e>(code);
  record.line_stride_in_bytes = strideBytes;
  ndidouble_queue_video(&record, bytes.data(), bytes.size());
}

std::vector<const ndidouble_call_t*> callsOf(const char* op) {
  std::vector<const ndidouble_call_t*> found;
  for (int64_t i = 0; i < ndidouble_call_count(); ++i) {
    const ndidouble_call_t* call = ndidouble_call(i);
    if (std::strcmp(call->op, op) == 0) found.push_back(call);
  }
  return found;
}

NDIlib_recv_instance_t makeConnection() {
  NDIlib_recv_create_v3_t settings;
  settings.source_to_connect_to.p_ndi_name = "S";
  return NDIlib_recv_create_v3(&settings);
}

uint64_t handleOf(NDIlib_recv_instance_t connection) { return reinterpret_cast<uintptr_t>(connection); }

std::vector<uint8_t> bytesOf(const FrameArray& array) {
  return std::vector<uint8_t>(array.data(), array.data() + array.nbytes());
}

std::vector<py::ssize_t> shapeOf(const FrameArray& array) {
  return std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim());
}

// The bytes each delivered FourCC must give, written out independently of
// the kernels: rows `strideBytes` apart in, packed pixels out.
uint8_t clamp(int value) { return static_cast<uint8_t>(std::min(255, std::max(0, value))); }

std::vector<uint8_t> expectedPixels(uint32_t code, int width, int height, int strideBytes,
                                    const std::vector<uint8_t>& src) {
  std::vector<uint8_t> out;
  for (int i = 0; i < height; ++i) {
    const uint8_t* row = src.data() + size_t(i) * size_t(strideBytes);
    if (code == fourCC("UYVY")) {
      for (int j = 0; j < width; j += 2) {
        const uint8_t* group = row + 2 * j;
        const int d = group[0] - 128, e = group[2] - 128;
        for (int y : {group[1], group[3]}) {
          const int c = y - 16;
          out.push_back(clamp((298 * c + 409 * e + 128) >> 8));
          out.push_back(clamp((298 * c - 100 * d - 208 * e + 128) >> 8));
          out.push_back(clamp((298 * c + 516 * d + 128) >> 8));
        }
      }
    } else {
      const int channels = code == fourCC("BGRA") ? 4 : 3;
      for (int j = 0; j < width; ++j) out.insert(out.end(), row + 4 * j, row + 4 * j + channels);
    }
  }
  return out;
}

class FrameReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ndidouble_reset();
    ndidouble_set_capture_wait(1);
    frames = std::make_shared<FrameReceiver>();
    ASSERT_TRUE(frames->libraryUp());
    frames->makeFrames(FrameReceiver::initialRows, FrameReceiver::initialColumns,
                       FrameReceiver::initialChannels);
    frames->handlers().add("count", [this](FrameArray front) {
      ++handlerCalls;
      handlerSaw = front.ptr();
    });
    first = makeConnection();
    frames->useConnection(first);
  }

  void TearDown() override {
    frames.reset();
    EXPECT_EQ(ndidouble_outstanding_frames(), 0) << "every frame went back";
    EXPECT_EQ(callsOf("recv_destroy").size(), callsOf("recv_create_v3").size())
        << "every connection is destroyed once";
    EXPECT_EQ(ndidouble_initialisations(), 0);
  }

  // One capture step, as the receive thread runs it.
  void step() {
    py::gil_scoped_release asTheReceiveThread;
    frames->receive();
  }

  std::shared_ptr<FrameReceiver> frames;
  NDIlib_recv_instance_t first = nullptr;
  int handlerCalls = 0;
  PyObject* handlerSaw = nullptr;
};

struct DeliveredCase {
  const char* name;
  uint32_t code;
  int width, height;
  int padBytes;  // beyond the packed row; -1: the record says 0 (packed)
  py::ssize_t channels;
};

const DeliveredCase deliveredCases[] = {
    {"BGRA packed", fourCC("BGRA"), 5, 3, 0, 4},      {"BGRA padded", fourCC("BGRA"), 17, 4, 12, 4},
    {"BGRA stride 0", fourCC("BGRA"), 3, 2, -1, 4},   {"BGRX packed", fourCC("BGRX"), 7, 2, 0, 3},
    {"BGRX padded", fourCC("BGRX"), 33, 3, 4, 3},     {"UYVY packed", fourCC("UYVY"), 4, 2, 0, 3},
    {"UYVY padded", fourCC("UYVY"), 34, 3, 6, 3},     {"UYVY stride 0", fourCC("UYVY"), 6, 2, -1, 3},
    {"UYVY 1080p", fourCC("UYVY"), 1920, 1080, 0, 3},
};

TEST_F(FrameReceiverTest, EachDeliveredFourCCHasItsChannelsAndItsKernel) {
  uint32_t seed = 1;
  for (const DeliveredCase& c : deliveredCases) {
    const int packed = c.width * (c.code == fourCC("UYVY") ? 2 : 4);
    const int stride = c.padBytes < 0 ? packed : packed + c.padBytes;
    const std::vector<uint8_t> src = randomBytes(size_t(stride) * size_t(c.height), seed++);
    queueVideo(c.code, c.width, c.height, c.padBytes < 0 ? 0 : stride, src);
    const int before = handlerCalls;
    step();
    const FrameArray front = frames->currentFrame();
    EXPECT_EQ(handlerCalls, before + 1) << c.name;
    EXPECT_EQ(shapeOf(front), (std::vector<py::ssize_t>{c.height, c.width, c.channels})) << c.name;
    EXPECT_TRUE(bytesOf(front) == expectedPixels(c.code, c.width, c.height, stride, src)) << c.name;
  }
}

TEST_F(FrameReceiverTest, EveryOtherFourCCIsHandedBackUnread) {
  const uint32_t others[] = {fourCC("RGBA"), fourCC("RGBX"), fourCC("UYVA"), fourCC("NV12"),
                             fourCC("I420"), fourCC("P216"), fourCC("bgra"), 0};
  const FrameArray initial = frames->currentFrame();
  const std::vector<uint8_t> initialBytes = bytesOf(initial);
  for (uint32_t code : others) {
    queueVideo(code, 4, 2, 16, randomBytes(32, code));
    step();
    EXPECT_EQ(frames->currentFrame().ptr(), initial.ptr()) << std::hex << code;
  }
  EXPECT_EQ(handlerCalls, 0);
  EXPECT_TRUE(bytesOf(initial) == initialBytes);
  const auto freed = callsOf("recv_free_video_v2");
  ASSERT_EQ(freed.size(), std::size(others));
  for (const ndidouble_call_t* call : freed) EXPECT_EQ(call->values[0], 1) << "freed what was delivered";

  // The step goes on with the next delivered frame.
  queueVideo(fourCC("BGRA"), 1, 1, 4, {1, 2, 3, 4});
  step();
  EXPECT_EQ(bytesOf(frames->currentFrame()), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(FrameReceiverTest, TheTwoArraysAlternateAndKeepTheirObjects) {
  const PyObject* initialFront = frames->currentFrame().ptr();
  std::vector<const PyObject*> fronts;
  for (uint8_t value = 1; value <= 4; ++value) {
    queueVideo(fourCC("BGRA"), 3, 2, 12, std::vector<uint8_t>(24, value));
    step();
    fronts.push_back(frames->currentFrame().ptr());
    EXPECT_EQ(handlerSaw, fronts.back()) << "the handler got the new front array";
  }
  EXPECT_NE(fronts[0], initialFront) << "the back array came to the front";
  EXPECT_EQ(fronts[1], initialFront) << "the first front array came back, resized in place";
  EXPECT_EQ(fronts[2], fronts[0]);
  EXPECT_EQ(fronts[3], fronts[1]);
  EXPECT_EQ(bytesOf(frames->currentFrame()), std::vector<uint8_t>(24, 4));
}

TEST_F(FrameReceiverTest, AConnectionIsHandedOverBetweenTwoSteps) {
  queueVideo(fourCC("BGRX"), 2, 1, 8, std::vector<uint8_t>(8, 1));
  step();
  const NDIlib_recv_instance_t second = makeConnection();
  frames->useConnection(second);
  EXPECT_TRUE(callsOf("recv_destroy").empty()) << "the first goes only when the step takes the second";
  queueVideo(fourCC("BGRX"), 2, 1, 8, std::vector<uint8_t>(8, 2));
  step();

  const auto destroyed = callsOf("recv_destroy");
  const auto captures = callsOf("recv_capture_v2");
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(destroyed[0]->instance, handleOf(first));
  ASSERT_EQ(captures.size(), 2u);
  EXPECT_EQ(captures[0]->instance, handleOf(first));
  EXPECT_EQ(captures[1]->instance, handleOf(second));
  EXPECT_LT(destroyed[0]->sequence, captures[1]->sequence);
  for (const ndidouble_call_t* freed : callsOf("recv_free_video_v2")) {
    EXPECT_EQ(freed->values[0], 1) << "each frame went back on the connection that delivered it";
  }
  EXPECT_EQ(bytesOf(frames->currentFrame()), std::vector<uint8_t>(6, 2));

  // One given before the step took the one before it is destroyed at once.
  const NDIlib_recv_instance_t third = makeConnection();
  const NDIlib_recv_instance_t fourth = makeConnection();
  frames->useConnection(third);
  frames->useConnection(fourth);
  ASSERT_EQ(callsOf("recv_destroy").size(), 2u);
  EXPECT_EQ(callsOf("recv_destroy")[1]->instance, handleOf(third));
  step();
  EXPECT_EQ(callsOf("recv_capture_v2").back()->instance, handleOf(fourth));
  EXPECT_EQ(callsOf("recv_destroy").back()->instance, handleOf(second));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new Interpreter);
  return RUN_ALL_TESTS();
}
