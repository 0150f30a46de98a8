// kestrel-transport-bench: the NDI library's video transport against raw TCP
// loopback and one memcpy of the same frame, measured in one run between the
// same processes.
//
// The program starts itself again as a sender process (and, for the fan-out
// measurements, as seven more receiver processes) and talks to them over a
// Unix socket pair, one text line per command. The sender sends 1920x1080
// "BGRA" frames unclocked, first over a plain TCP socket (the library's own
// SocketStream: one write a frame, read back exactly a frame at a time), then
// through NDIlib_send_*; this
// process receives both. Between processes of one host the library takes its
// same-host path (shared memory) unless KESTREL_NDI_TRANSPORT=tcp. Each frame
// carries its sequence number and the CLOCK_MONOTONIC time of its send call
// in its first 16 bytes, which gives the latency from the send call to the
// return of the capture. The run ends with the transport's goals, each met
// or missed. Everything stays on this host and every loop is bounded in time
// and count.
#include <NDIlib.h>
#include <arpa/inet.h>
#include <emmintrin.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "OwnedFd.h"
#include "SocketStream.h"

namespace {

using kestrel::ndi::OwnedFd;
using kestrel::ndi::SocketStream;

constexpr int frameWidth = 1920;
constexpr int frameHeight = 1080;
constexpr size_t frameBytes = size_t(frameWidth) * frameHeight * 4;  // 8294400
constexpr uint64_t endOfStream = ~uint64_t(0);
constexpr long maxFramesPerMeasurement = 200000;
constexpr int commandTimeoutMs = 60000;
constexpr int connectTimeoutMs = 10000;

int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void failSystem(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The streams are the library's own; a stream that stalls this long is broken.
constexpr int stallTimeoutMs = 10000;

// One line of text a command or a reply, over a stream socket.
class ControlChannel {
 public:
  explicit ControlChannel(OwnedFd fd) : stream(std::move(fd)) {}

  void send(const std::string& line) {
    std::string text = line + "\n";
    if (!stream.writeAll(text.data(), text.size(), stallTimeoutMs))
      throw std::runtime_error("cannot write to the control channel");
  }

  // Empty when nothing came within timeoutMs or the peer has gone.
  std::optional<std::string> receive(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    char c = 0;
    // Byte by byte: the lines are a few words, and nothing is read past one.
    while (stream.readExactBy(&c, 1, deadline)) {
      if (c == '\n') return line;
      line.push_back(c);
      if (line.size() > 65536) throw std::runtime_error("control line too long");
    }
    return std::nullopt;
  }

  // A reply that must come; throws naming the step when it does not.
  std::string expect(int timeoutMs, const std::string& step) {
    auto line = receive(timeoutMs);
    if (!line)
      throw std::runtime_error("no reply to " + step + " within " + std::to_string(timeoutMs) + " ms");
    if (line->rfind("error", 0) == 0) throw std::runtime_error(step + ": " + *line);
    return *line;
  }

 private:
  SocketStream stream;
};

struct Stamp {
  uint64_t sequence;
  int64_t sentNs;
};

void writeStamp(uint8_t* frame, uint64_t sequence) {
  Stamp stamp{sequence, monotonicNs()};
  std::memcpy(frame, &stamp, sizeof stamp);
}

Stamp readStamp(const uint8_t* frame) {
  Stamp stamp{};
  std::memcpy(&stamp, frame, sizeof stamp);
  return stamp;
}

void writeFrame(SocketStream& tcp, const uint8_t* frame) {
  if (!tcp.writeAll(frame, frameBytes, stallTimeoutMs))
    throw std::runtime_error("cannot write to the raw TCP socket");
}

struct LibraryUse {
  LibraryUse() {
    if (!NDIlib_initialize()) throw std::runtime_error("NDIlib_initialize failed");
  }
  ~LibraryUse() { NDIlib_destroy(); }
  LibraryUse(const LibraryUse&) = delete;
  LibraryUse& operator=(const LibraryUse&) = delete;
};

// ---------------------------------------------------------------- sender

// Sends for `seconds` (or up to the frame bound) at `fps` frames a second, 0
// for as fast as the sink takes them; returns frames sent and the time taken.
template <typename SendOne>
std::pair<long, int64_t> sendFor(double seconds, double fps, SendOne&& sendOne) {
  const int64_t start = monotonicNs();
  const int64_t stop = start + int64_t(seconds * 1e9);
  long sent = 0;
  while (sent < maxFramesPerMeasurement) {
    int64_t now = monotonicNs();
    if (now >= stop) break;
    if (fps > 0) {
      int64_t due = start + int64_t(double(sent) * 1e9 / fps);
      if (due > now) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
        continue;
      }
    }
    sendOne(uint64_t(sent));
    ++sent;
  }
  return {sent, monotonicNs() - start};
}

int runSender(int controlFd, int tcpPort, const std::string& name) {
  ControlChannel control{OwnedFd(controlFd)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(tcpPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SocketStream tcp = SocketStream::connect(address, connectTimeoutMs);

  LibraryUse library;
  NDIlib_send_create_t settings;
  settings.p_ndi_name = name.c_str();
  settings.clock_video = false;
  settings.clock_audio = false;
  NDIlib_send_instance_t sender = NDIlib_send_create(&settings);
  if (!sender) {
    control.send("error cannot publish " + name);
    return 1;
  }
  // The library may read the last frame's buffer until the next send, so
  // frames take turns in two buffers.
  std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(frameBytes, 0x80),
                                     std::vector<uint8_t>(frameBytes, 0x40)};
  NDIlib_video_frame_v2_t video;
  video.FourCC = NDIlib_FourCC_video_type_BGRA;
  video.frame_rate_N = 60;
  video.frame_rate_D = 1;
  video.picture_aspect_ratio = 16.0f / 9.0f;
  video.frame_format_type = NDIlib_frame_format_type_progressive;

  control.send("ready");
  int status = 0;
  while (auto line = control.receive(commandTimeoutMs)) {
    std::istringstream command(*line);
    std::string verb;
    double seconds = 0, fps = 0;
    int receivers = 0, width = frameWidth, height = frameHeight;
    command >> verb >> seconds >> fps >> receivers >> width >> height;
    if (verb == "quit") break;
    if (verb == "tcp") {
      auto [sent, ns] = sendFor(seconds, fps, [&](uint64_t sequence) {
        uint8_t* frame = buffers[0].data();
        writeStamp(frame, sequence);
        writeFrame(tcp, frame);
      });
      writeStamp(buffers[0].data(), endOfStream);
      writeFrame(tcp, buffers[0].data());
      control.send("done " + std::to_string(sent) + " " + std::to_string(ns));
    } else if (verb == "ndi") {
      const int64_t until = monotonicNs() + int64_t(connectTimeoutMs) * 1000000;
      int connected = 0;
      while ((connected = NDIlib_send_get_no_connections(sender, 100)) < receivers && monotonicNs() < until) {
      }
      if (connected < receivers) {
        control.send("error only " + std::to_string(connected) + " of " + std::to_string(receivers) +
                     " receivers connected");
        continue;
      }
      if (width <= 0 || height <= 0 || width > 16384 || height > 16384) {
        control.send("error bad size " + std::to_string(width) + "x" + std::to_string(height));
        continue;
      }
      for (auto& buffer : buffers) buffer.resize(size_t(width) * size_t(height) * 4, 0x60);
      video.xres = width;
      video.yres = height;
      video.line_stride_in_bytes = width * 4;
      std::vector<double> callMs;
      callMs.reserve(size_t(maxFramesPerMeasurement));
      auto [sent, ns] = sendFor(seconds, fps, [&](uint64_t sequence) {
        uint8_t* frame = buffers[sequence % 2].data();
        writeStamp(frame, sequence);
        video.p_data = frame;
        const int64_t before = monotonicNs();
        NDIlib_send_send_video_async_v2(sender, &video);
        callMs.push_back(double(monotonicNs() - before) / 1e6);
      });
      NDIlib_send_send_video_async_v2(sender, nullptr);
      std::sort(callMs.begin(), callMs.end());
      const double callMedian = callMs.empty() ? 0 : callMs[callMs.size() / 2];
      control.send("done " + std::to_string(sent) + " " + std::to_string(ns) + " " +
                   std::to_string(callMedian));
    } else {
      control.send("error unknown command " + verb);
      status = 1;
    }
  }
  NDIlib_send_destroy(sender);
  return status;
}

// ---------------------------------------------------------------- receiving

struct ReceiveFigures {
  long frames = 0;
  double framesPerSecond = 0;
  double medianLatencyMs = 0;
  double p99LatencyMs = 0;
  long skipped = 0;

  std::string encode() const {
    std::ostringstream out;
    out << frames << " " << framesPerSecond << " " << medianLatencyMs << " " << p99LatencyMs << " "
        << skipped;
    return out.str();
  }
  static ReceiveFigures decode(const std::string& text) {
    ReceiveFigures figures;
    std::istringstream in(text);
    in >> figures.frames >> figures.framesPerSecond >> figures.medianLatencyMs >> figures.p99LatencyMs >>
        figures.skipped;
    return figures;
  }
};

// Per-frame records of one measurement, kept in memory reserved up front.
class FrameLog {
 public:
  FrameLog() {
    receivedNs.reserve(maxFramesPerMeasurement);
    latencyNs.reserve(maxFramesPerMeasurement);
  }
  void clear() {
    receivedNs.clear();
    latencyNs.clear();
    skipped = 0;
    lastSequence.reset();
  }
  void add(const Stamp& stamp, int64_t nowNs) {
    if (receivedNs.size() >= size_t(maxFramesPerMeasurement)) return;
    if (lastSequence && stamp.sequence > *lastSequence + 1)
      skipped += long(stamp.sequence - *lastSequence - 1);
    lastSequence = stamp.sequence;
    receivedNs.push_back(nowNs);
    latencyNs.push_back(nowNs - stamp.sentNs);
  }
  ReceiveFigures figures() {
    ReceiveFigures f;
    f.frames = long(receivedNs.size());
    f.skipped = skipped;
    if (receivedNs.size() >= 2)
      f.framesPerSecond =
          double(receivedNs.size() - 1) * 1e9 / double(receivedNs.back() - receivedNs.front());
    if (!latencyNs.empty()) {
      std::sort(latencyNs.begin(), latencyNs.end());
      f.medianLatencyMs = double(latencyNs[latencyNs.size() / 2]) / 1e6;
      f.p99LatencyMs = double(latencyNs[std::min(latencyNs.size() - 1, latencyNs.size() * 99 / 100)]) / 1e6;
    }
    return f;
  }

 private:
  std::vector<int64_t> receivedNs;
  std::vector<int64_t> latencyNs;
  long skipped = 0;
  std::optional<uint64_t> lastSequence;
};

// Receives the named source on its own thread for as long as it lives and
// logs the frames between begin() and end(). The constructor blocks until the
// source is listed (bounded) and throws when it is not.
class NdiMeter {
 public:
  explicit NdiMeter(const std::string& senderName) {
    NDIlib_find_create_t findSettings;
    finder = NDIlib_find_create_v2(&findSettings);
    if (!finder) throw std::runtime_error("NDIlib_find_create_v2 failed");
    const std::string suffix = " (" + senderName + ")";
    const NDIlib_source_t* source = nullptr;
    const int64_t until = monotonicNs() + int64_t(connectTimeoutMs) * 1000000;
    while (!source && monotonicNs() < until) {
      NDIlib_find_wait_for_sources(finder, 200);
      uint32_t count = 0;
      const NDIlib_source_t* sources = NDIlib_find_get_current_sources(finder, &count);
      for (uint32_t n = 0; sources && n < count && !source; ++n) {
        std::string listed = sources[n].p_ndi_name ? sources[n].p_ndi_name : "";
        if (listed.size() >= suffix.size() &&
            listed.compare(listed.size() - suffix.size(), suffix.size(), suffix) == 0)
          source = &sources[n];
      }
    }
    if (!source) {
      NDIlib_find_destroy(finder);
      throw std::runtime_error("source " + senderName + " not listed within " +
                               std::to_string(connectTimeoutMs) + " ms");
    }
    NDIlib_recv_create_v3_t recvSettings;
    recvSettings.source_to_connect_to = *source;
    recvSettings.color_format = NDIlib_recv_color_format_BGRX_BGRA;
    recvSettings.bandwidth = NDIlib_recv_bandwidth_highest;
    recvSettings.p_ndi_recv_name = "kestrel transport bench";
    receiver = NDIlib_recv_create_v3(&recvSettings);
    if (!receiver) {
      NDIlib_find_destroy(finder);
      throw std::runtime_error("NDIlib_recv_create_v3 failed");
    }
    thread = std::thread([this] { captureLoop(); });
  }
  ~NdiMeter() {
    running = false;
    thread.join();
    NDIlib_recv_destroy(receiver);
    NDIlib_find_destroy(finder);
  }
  NdiMeter(const NdiMeter&) = delete;
  NdiMeter& operator=(const NdiMeter&) = delete;

  void begin() {
    std::lock_guard<std::mutex> lock(logMutex);
    log.clear();
    recording = true;
  }
  ReceiveFigures end() {
    std::lock_guard<std::mutex> lock(logMutex);
    recording = false;
    return log.figures();
  }

 private:
  void captureLoop() {
    while (running) {
      NDIlib_video_frame_v2_t video;
      NDIlib_audio_frame_v2_t audio;
      NDIlib_metadata_frame_t metadata;
      switch (NDIlib_recv_capture_v2(receiver, &video, &audio, &metadata, 100)) {
        case NDIlib_frame_type_video: {
          const int64_t now = monotonicNs();
          if (video.p_data && video.yres > 0 && video.line_stride_in_bytes >= int(sizeof(Stamp))) {
            Stamp stamp = readStamp(video.p_data);
            std::lock_guard<std::mutex> lock(logMutex);
            if (recording) log.add(stamp, now);
          }
          NDIlib_recv_free_video_v2(receiver, &video);
          break;
        }
        case NDIlib_frame_type_audio:
          NDIlib_recv_free_audio_v2(receiver, &audio);
          break;
        case NDIlib_frame_type_metadata:
          NDIlib_recv_free_metadata(receiver, &metadata);
          break;
        default:
          break;
      }
    }
  }

  NDIlib_find_instance_t finder = nullptr;
  NDIlib_recv_instance_t receiver = nullptr;
  std::atomic<bool> running{true};
  std::mutex logMutex;
  FrameLog log;
  bool recording = false;
  std::thread thread;
};

int runReceiver(int controlFd, const std::string& name) {
  ControlChannel control{OwnedFd(controlFd)};
  LibraryUse library;
  NdiMeter meter(name);
  control.send("ready");
  while (auto line = control.receive(commandTimeoutMs)) {
    if (*line == "begin") {
      meter.begin();
      control.send("recording");
    } else if (*line == "end") {
      control.send("figures " + meter.end().encode());
    } else if (*line == "quit") {
      break;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- orchestration

class Child {
 public:
  // Starts this program again with `args`, handing it the other end of a
  // fresh control channel as the descriptor number in args[placeholder].
  Child(std::vector<std::string> args, size_t placeholder) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      failSystem("cannot create a control channel");
    OwnedFd mine(ends[0]), theirs(ends[1]);
    args[placeholder] = std::to_string(theirs.get());
    pid = ::fork();
    if (pid < 0) failSystem("cannot fork a child process");
    if (pid == 0) {
      ::fcntl(theirs.get(), F_SETFD, 0);  // the one descriptor the child keeps across exec
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv("/proc/self/exe", argv.data());
      _exit(127);
    }
    control.emplace(std::move(mine));
  }
  ~Child() {
    control.reset();  // closing the channel ends the child's command loop
    int status = 0;
    for (int waited = 0; waited < 100; ++waited) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ControlChannel& channel() { return *control; }
  bool ready = false;  // said it is ready

 private:
  pid_t pid = -1;
  std::optional<ControlChannel> control;
};

struct SendFigures {
  long frames = 0;
  double framesPerSecond = 0;
  double callMedianMs = 0;  // of the send call (the library's)
};

SendFigures parseDone(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  long frames = 0;
  int64_t ns = 0;
  double callMs = 0;
  in >> word >> frames >> ns >> callMs;
  if (word != "done" || ns <= 0) throw std::runtime_error("unexpected reply: " + line);
  return {frames, double(frames) * 1e9 / double(ns), callMs};
}

struct Options {
  double seconds = 3;
  int rounds = 3;
};

std::string program;

ReceiveFigures measureRawTcp(ControlChannel& sender, SocketStream& tcp, double fps, const Options& options) {
  std::vector<uint8_t> frame(frameBytes);
  sender.send("tcp " + std::to_string(options.seconds) + " " + std::to_string(fps));
  FrameLog log;
  for (;;) {
    if (!tcp.readExact(frame.data(), frameBytes, stallTimeoutMs))
      throw std::runtime_error("the raw TCP sender went away");
    const int64_t now = monotonicNs();
    Stamp stamp = readStamp(frame.data());
    if (stamp.sequence == endOfStream) break;
    log.add(stamp, now);
  }
  sender.expect(10000, "the raw TCP measurement");
  return log.figures();
}

struct NdiRun {
  SendFigures sent;
  std::vector<ReceiveFigures> received;  // this process first
};

NdiRun measureNdi(ControlChannel& sender, NdiMeter& meter, std::vector<Child*> extraReceivers, double fps,
                  const Options& options, int width = frameWidth, int height = frameHeight) {
  for (Child* child : extraReceivers) child->channel().send("begin");
  for (Child* child : extraReceivers) child->channel().expect(5000, "begin");
  meter.begin();
  const int receivers = 1 + int(extraReceivers.size());
  std::ostringstream command;
  command << "ndi " << options.seconds << " " << fps << " " << receivers << " " << width << " " << height;
  sender.send(command.str());
  NdiRun run;
  run.sent = parseDone(sender.expect(int(options.seconds * 1000) + connectTimeoutMs + 5000, command.str()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // frames still on their way
  run.received.push_back(meter.end());
  for (Child* child : extraReceivers) child->channel().send("end");
  for (Child* child : extraReceivers) {
    std::string line = child->channel().expect(5000, "end");
    run.received.push_back(ReceiveFigures::decode(line.substr(line.find(' ') + 1)));
  }
  return run;
}

// Median milliseconds of one frame's non-temporal copy split over four
// threads that spin between copies (no wake-up in the figure): the send
// call's reference.
double streamedCopyOverFourThreadsMs(double seconds) {
  constexpr int threads = 4;
  std::vector<uint8_t> from(frameBytes, 0x11), to(frameBytes, 0x22);
  std::atomic<long> round{0};
  std::atomic<int> finished{0};
  std::atomic<bool> stop{false};
  auto share = [&](int index) {
    const size_t begin = frameBytes / threads * size_t(index) / 64 * 64;
    const size_t end = index + 1 == threads ? frameBytes : frameBytes / threads * size_t(index + 1) / 64 * 64;
    for (size_t i = begin; i + 16 <= end; i += 16)
      _mm_stream_si128(reinterpret_cast<__m128i*>(to.data() + i),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(from.data() + i)));
    _mm_sfence();
  };
  std::vector<std::thread> helpers;
  for (int t = 1; t < threads; ++t)
    helpers.emplace_back([&, t] {
      for (long seen = 0; !stop.load(std::memory_order_relaxed);) {
        if (round.load(std::memory_order_acquire) == seen) continue;
        ++seen;
        share(t);
        finished.fetch_add(1, std::memory_order_acq_rel);
      }
    });
  std::vector<double> ms;
  const int64_t until = monotonicNs() + int64_t(seconds * 1e9);
  while (monotonicNs() < until && ms.size() < 100000) {
    const int64_t start = monotonicNs();
    finished.store(0, std::memory_order_relaxed);
    round.fetch_add(1, std::memory_order_release);
    share(0);
    while (finished.load(std::memory_order_acquire) < threads - 1) {
    }
    ms.push_back(double(monotonicNs() - start) / 1e6);
  }
  stop = true;
  for (std::thread& helper : helpers) helper.join();
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Frames per second that one thread copies with memcpy, frame after frame
// between two buffers of a frame each, for `seconds`.
double memcpyFramesPerSecond(double seconds) {
  std::vector<uint8_t> from(frameBytes, 0x11), to(frameBytes, 0x22);
  const int64_t start = monotonicNs();
  const int64_t stop = start + int64_t(seconds * 1e9);
  long copies = 0;
  while (monotonicNs() < stop && copies < maxFramesPerMeasurement) {
    from[0] = uint8_t(copies);
    std::memcpy(to.data(), from.data(), frameBytes);
    ++copies;
  }
  if (to[0] != uint8_t(copies - 1)) throw std::runtime_error("memcpy reference went wrong");
  return double(copies) * 1e9 / double(monotonicNs() - start);
}

double gigabytesPerSecond(double framesPerSecond, size_t bytes) {
  return framesPerSecond * double(bytes) / 1e9;
}

void printRow(const std::string& what, const ReceiveFigures& figures, const std::string& note,
              size_t bytes = frameBytes) {
  std::printf("%-52s %9.1f %7.2f %9.3f %9.3f  %s\n", what.c_str(), figures.framesPerSecond,
              gigabytesPerSecond(figures.framesPerSecond, bytes), figures.medianLatencyMs,
              figures.p99LatencyMs, note.c_str());
}

std::string sendNote(const NdiRun& run) {
  char text[160];
  long skipped = 0;
  for (auto& r : run.received) skipped += r.skipped;
  std::snprintf(text, sizeof text, "sender %.1f frames/s, %ld frames; %ld skipped by receivers",
                run.sent.framesPerSecond, run.sent.frames, skipped);
  return text;
}

ReceiveFigures slowest(const NdiRun& run) {
  ReceiveFigures worst = run.received.front();
  for (auto& r : run.received) {
    if (r.framesPerSecond < worst.framesPerSecond) worst.framesPerSecond = r.framesPerSecond;
    worst.medianLatencyMs = std::max(worst.medianLatencyMs, r.medianLatencyMs);
    worst.p99LatencyMs = std::max(worst.p99LatencyMs, r.p99LatencyMs);
  }
  return worst;
}

int orchestrate(const Options& options) {
  // The raw TCP path: a listener on loopback that the sender connects to.
  OwnedFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) failSystem("cannot create the raw TCP listener");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    failSystem("cannot listen on 127.0.0.1 for the raw TCP measurement");
  const std::string name = "kestrel transport bench " + std::to_string(::getpid());

  Child sender({program, "--child-sender", "", std::to_string(ntohs(address.sin_port)), name}, 2);
  pollfd p{listener.get(), POLLIN, 0};
  if (::poll(&p, 1, connectTimeoutMs) != 1)
    throw std::runtime_error("the sender did not connect its TCP socket");
  OwnedFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (accepted.get() < 0) failSystem("cannot accept the raw TCP connection");
  SocketStream tcp(std::move(accepted));
  sender.channel().expect(connectTimeoutMs, "starting the sender");

  LibraryUse library;
  NdiMeter meter(name);

  std::printf("1920x1080 BGRA, %zu bytes a frame, %.1f s a measurement, on this host\n", frameBytes,
              options.seconds);
  std::printf("%-52s %9s %7s %9s %9s\n", "measurement", "frames/s", "GB/s", "median ms", "p99 ms");
  ReceiveFigures copying;
  copying.framesPerSecond = memcpyFramesPerSecond(options.seconds);
  printRow("one memcpy of the frame, one thread", copying, "the machine's copy rate");
  const double streamedMs = streamedCopyOverFourThreadsMs(std::min(options.seconds, 1.0));
  std::printf("%-52s %9.1f %7.2f %9.3f %9s  %s\n", "a non-temporal copy of the frame over 4 threads",
              1000 / streamedMs, gigabytesPerSecond(1000 / streamedMs, frameBytes), streamedMs, "-",
              "the send call's reference");
  std::vector<double> ratios, singleRates;
  for (int round = 1; round <= options.rounds; ++round) {
    ReceiveFigures tcpFigures = measureRawTcp(sender.channel(), tcp, 0, options);
    printRow("raw TCP, round " + std::to_string(round), tcpFigures, "one write a frame, read back exactly");
    NdiRun unclockedOne = measureNdi(sender.channel(), meter, {}, 0, options);
    printRow("NDI unclocked, 1 receiver, round " + std::to_string(round), unclockedOne.received[0],
             sendNote(unclockedOne));
    singleRates.push_back(unclockedOne.received[0].framesPerSecond);
    if (tcpFigures.framesPerSecond > 0)
      ratios.push_back(unclockedOne.received[0].framesPerSecond / tcpFigures.framesPerSecond);
  }
  ReceiveFigures pacedTcp = measureRawTcp(sender.channel(), tcp, 60, options);
  printRow("raw TCP at 60 frames/s", pacedTcp, "the latency floor of one frame's bytes");
  NdiRun pacedOne = measureNdi(sender.channel(), meter, {}, 60, options);
  printRow("NDI at 60 frames/s, 1 receiver", pacedOne.received[0], sendNote(pacedOne));

  // More receivers, each a process of its own: three, then seven.
  std::vector<std::unique_ptr<Child>> others;
  auto receiversUpTo = [&](size_t count) {
    while (others.size() < count)
      others.push_back(
          std::make_unique<Child>(std::vector<std::string>{program, "--child-receiver", "", name}, 2));
    std::vector<Child*> extra;
    for (auto& child : others) {
      if (!child->ready) child->channel().expect(connectTimeoutMs + 5000, "starting a receiver");
      child->ready = true;
      extra.push_back(child.get());
    }
    return extra;
  };
  NdiRun uhd = measureNdi(sender.channel(), meter, receiversUpTo(3), 60, options, 3840, 2160);
  printRow("NDI 3840x2160 at 60 frames/s, 4 receivers (slowest)", slowest(uhd), sendNote(uhd),
           size_t(3840) * 2160 * 4);
  const std::vector<Child*> seven = receiversUpTo(7);
  NdiRun unclockedEight = measureNdi(sender.channel(), meter, seven, 0, options);
  printRow("NDI unclocked, 8 receivers (slowest)", slowest(unclockedEight), sendNote(unclockedEight));
  NdiRun pacedEight = measureNdi(sender.channel(), meter, seven, 60, options);
  printRow("NDI at 60 frames/s, 8 receivers (slowest)", slowest(pacedEight), sendNote(pacedEight));
  for (auto& child : others) child->channel().send("quit");
  sender.channel().send("quit");

  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  };
  const double ratio = median(ratios);
  const double single = median(singleRates);
  long uhdMissing = 0;
  for (const ReceiveFigures& r : uhd.received)
    uhdMissing += std::max(0L, uhd.sent.frames - r.frames) + r.skipped;
  const ReceiveFigures& paced = pacedOne.received[0];
  const double slowestEight = slowest(unclockedEight).framesPerSecond;

  std::printf("\ngoals, measured in this run:\n");
  auto goal = [](const char* what, bool met, const std::string& measured) {
    std::printf("  %-68s %-7s %s\n", what, met ? "met" : "MISSED", measured.c_str());
  };
  char text[160];
  std::snprintf(text, sizeof text, "%.2fx (median of %zu rounds)", ratio, ratios.size());
  goal("1 receiver unclocked: at least 3x raw TCP's frames/s", ratio >= 3, text);
  std::snprintf(text, sizeof text, "%.2f of memcpy's %.0f frames/s",
                copying.framesPerSecond > 0 ? single / copying.framesPerSecond : 0, copying.framesPerSecond);
  goal("1 receiver unclocked: at least half of one memcpy's rate", single >= copying.framesPerSecond / 2,
       text);
  std::snprintf(text, sizeof text, "median %.3f ms, p99 %.3f ms", paced.medianLatencyMs, paced.p99LatencyMs);
  goal("1 receiver at 60 frames/s: median send-to-capture at most 1 ms", paced.medianLatencyMs <= 1.0, text);
  goal("1 receiver at 60 frames/s: 99th percentile at most 3 ms", paced.p99LatencyMs <= 3.0, text);
  std::snprintf(text, sizeof text, "%.2f (%.1f of %.1f frames/s)", single > 0 ? slowestEight / single : 0,
                slowestEight, single);
  goal("8 receivers unclocked: the slowest at 90% of 1 receiver's frames/s", slowestEight >= 0.9 * single,
       text);
  std::snprintf(text, sizeof text, "%ld frames missing of %ld to each", uhdMissing, uhd.sent.frames);
  goal("3840x2160 at 60 frames/s to 4 receivers: no frame dropped", uhdMissing == 0 && uhd.sent.frames > 0,
       text);
  // The floor: one copy's time from send to capture, eight receivers as one.
  const ReceiveFigures pacedSlowestEight = slowest(pacedEight);
  for (const auto& [what, figures] :
       {std::pair<const char*, ReceiveFigures>{"1 receiver", paced},
        std::pair<const char*, ReceiveFigures>{"8 receivers (slowest)", pacedSlowestEight}}) {
    std::snprintf(text, sizeof text, "median %.3f ms, p99 %.3f ms", figures.medianLatencyMs,
                  figures.p99LatencyMs);
    goal((std::string(what) + " at 60 frames/s: median at most 0.6 ms, p99 at most 2.5 ms").c_str(),
         figures.medianLatencyMs <= 0.6 && figures.p99LatencyMs <= 2.5, text);
  }
  goal("8 receivers unclocked: the slowest at 95% of 1 receiver's frames/s", slowestEight >= 0.95 * single,
       std::to_string(single > 0 ? slowestEight / single : 0).substr(0, 4));
  std::snprintf(text, sizeof text, "%.3f ms against %.3f ms (%.2fx)", pacedOne.sent.callMedianMs, streamedMs,
                pacedOne.sent.callMedianMs / streamedMs);
  goal("the send call at most 1.2x a 4-thread non-temporal copy",
       pacedOne.sent.callMedianMs <= 1.2 * streamedMs, text);
  std::printf("ratio=%.2f\n", ratio);
  return 0;
}

constexpr char usage[] =
    "usage: kestrel-transport-bench [--seconds S] [--rounds R]\n"
    "Sends 1920x1080 BGRA frames from a child process to this one, over raw TCP and through\n"
    "the NDI library, beside one memcpy; then 3840x2160 to four receivers and 1920x1080 to\n"
    "eight. Prints a table, the goals met or missed, and ratio=NDI/raw TCP throughput.\n"
    "  --seconds S   length of each measurement (default 3)\n"
    "  --rounds R    raw TCP / NDI pairs measured in turn; the medians count (default 3)\n";

}  // namespace

int main(int argc, char** argv) {
  program = argv[0];
  std::signal(SIGPIPE, SIG_IGN);
  try {
    if (argc == 5 && std::strcmp(argv[1], "--child-sender") == 0)
      return runSender(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    if (argc == 4 && std::strcmp(argv[1], "--child-receiver") == 0)
      return runReceiver(std::atoi(argv[2]), argv[3]);
    Options options;
    for (int a = 1; a < argc; ++a) {
      std::string arg = argv[a];
      if (arg == "--help") {
        std::fputs(usage, stdout);
        return 0;
      }
      if (a + 1 < argc && arg == "--seconds") {
        options.seconds = std::atof(argv[++a]);
      } else if (a + 1 < argc && arg == "--rounds") {
        options.rounds = std::atoi(argv[++a]);
      } else {
        std::fputs(usage, stderr);
        return 2;
      }
    }
    if (!(options.seconds > 0 && options.seconds <= 60) || options.rounds < 1 || options.rounds > 10) {
      std::fputs("kestrel-transport-bench: --seconds must be in (0, 60] and --rounds in 1..10\n", stderr);
      return 2;
    }
    return orchestrate(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kestrel-transport-bench: %s\n", error.what());
    return 1;
  }
}
