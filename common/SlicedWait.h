// SlicedWait: the deadline of a Python call's timeout and its wait in short
// slices, so that a pending signal (Ctrl-C) and close() are looked at at
// least once a slice, however long the timeout.
//
// Interpreter lock: make one and call run() with it held. run() keeps it
// between slices to handle pending signals; each slice gives it up itself,
// in a visible withoutInterpreterLock, around the part that waits.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>

class SlicedWait {
 public:
  using Clock = std::chrono::steady_clock;
  // The longest a wait goes without looking at pending signals and at close().
  static constexpr std::chrono::milliseconds sliceLength{50};

  // A number of seconds, 0 or more (infinity: no limit); false for NaN and
  // negatives.
  static bool validSeconds(double timeoutSeconds);
  // Ends `timeoutSeconds` from now; std::invalid_argument unless validSeconds.
  static SlicedWait within(double timeoutSeconds);
  static SlicedWait forever();

  bool passed() const;
  // The next slice's length: up to sliceLength, never past the deadline.
  uint32_t nextSliceMs() const;
  // The next slice's end: sliceLength from now, or the deadline if sooner.
  Clock::time_point nextSliceEnd() const;

  // Calls `slice(*this)` until it returns true (run() returns true) or the
  // deadline has passed after a slice (false). Between slices it runs the
  // pending signals' handlers; an exception of one propagates.
  template <typename Slice>
  bool run(Slice&& slice) const {
    for (;;) {
      if (slice(*this)) return true;
      if (passed()) return false;
      if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    }
  }

 private:
  explicit SlicedWait(Clock::time_point deadline) : deadline(deadline) {}
  Clock::time_point deadline;
};
