// HandlerTable: the receiver's handlers by name, walked in byte order of the
// names after every video frame.
//
// Changes never disturb a walk in progress: the table is an immutable map
// swapped whole under a small mutex (copy on write), so a walk works on the
// snapshot it took and a change counts from the next frame on. The mutex is
// held only to copy or swap a pointer and to copy the map's entries, never
// while waiting for the interpreter lock, so a Python thread holding the lock
// and the receive thread cannot deadlock on it, and a handler may change the
// table from inside the walk.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "FailureThrottle.h"
#include "FrameTypes.h"

class HandlerTable {
 public:
  struct Entry {
    explicit Entry(const FrameHandler& handlerIn) : handler(handlerIn) {}
    const FrameHandler handler;
    // Set once the walk has reported that this entry holds no callable.
    std::atomic<bool> emptyReported{false};
    // The handler's failures; counted and reported by the walk only.
    FailureThrottle failures;
  };
  using Map = std::map<std::string, std::shared_ptr<Entry>>;

  HandlerTable();

  // Adds the handler under `name` unless the name is taken; a taken name keeps
  // its handler and the new one is dropped. Needs the interpreter lock (the
  // handler's callable is referenced). Never waits for the receive thread.
  void add(const std::string& name, const FrameHandler& handler);

  // Removes the entry of `name` if there is one. Needs the interpreter lock:
  // the last reference to the callable may go here.
  void remove(const std::string& name);

  // The table as it is now; entries stay alive while the snapshot is held.
  // Any thread, with or without the interpreter lock; does not block beyond a
  // pointer copy. Drop the last snapshot of a removed entry with the
  // interpreter lock held.
  std::shared_ptr<const Map> snapshot() const;

 private:
  mutable std::mutex tableMutex;
  std::shared_ptr<const Map> table;
};
