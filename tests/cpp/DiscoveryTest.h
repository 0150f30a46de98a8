// Shared fixture of the discovery tests: each test gets a registry of its own
// (so sources of other programs on this host never show), and the scope is
// this host unless a test says otherwise.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "NDIlib.h"

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrel-disc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    registry = root + "/registry";
    ::setenv("KESTREL_NDI_REGISTRY", registry.c_str(), 1);
    ::unsetenv("KESTREL_NDI_SCOPE");
  }

  void TearDown() override {
    std::string command = "rm -rf '" + root + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  static std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
      s.push_back(digits[c >> 4]);
      s.push_back(digits[c & 15]);
    }
    return s;
  }

  static std::vector<std::string> listedNames(NDIlib_find_instance_t finder) {
    uint32_t count = 0;
    const NDIlib_source_t* sources = NDIlib_find_get_current_sources(finder, &count);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) names.push_back(sources[i].p_ndi_name);
    return names;
  }

  // Milliseconds until `done` holds for the listed names, or -1 when it did
  // not within `timeoutMs`.
  static long waitForList(NDIlib_find_instance_t finder,
                          const std::function<bool(const std::vector<std::string>&)>& done, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (done(listedNames(finder)))
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
      if (Clock::now() >= deadline) return -1;
      NDIlib_find_wait_for_sources(finder, 50);
    }
  }

  static bool contains(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& n : names)
      if (n == name) return true;
    return false;
  }

  std::string root;
  std::string registry;
};
