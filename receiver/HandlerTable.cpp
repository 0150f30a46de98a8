#include "HandlerTable.h"

#include <utility>

HandlerTable::HandlerTable() : table(std::make_shared<const Map>()) {}

void HandlerTable::add(const std::string& name, const FrameHandler& handler) {
  auto entry = std::make_shared<Entry>(handler);
  std::shared_ptr<const Map> previous;
  {
    std::lock_guard<std::mutex> lock(tableMutex);
    if (table->count(name) != 0) return;
    auto next = std::make_shared<Map>(*table);
    next->emplace(name, std::move(entry));
    previous = std::exchange(table, std::move(next));
  }
  // `entry` (if refused) and `previous` are released here, outside the mutex:
  // dropping a callable may run Python code that re-enters the table.
}

void HandlerTable::remove(const std::string& name) {
  std::shared_ptr<const Map> previous;
  {
    std::lock_guard<std::mutex> lock(tableMutex);
    if (table->count(name) == 0) return;
    auto next = std::make_shared<Map>(*table);
    next->erase(name);
    previous = std::exchange(table, std::move(next));
  }
}

std::shared_ptr<const HandlerTable::Map> HandlerTable::snapshot() const {
  std::lock_guard<std::mutex> lock(tableMutex);
  return table;
}
