// HandlerTable: one kind of handler by name, walked in byte order of the
// names (video frames, audio frames, metadata).
//
// Changes never disturb a walk in progress: the table is an immutable map
// swapped whole under a small mutex (copy on write), so a walk works on the
// snapshot it took and a change counts from the next walk on. The mutex is
// held only to copy or swap a pointer and to copy the map's entries, never
// while waiting for the interpreter lock, so a Python thread holding the lock
// and a receive thread cannot deadlock on it, and a handler may change the
// table from inside the walk.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "FailureThrottle.h"

template <typename Handler>
class HandlerTable {
 public:
  struct Entry {
    explicit Entry(const Handler& handlerIn) : handler(handlerIn) {}
    const Handler handler;
    // Set once the walk has reported that this entry holds no callable.
    std::atomic<bool> emptyReported{false};
    // The handler's failures; counted and reported by the walk only.
    FailureThrottle failures;
  };
  using Map = std::map<std::string, std::shared_ptr<Entry>>;

  HandlerTable() : table(std::make_shared<const Map>()) {}

  // Adds the handler under `name` unless the name is taken; a taken name keeps
  // its handler and the new one is dropped. Needs the interpreter lock (the
  // handler's callable is referenced). Never waits for a receive thread.
  void add(const std::string& name, const Handler& handler) {
    auto entry = std::make_shared<Entry>(handler);
    std::shared_ptr<const Map> previous;
    {
      std::lock_guard<std::mutex> lock(tableMutex);
      if (table->count(name) != 0) return;
      auto next = std::make_shared<Map>(*table);
      next->emplace(name, std::move(entry));
      previous = std::exchange(table, std::move(next));
    }
    // `entry` (if refused) and `previous` are released here, outside the
    // mutex: dropping a callable may run Python code that re-enters the table.
  }

  // Removes the entry of `name` if there is one. Needs the interpreter lock:
  // the last reference to the callable may go here.
  void remove(const std::string& name) {
    std::shared_ptr<const Map> previous;
    {
      std::lock_guard<std::mutex> lock(tableMutex);
      if (table->count(name) == 0) return;
      auto next = std::make_shared<Map>(*table);
      next->erase(name);
      previous = std::exchange(table, std::move(next));
    }
  }

  // Removes every entry. Needs the interpreter lock, as remove().
  void clear() {
    std::shared_ptr<const Map> previous;
    {
      std::lock_guard<std::mutex> lock(tableMutex);
      previous = std::exchange(table, std::make_shared<const Map>());
    }
  }

  // The table as it is now; entries stay alive while the snapshot is held.
  // Any thread, with or without the interpreter lock; does not block beyond a
  // pointer copy. Drop the last snapshot of a removed entry with the
  // interpreter lock held.
  std::shared_ptr<const Map> snapshot() const {
    std::lock_guard<std::mutex> lock(tableMutex);
    return table;
  }

  // Whether the table has no entry now. Any thread.
  bool empty() const { return snapshot()->empty(); }

 private:
  mutable std::mutex tableMutex;
  std::shared_ptr<const Map> table;
};
