#include "ClassReport.h"

#include <cxxabi.h>

#include <cstdio>
#include <exception>

namespace classReport {

void line(const char* owner, const std::string& text) { bareLine(std::string(owner) + ":: " + text); }

// One write per line: stdio locks the stream for the call, so another
// thread's line never lands inside this one.
void bareLine(const std::string& text) {
  const std::string whole = text + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

void currentException(const char* owner, const char* step) {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter ends this thread at shutdown; let it
  } catch (const std::exception& error) {
    line(owner, std::string(step) + ": " + error.what());
  } catch (...) {
    line(owner, step);
  }
}

}  // namespace classReport
