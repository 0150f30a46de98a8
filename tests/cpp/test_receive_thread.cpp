// ReceiveThread: a step that throws ends its thread with one line, and the
// thread still lets go of what it owned.
#include <gtest/gtest.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "ReceiveThread.h"
#include "StderrCapture.h"
#include "TransportTesting.h"

namespace py = pybind11;

namespace {

TEST(ReceiveThread, AStepThatThrowsEndsTheThreadWithOneLine) {
  StderrCapture captured;
  auto owner = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = owner;
  std::atomic<int> steps{0};
  {
    // pybind11 sets its internals up on first use, which the module's import does before any thread.
    py::gil_scoped_release setUp;
  }
  {
    ReceiveThread thread;
    thread.start(
        "NDIReceiver", "receive thread",
        [&steps] {
          if (++steps == 3) throw std::runtime_error("injected failure");
        },
        owner);
    owner.reset();
    {
      // The thread takes the interpreter lock to drop its share.
      py::gil_scoped_release waiting;
      EXPECT_TRUE(waitUntil([&] { return watched.expired(); }, 10000));
    }
    EXPECT_EQ(steps.load(), 3) << "no step after the failure";
  }
  const std::vector<std::string> lines = captured.linesWith("receive thread");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "NDIReceiver:: receive thread stopped: injected failure\n");
}

}  // namespace
