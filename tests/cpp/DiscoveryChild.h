// A child process for the discovery tests, talked to by lines on its stdin
// and stdout. Destruction closes its input, gives it a moment to leave, then
// kills it: no test leaves a process behind.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ProgramCopies.h"

class DiscoveryChild {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // With `runAs` set, the child drops to that uid (and gid) before exec, and
  // runs a copy of a program given by path (ProgramCopies); the caller must
  // be root. With `stderrPath` set, the child's standard error
  // goes to that file (made anew).
  DiscoveryChild(const std::vector<std::string>& argv, const Env& env = {}, uid_t runAs = noUser,
                 const std::string& stderrPath = "") {
    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> command = argv;
    Env settings = env;
    if (runAs != noUser && command[0].find('/') != std::string::npos) {
      command[0] = ProgramCopies::shared().of(command[0]);
      if (command[0] != argv[0]) {
        const char* inherited = std::getenv("LD_LIBRARY_PATH");
        settings.emplace_back(
            "LD_LIBRARY_PATH",
            ProgramCopies::shared().folder() + (inherited != nullptr ? std::string(":") + inherited : ""));
      }
    }
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto& kv : settings) replaced = replaced || entry.rfind(kv.first + "=", 0) == 0;
      if (!replaced) environment.push_back(entry);
    }
    for (const auto& [key, value] : settings) environment.push_back(key + "=" + value);
    std::vector<char*> args, envp;
    for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const int err =
        stderrPath.empty() ? -1 : ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Said when exec fails: for another user, most often a folder above the
    // program (a checkout under /root) that the user cannot enter.
    const std::string cannotRun = "cannot run " + command[0] +
                                  (runAs == noUser ? std::string()
                                                   : " as uid " + std::to_string(runAs) +
                                                         ": can that user enter every folder above it?") +
                                  "\n";
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      if (runAs != noUser && (::setgroups(0, nullptr) != 0 || ::setgid(runAs) != 0 || ::setuid(runAs) != 0))
        ::_exit(126);
      ::execvpe(args[0], args.data(), envp.data());
      [[maybe_unused]] const ssize_t said = ::write(STDERR_FILENO, cannotRun.data(), cannotRun.size());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (err >= 0) ::close(err);
    toChild = in[1];
    fromChild = out[0];
  }

  ~DiscoveryChild() {
    closeInput();
    if (pid > 0 && !waitExit(2000)) {
      ::kill(pid, SIGKILL);
      waitExit(-1);
    }
    if (fromChild >= 0) ::close(fromChild);
  }

  static constexpr uid_t noUser = static_cast<uid_t>(-1);

  DiscoveryChild(const DiscoveryChild&) = delete;
  DiscoveryChild& operator=(const DiscoveryChild&) = delete;

  bool started() const { return pid > 0; }
  pid_t processId() const { return pid; }

  // The next line the child printed, without its newline; empty when none
  // came within `timeoutMs` or the child closed its output.
  std::string readLine(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t end = buffered.find('\n');
      if (end != std::string::npos) {
        std::string line = buffered.substr(0, end);
        buffered.erase(0, end + 1);
        return line;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fromChild, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      ssize_t n = ::read(fromChild, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffered.append(chunk, static_cast<size_t>(n));
    }
  }

  void writeLine(const std::string& line) {
    std::string data = line + "\n";
    if (toChild >= 0 && ::write(toChild, data.data(), data.size()) < 0) closeInput();
  }

  void closeInput() {
    if (toChild >= 0) ::close(toChild);
    toChild = -1;
  }

  void kill(int signal) {
    if (pid > 0) ::kill(pid, signal);
  }

  // True when the child ended within `timeoutMs` (-1: wait as long as it takes).
  bool waitExit(int timeoutMs, int* status = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int s = 0;
      pid_t r = ::waitpid(pid, &s, timeoutMs < 0 ? 0 : WNOHANG);
      if (r == pid) {
        pid = -1;
        if (status != nullptr) *status = s;
        return true;
      }
      if (r < 0) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ::usleep(10000);
    }
  }

 private:
  pid_t pid = -1;
  int toChild = -1;
  int fromChild = -1;
  std::string buffered;
};
