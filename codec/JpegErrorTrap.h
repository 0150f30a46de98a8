// libjpeg's error manager, made here rather than by jpeg_std_error(): that
// one prints to stderr, and Debian's libjpeg.a builds it without -fPIC, so it
// could not be linked into a shared library. An error (and, where asked, a
// warning: corrupt or truncated data) jumps back to the setjmp on `jump`;
// nothing is ever printed. Include jpeglib.h (after <cstdio>) first.
#pragma once

#include <csetjmp>
#include <cstring>

namespace kestrel::codec {

struct JpegErrorTrap {
  jpeg_error_mgr manager;
  std::jmp_buf jump;

  // Makes `manager` the error manager to give libjpeg.
  jpeg_error_mgr* install(bool warningsFatal) {
    std::memset(&manager, 0, sizeof manager);
    manager.error_exit = leave;
    manager.emit_message = warningsFatal ? leaveOnWarning : ignore;
    manager.output_message = [](j_common_ptr) {};
    manager.format_message = [](j_common_ptr, char* buffer) { buffer[0] = '\0'; };
    manager.reset_error_mgr = [](j_common_ptr info) {
      info->err->num_warnings = 0;
      info->err->msg_code = 0;
    };
    return &manager;
  }

 private:
  // Unwinds to the setjmp of the caller; no C++ object with a destructor lives between.
  [[noreturn]] static void leave(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrorTrap*>(info->err)->jump, 1);
  }
  static void leaveOnWarning(j_common_ptr info, int level) {
    if (level < 0) leave(info);
  }
  static void ignore(j_common_ptr, int) {}
};

}  // namespace kestrel::codec
