// ClassReport: the one writer of the lines the two classes put on standard
// error, each "<owner>:: <text>" with owner "NDIReceiver" or "NDISender"
// (and the sender's one bare line). Each line goes out whole and flushed.
//
// Threads: any thread, with or without the interpreter lock.
#pragma once

#include <string>

namespace classReport {

// "<owner>:: <text>"
void line(const char* owner, const std::string& text);
// The text as it is, with no owner ("allocation error").
void bareLine(const std::string& text);
// Only inside a catch block: the exception being handled, as
// "<owner>:: <step>: <what>", or "<owner>:: <step>" when it is not a
// std::exception. The interpreter's forced unwind of a thread at shutdown is
// rethrown, not reported.
void currentException(const char* owner, const char* step);

}  // namespace classReport
