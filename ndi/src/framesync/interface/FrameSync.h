// The frame sync of one receiver: a pull model for a caller on its own clock.
// No thread of its own: every capture first takes what the receiver has
// queued, without waiting, then answers from what it holds. Video goes
// through VideoSync (the frame nearest the call's time, with hysteresis),
// audio through AudioSync (resampled to what the call asks for, its depth
// held near a target). A lost connection empties the audio at once, so
// the caller hears silence; video keeps its last frame.
//
// A video frame may be handed out to several captures (a repeat): it goes
// back to the receiver once VideoSync has passed it and every capture of it
// is freed. One shown for over a second (the source paused) is copied and
// given back at once: on the same-host path it lies in the sender's shared
// slot, and a receiver holding one past the sender's lease (2 s) is dropped.
// Audio frames are copied out and freed at once.
//
// Thread rule: thread-safe; no call waits for the network. The receiver must
// outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "AudioSync.h"
#include "NDIlib.h"
#include "VideoSync.h"

namespace kestrel::ndi {

class RecvInstance;

class FrameSync {
 public:
  explicit FrameSync(RecvInstance& receiver);
  // Gives every frame it holds back to the receiver.
  ~FrameSync();
  FrameSync(const FrameSync&) = delete;
  FrameSync& operator=(const FrameSync&) = delete;

  // Before the first frame: xres, yres 0 and p_data null.
  void captureVideo(NDIlib_video_frame_v2_t& out);
  void freeVideo(const NDIlib_video_frame_v2_t& frame);
  // 0 for rate or channels: the source's (48000 Hz, 2 channels before any audio).
  void captureAudio(NDIlib_audio_frame_v2_t& out, int rate, int channels, int samples);
  void freeAudio(const NDIlib_audio_frame_v2_t& frame);
  int audioQueueDepth();

 private:
  struct Held {
    NDIlib_video_frame_v2_t record;
    double arrived = 0;  // steady seconds
    int captures = 0;    // handed out and not yet freed
    bool queued = true;  // VideoSync may still choose it
    // Once copied: the record points here, and the receiver has its frame back.
    std::vector<uint8_t> pixels;
    std::string metadata;
  };
  void keepOwnCopy(Held& held);  // needs mutex
  void drain();                  // needs mutex
  // Into AudioSync, then back to the receiver. Needs mutex.
  void pushNewest(const std::vector<NDIlib_audio_frame_v2_t>& arrived);
  void settle(uint64_t id);  // needs mutex: back to the receiver when nobody holds it
  static double steadySeconds();

  RecvInstance& receiver;
  std::mutex mutex;
  VideoSync video;
  AudioSync audio;
  std::map<uint64_t, Held> frames;
  std::map<const void*, uint64_t> byAddress;  // each held frame's data
  uint64_t nextId = 1;
  int lastRate = 0;
  std::map<const float*, std::vector<float>> audioOut;  // handed out, until freed
};

}  // namespace kestrel::ndi
