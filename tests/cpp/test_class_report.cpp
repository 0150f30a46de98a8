// ClassReport: lines written by many threads at once each come out whole.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ClassReport.h"
#include "StderrCapture.h"

namespace {

TEST(ClassReport, linesOfManyThreadsNeverInterleave) {
  constexpr int threads = 8;
  constexpr int linesEach = 2000;
  StderrCapture capture;
  {
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
      writers.emplace_back([t] {
        // Long enough that a split write would show.
        const std::string text = "report-test " + std::string(200, char('a' + t));
        for (int i = 0; i < linesEach; ++i) {
          if (i % 2 == 0)
            classReport::bareLine(text);
          else
            classReport::line("NDIReceiver", text);
        }
      });
    for (std::thread& writer : writers) writer.join();
  }
  const std::vector<std::string> lines = capture.linesWith("report-test");
  ASSERT_EQ(lines.size(), size_t(threads) * linesEach);
  for (const std::string& line : lines) {
    const size_t at = line.find("report-test ");
    const std::string owner = line.substr(0, at);
    const std::string rest = line.substr(at + 12);
    EXPECT_TRUE(owner.empty() || owner == "NDIReceiver:: ") << line;
    ASSERT_FALSE(rest.empty()) << line;
    EXPECT_EQ(rest, std::string(200, rest[0]) + "\n") << line;
  }
}

}  // namespace
