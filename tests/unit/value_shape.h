// A script value's repr with the type of every element spelled out, for tests
// that compare values built two ways: an int and a float, or a list and a
// tuple, cannot pass for each other, and dicts show their insertion order.
#pragma once

#include <string>

#include "starlark/starlark.h"

namespace fenra::testutil {

// With `frozen`, each frozen value is marked as such.
inline std::string Shape(starlark::Value v, bool frozen = false) {
  if (const starlark::List* l = v.as<starlark::List>()) {
    std::string out = "list[";
    for (starlark::Value e : l->items()) out += Shape(e, frozen) + ",";
    return out + "]";
  }
  if (const starlark::Dict* d = v.as<starlark::Dict>()) {
    std::string out = "dict{";
    d->table().ForEach([&out, frozen](const starlark::HashTable::Entry& e) {
      out += Shape(e.key, frozen) + ":" + Shape(e.value, frozen) + ",";
    });
    return out + "}";
  }
  std::string out = std::string(v.TypeName()) + "(" + v.Repr() + ")";
  if (frozen && v.is_object() && v.object()->frozen()) out += " frozen";
  return out;
}

}  // namespace fenra::testutil
