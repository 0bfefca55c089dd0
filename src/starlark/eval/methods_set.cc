// The methods of set values.
#include "starlark/eval/builtins.h"

namespace fenra::starlark::internal {

namespace {

// s.union(iterable): a new set with the elements of s, then those of iterable.
Result<Value> Union(Thread& t, const Builtin& self, Args args) {
  Value x;
  FENRA_RETURN_IF_ERROR(UnpackPositional("union", args, 1, {{"iterable", &x}}));
  const HashTable& mine = self.receiver().cast<Set>()->table();
  Set* out = t.heap().New<Set>();
  for (size_t i = 0; i < mine.span(); ++i) {
    const HashTable::Entry& e = mine.at(i);
    if (!e.live) continue;
    if (Status s = out->Add(t, e.key); !s.ok()) {
      return Prefixed("union", s.error());
    }
  }
  std::span<const Value> items;
  std::vector<Value> collected;
  ChargeGuard guard(t, collected);
  if (!SeqItems(x, &items)) {
    FENRA_RETURN_IF_ERROR(Elements(t, "union", x, collected));
    items = collected;
  }
  for (Value v : items) {
    if (Status s = out->Add(t, v); !s.ok()) {
      return Prefixed("union", s.error());
    }
  }
  return Value(out);
}

// The table, sorted by name.
constexpr MethodDef kMethods[] = {
    {"union", Union},
};

}  // namespace

std::span<const MethodDef> SetMethods() { return kMethods; }

}  // namespace fenra::starlark::internal
