// SendSource: a sender's send instance, with the gate that lets several
// operations use it at once (video, audio, metadata, the waits for tally and
// connections, the metadata thread) while its replacement (a new name, a new
// clocking) or its shutdown waits until none uses it, and the table of
// handlers for the metadata that receivers send.
//
// Ownership: held by shared_ptr, co-owned by the NDISender and by its metadata
// thread, so that a sender closed or destroyed inside a metadata handler
// leaves the thread a live object. It owns the send instance and one share
// of the library's use; shutdown() releases both, and so does the destructor.
// Whoever drops the last reference must hold the interpreter lock (the
// handlers are Python objects).
//
// Threads: every operation is thread-safe. Those that wait (a Use, replace,
// shutdown, pause) are called without the interpreter lock, and no holder
// of a Use waits for the interpreter lock unless its caller gave that lock
// up to take the Use. A replacement waits for the Uses in progress and holds
// new ones off until it is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "FrameTypes.h"
#include "HandlerTable.h"
#include "NDIlib.h"

class SendSource {
 public:
  explicit SendSource(std::shared_ptr<void> libraryUse);
  ~SendSource();
  SendSource(const SendSource&) = delete;
  SendSource& operator=(const SendSource&) = delete;

  // The send instance in use while the Use lives; instance() is null when
  // there is none (never created, the last creation failed, or shut down).
  // Constructing one may wait for a replacement in progress.
  class Use {
   public:
    explicit Use(SendSource& source);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    NDIlib_send_instance_t instance() const { return held; }

   private:
    SendSource& source;
    NDIlib_send_instance_t held;
  };

  // Destroys the send instance (when there is one) and creates one from
  // `settings`, once no Use is left. True when a new one was created. Does
  // nothing after shutdown().
  bool replace(const NDIlib_send_create_t& settings);
  // Destroys the send instance once no Use is left and gives the library's
  // share back; Uses made after it hold no instance. Idempotent.
  void shutdown();
  // Waits up to `timeoutMs`, or until shutdown().
  void pause(uint32_t timeoutMs);

  HandlerTable<MetadataHandler>& metadataHandlers() { return handlers; }
  // No metadata handler is called from now on. Any thread.
  void stopHandlers() { closing.store(true); }
  // The metadata thread's step: waits up to 50 ms for metadata a receiver
  // sent and calls the handlers with its text. Without the interpreter lock;
  // never throws.
  void receiveMetadata();

 private:
  // Waits for the Uses to end and holds new ones off; with gateMutex.
  void closeGate(std::unique_lock<std::mutex>& lock);
  void openGate();

  std::mutex gateMutex;
  std::condition_variable gateChanged;
  int users = 0;
  bool replacing = false;
  bool down = false;
  NDIlib_send_instance_t instance = nullptr;
  std::shared_ptr<void> libraryUse;

  HandlerTable<MetadataHandler> handlers;
  std::atomic<bool> closing{false};
};
