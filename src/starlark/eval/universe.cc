// The universal names: None, True, False, the built-in functions and what
// the host adds at load time. Written under a lock at load time; read
// without one afterwards (compilation resolves names to stable indices).
#include <mutex>
#include <unordered_map>

#include "starlark/eval/internal.h"

namespace fenra::starlark {

namespace {

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Table {
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<Value> values;
  std::unordered_map<std::string, int, NameHash, std::equal_to<>> index;

  void Put(std::string_view name, Value v) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = index.find(name);
    if (it != index.end()) {
      values[it->second] = v;
      return;
    }
    index.emplace(std::string(name), static_cast<int>(values.size()));
    names.emplace_back(name);
    values.push_back(v);
  }
};

Table& GetTable() {
  static Table* t = [] {
    auto* table = new Table;
    table->Put("None", Value::None());
    table->Put("True", Value::Bool(true));
    table->Put("False", Value::Bool(false));
    return table;
  }();
  return *t;
}

// Set while RegisterBuiltins runs, so its own Set calls do not wait for it.
thread_local bool t_registering = false;

// Registers the built-in functions once, before the first lookup or host addition.
void EnsureBuiltins() {
  static std::once_flag once;
  if (t_registering) return;
  std::call_once(once, [] {
    t_registering = true;
    internal::RegisterBuiltins();
    t_registering = false;
  });
}

}  // namespace

void Universe::Set(std::string_view name, Value v) {
  EnsureBuiltins();
  // Universal values are shared by every thread, so they must never change.
  Freeze(v);
  GetTable().Put(name, v);
}

std::optional<Value> Universe::Get(std::string_view name) {
  std::optional<int> i = IndexOf(name);
  if (!i) return std::nullopt;
  return At(*i);
}

std::optional<int> Universe::IndexOf(std::string_view name) {
  EnsureBuiltins();
  Table& t = GetTable();
  auto it = t.index.find(name);
  if (it == t.index.end()) return std::nullopt;
  return it->second;
}

Value Universe::At(int index) { return GetTable().values[index]; }

}  // namespace fenra::starlark
