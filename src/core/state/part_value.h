#pragma once

#include <utility>

// A part's setter: stores the value and raises its own signal, only when the value moved.
// `same` tells whether the stored value is already this one.
template <typename Owner, typename Field, typename Value, typename Same>
bool assignValue(Owner* owner, Field& field, Value&& value, void (Owner::*changed)(), Same same) {
  if (same(field, value)) return false;
  field = std::forward<Value>(value);
  emit(owner->*changed)();
  return true;
}

template <typename Owner, typename Field, typename Value>
bool assignValue(Owner* owner, Field& field, Value&& value, void (Owner::*changed)()) {
  return assignValue(owner, field, std::forward<Value>(value), changed,
                     [](const Field& a, const auto& b) { return a == b; });
}
