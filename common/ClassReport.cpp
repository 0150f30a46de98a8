#include "ClassReport.h"

#include <cxxabi.h>

#include <exception>
#include <iostream>

namespace classReport {

void line(const char* owner, const std::string& text) { bareLine(std::string(owner) + ":: " + text); }

void bareLine(const std::string& text) { std::cerr << text << std::endl; }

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
