#include "FrameSync.h"

#include <algorithm>
#include <chrono>

#include "RecvInstance.h"
#include "WireProtocol.h"

namespace kestrel::ndi {

namespace {
constexpr int defaultRate = 48000;
constexpr int defaultChannels = 2;
// Frames taken from the receiver per capture at most: it queues few, so
// this only bounds a call's work.
constexpr int drainLimit = 64;
// A frame shown this long is copied (see the header): well inside the lease.
constexpr double heldSeconds = 1.0;
}  // namespace

FrameSync::FrameSync(RecvInstance& r) : receiver(r) { AudioResampler::prepare(); }

FrameSync::~FrameSync() {
  for (auto& [id, held] : frames)
    if (held.pixels.empty()) receiver.freeVideo(&held.record);
}

double FrameSync::steadySeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void FrameSync::drain() {
  if (!receiver.connected()) audio.reset();  // silence after a loss
  std::vector<NDIlib_audio_frame_v2_t> arrivedAudio;
  for (int i = 0; i < drainLimit; ++i) {
    NDIlib_video_frame_v2_t v;
    NDIlib_audio_frame_v2_t a;
    int64_t arrivedNs = 0;
    const NDIlib_frame_type_e type = receiver.capture(&v, &a, nullptr, 0, &arrivedNs);
    const double arrived = double(arrivedNs) * 1e-9;
    if (type == NDIlib_frame_type_video) {
      const uint64_t id = nextId++;
      Held& held = frames[id];
      held.record = v;
      held.arrived = arrived;
      byAddress[v.p_data] = id;
      const double period = v.frame_rate_N > 0 ? double(v.frame_rate_D) / v.frame_rate_N : 0;
      // Timestamps are 100 ns units; a sender that sets none is timed by arrival.
      const double source = v.timestamp != 0 ? double(v.timestamp) * 1e-7 : arrived;
      video.add(id, source, arrived, period);
      for (uint64_t gone : video.takeDiscarded()) {
        auto it = frames.find(gone);
        if (it != frames.end()) it->second.queued = false;
        settle(gone);
      }
    } else if (type == NDIlib_frame_type_audio) {
      arrivedAudio.push_back(a);
    } else {
      break;
    }
  }
  pushNewest(arrivedAudio);
}

void FrameSync::pushNewest(const std::vector<NDIlib_audio_frame_v2_t>& arrived) {
  // Only what AudioSync would hold is copied: the newest frames up to its
  // bound; older ones would be trimmed away at once.
  size_t first = arrived.size(), samples = 0;
  while (first > 0) {
    const NDIlib_audio_frame_v2_t& a = arrived[first - 1];
    if (samples >= AudioSync::heldSamplesLimit(a.no_channels)) break;
    samples += size_t(std::max(a.no_samples, 0));
    --first;
  }
  for (size_t i = 0; i < arrived.size(); ++i) {
    const NDIlib_audio_frame_v2_t& a = arrived[i];
    if (i >= first)
      audio.push(a.p_data, a.no_channels, a.no_samples, a.channel_stride_in_bytes / int(sizeof(float)),
                 a.sample_rate);
    receiver.freeAudio(&a);
  }
}

void FrameSync::settle(uint64_t id) {
  auto it = frames.find(id);
  if (it == frames.end() || it->second.queued || it->second.captures > 0) return;
  byAddress.erase(it->second.record.p_data);
  if (it->second.pixels.empty()) receiver.freeVideo(&it->second.record);
  frames.erase(it);
}

void FrameSync::keepOwnCopy(Held& held) {
  NDIlib_video_frame_v2_t& r = held.record;
  const size_t bytes = WireProtocol::pictureBytes(uint32_t(r.FourCC), r.xres, r.yres);
  if (bytes == 0 || !r.p_data) return;
  held.pixels.assign(r.p_data, r.p_data + bytes);
  if (r.p_metadata) held.metadata = r.p_metadata;
  const NDIlib_video_frame_v2_t original = r;
  r.p_data = held.pixels.data();
  r.p_metadata = original.p_metadata ? held.metadata.c_str() : nullptr;
  const auto at = byAddress.find(original.p_data);
  const uint64_t id = at->second;
  byAddress.erase(at);
  byAddress[r.p_data] = id;
  receiver.freeVideo(&original);
}

void FrameSync::captureVideo(NDIlib_video_frame_v2_t& out) {
  std::lock_guard<std::mutex> lock(mutex);
  drain();
  const uint64_t id = video.choose(steadySeconds());
  for (uint64_t gone : video.takeDiscarded()) {
    auto it = frames.find(gone);
    if (it != frames.end()) it->second.queued = false;
    if (gone != id) settle(gone);
  }
  auto it = frames.find(id);
  if (it == frames.end()) {
    out = NDIlib_video_frame_v2_t{};
    out.xres = out.yres = 0;
    out.p_data = nullptr;
    out.p_metadata = nullptr;
    return;
  }
  // Long shown and held by no capture: from now on a copy of our own.
  Held& held = it->second;
  if (held.pixels.empty() && held.captures == 0 && steadySeconds() - held.arrived > heldSeconds)
    keepOwnCopy(held);
  ++held.captures;
  out = held.record;
}

void FrameSync::freeVideo(const NDIlib_video_frame_v2_t& frame) {
  std::lock_guard<std::mutex> lock(mutex);
  auto at = byAddress.find(frame.p_data);
  if (at == byAddress.end()) return;
  auto it = frames.find(at->second);
  if (it == frames.end() || it->second.captures == 0) return;
  --it->second.captures;
  settle(at->second);
}

void FrameSync::captureAudio(NDIlib_audio_frame_v2_t& out, int rate, int channels, int samples) {
  std::lock_guard<std::mutex> lock(mutex);
  drain();
  if (rate <= 0) rate = audio.sourceRate() > 0 ? audio.sourceRate() : defaultRate;
  if (channels <= 0) channels = audio.sourceChannels() > 0 ? audio.sourceChannels() : defaultChannels;
  if (samples < 0) samples = 0;
  lastRate = rate;
  std::vector<float> data(size_t(channels) * size_t(samples) + 1);  // never empty: a distinct address
  audio.pull(data.data(), rate, channels, samples);
  out = NDIlib_audio_frame_v2_t{};
  out.sample_rate = rate;
  out.no_channels = channels;
  out.no_samples = samples;
  out.timecode = NDIlib_send_timecode_synthesize;
  out.p_data = data.data();
  out.channel_stride_in_bytes = samples * int(sizeof(float));
  out.p_metadata = nullptr;
  out.timestamp = 0;
  audioOut[out.p_data] = std::move(data);
}

void FrameSync::freeAudio(const NDIlib_audio_frame_v2_t& frame) {
  std::lock_guard<std::mutex> lock(mutex);
  audioOut.erase(frame.p_data);
}

int FrameSync::audioQueueDepth() {
  std::lock_guard<std::mutex> lock(mutex);
  drain();
  const int rate = lastRate > 0 ? lastRate : audio.sourceRate();
  return int(audio.queuedSeconds() * rate);
}

}  // namespace kestrel::ndi
