// Standard error captured at its descriptor, so that lines the library and
// the classes write from any thread are seen: the fixture for tests that
// count what is said.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

// Standard error, the descriptor itself, into a file for the fixture's life.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved = ::dup(2);
    file = std::tmpfile();
    ::dup2(::fileno(file), 2);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file);
  }
  // The lines written so far that contain `part`.
  std::vector<std::string> linesWith(const std::string& part) {
    std::cerr.flush();
    std::fflush(stderr);
    std::vector<std::string> found;
    std::rewind(file);
    char line[1024];
    while (std::fgets(line, sizeof line, file) != nullptr)
      if (std::strstr(line, part.c_str()) != nullptr) found.emplace_back(line);
    std::fseek(file, 0, SEEK_END);
    return found;
  }

 private:
  void restore() {
    if (saved < 0) return;
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    saved = -1;
  }
  int saved = -1;
  FILE* file = nullptr;
};
