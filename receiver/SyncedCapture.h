// The frame-synced form of a receiver: a connection of its own to the
// receiver's source with the library's frame sync over it, made at the first
// synced capture, so that the receive thread's frames and the synced ones
// never compete for one queue. A caller on its own clock (a render loop, a
// sound card) gets the frame nearest its call and exactly the audio it asks
// for, at once, as arrays it owns.
//
// Threads: called from Python with the interpreter lock held; every library
// call and copy runs with it given up, and the mutex is only ever taken
// without it. A capture in progress keeps its connection alive through a
// retarget() or close() in another thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FrameReceiver.h"
#include "FrameTypes.h"
#include "NDIlib.h"

class SyncedCapture {
 public:
  SyncedCapture() = default;
  ~SyncedCapture();
  SyncedCapture(const SyncedCapture&) = delete;
  SyncedCapture& operator=(const SyncedCapture&) = delete;

  // The source the next capture connects to; a connection to another one
  // ends. `libraryUse` is held while a connection lives.
  void retarget(const std::string& name, const std::string& url, std::shared_ptr<void> libraryUse);
  // Ends the connection; later captures get nothing. Idempotent.
  void close();

  // A copy of the frame nearest now, rows x columns x 4, red first when
  // `order` says so and blue first otherwise; none before the first frame
  // or without a source.
  std::optional<FrameArray> video(ChannelOrder order);
  // float32, channels x samples: silence before the first audio, after a
  // loss and without a source.
  AudioArray audio(int sampleRate, int channels, int samples);

 private:
  struct Connection;
  // The connection for `order` (any order for audio), made when there is
  // none; null without a source. Without the interpreter lock.
  std::shared_ptr<Connection> connection(ChannelOrder order, bool anyOrder);
  static void drop(std::shared_ptr<Connection>& held);

  std::mutex mutex;
  std::string sourceName;
  std::string sourceUrl;
  std::shared_ptr<void> library;
  std::shared_ptr<Connection> current;
  bool closed = false;
};
