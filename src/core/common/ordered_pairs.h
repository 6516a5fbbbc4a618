#pragma once

#include <QList>
#include <QPair>
#include <functional>

// Lists of named values that keep the order in which the names first came: setting a name again
// keeps its place and takes the new value. Channel maps, ordered JSON objects, the gateway's
// cookie table, query items and request headers all work this way.
namespace ordered_pairs {

template <typename Key, typename Value, typename Same = std::equal_to<>>
void set(QList<QPair<Key, Value>>& list, const Key& key, const Value& value, Same same = {}) {
  for (auto& entry : list) {
    if (same(entry.first, key)) {
      entry.second = value;
      return;
    }
  }
  list.append(qMakePair(key, value));
}

// The value set under `key`, or null when there is none.
template <typename Key, typename Value>
const Value* find(const QList<QPair<Key, Value>>& list, const Key& key) {
  for (const auto& entry : list) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

}  // namespace ordered_pairs
