// The methods of list values.
#include <algorithm>

#include "starlark/eval/builtins.h"

namespace fenra::starlark::internal {

namespace {

List* Recv(const Builtin& self) { return self.receiver().cast<List>(); }

Status CheckMutable(const List* l, std::string_view fn, std::string_view verb) {
  if (Status s = l->CheckMutable(verb); !s.ok()) return Prefixed(fn, s.error());
  return {};
}

// Makes room for `extra` more elements, charging the heap for new capacity.
Status Reserve(Thread& t, std::string_view fn, std::vector<Value>& v, size_t extra) {
  size_t need = v.size() + extra;
  if (need > static_cast<size_t>(kMaxElements)) {
    return Errorf("%.*s: list too large", static_cast<int>(fn.size()), fn.data());
  }
  if (need <= v.capacity()) return {};
  size_t cap = std::max(need, v.capacity() * 2);
  if (Status s = t.heap().Charge((cap - v.capacity()) * sizeof(Value)); !s.ok()) {
    return Prefixed(fn, s.error());
  }
  v.reserve(cap);
  return {};
}

// The position of the first element equal to x in items[lo:hi], or -1.
Result<int64_t> Position(Thread& t, const std::vector<Value>& items, Value x, int64_t lo,
                         int64_t hi) {
  for (int64_t i = lo; i < hi && i < static_cast<int64_t>(items.size()); ++i) {
    Value e = items[i];
    if (e.Identical(x)) return i;
    Result<bool> eq = Equal(t, e, x);
    if (!eq.ok()) return eq.error();
    if (*eq) return i;
  }
  return int64_t{-1};
}

Result<Value> Append(Thread& t, const Builtin& self, Args args) {
  Value x;
  if (args.positional.size() == 1 && args.keywords.empty()) {
    x = args.positional[0];
  } else {
    FENRA_RETURN_IF_ERROR(UnpackPositional("append", args, 1, {{"x", &x}}));
  }
  if (Status s = Recv(self)->Append(t, x); !s.ok()) return Prefixed("append", s.error());
  return Value::None();
}

Result<Value> Clear(Thread&, const Builtin& self, Args args) {
  FENRA_RETURN_IF_ERROR(UnpackPositional("clear", args, 0, {}));
  List* l = Recv(self);
  FENRA_RETURN_IF_ERROR(CheckMutable(l, "clear", "clear"));
  l->items().clear();
  return Value::None();
}

Result<Value> Extend(Thread& t, const Builtin& self, Args args) {
  Value x;
  FENRA_RETURN_IF_ERROR(UnpackPositional("extend", args, 1, {{"iterable", &x}}));
  List* l = Recv(self);
  FENRA_RETURN_IF_ERROR(CheckMutable(l, "extend", "extend"));
  std::vector<Value>& items = l->items();
  std::span<const Value> src;
  std::vector<Value> collected;
  ChargeGuard guard(t, collected);
  // A list extended with itself reads a copy: the source would move while it grows.
  if (x.Identical(self.receiver()) || !SeqItems(x, &src)) {
    FENRA_RETURN_IF_ERROR(Elements(t, "extend", x, collected));
    src = collected;
  }
  FENRA_RETURN_IF_ERROR(Reserve(t, "extend", items, src.size()));
  items.insert(items.end(), src.begin(), src.end());
  return Value::None();
}

Result<Value> Index(Thread& t, const Builtin& self, Args args) {
  Value x, start, end;
  FENRA_RETURN_IF_ERROR(
      UnpackPositional("index", args, 1, {{"x", &x}, {"start?", &start}, {"end?", &end}}));
  const std::vector<Value>& items = Recv(self)->items();
  int64_t lo, hi;
  FENRA_RETURN_IF_ERROR(
      SubIndices("index", start, end, static_cast<int64_t>(items.size()), &lo, &hi));
  Result<int64_t> pos = Position(t, items, x, lo, hi);
  if (!pos.ok()) return Prefixed("index", pos.error());
  if (*pos < 0) return Errorf("index: value not in list");
  return Value::Int(*pos);
}

Result<Value> Insert(Thread& t, const Builtin& self, Args args) {
  Value index, x;
  FENRA_RETURN_IF_ERROR(UnpackPositional("insert", args, 2, {{"index", &index}, {"x", &x}}));
  if (!index.is_int()) {
    return Errorf("insert: got %.*s for index, want int", static_cast<int>(index.TypeName().size()),
                  index.TypeName().data());
  }
  List* l = Recv(self);
  FENRA_RETURN_IF_ERROR(CheckMutable(l, "insert", "insert into"));
  std::vector<Value>& items = l->items();
  int64_t n = static_cast<int64_t>(items.size());
  int64_t i;
  if (std::optional<int64_t> v = Int64(index)) {
    i = *v < 0 ? *v + n : *v;
  } else {
    i = IntSign(index) < 0 ? 0 : n;
  }
  i = std::clamp<int64_t>(i, 0, n);
  FENRA_RETURN_IF_ERROR(Reserve(t, "insert", items, 1));
  items.insert(items.begin() + i, x);
  return Value::None();
}

Result<Value> Pop(Thread&, const Builtin& self, Args args) {
  Value index;
  FENRA_RETURN_IF_ERROR(UnpackPositional("pop", args, 0, {{"index?", &index}}));
  List* l = Recv(self);
  FENRA_RETURN_IF_ERROR(CheckMutable(l, "pop", "pop from"));
  std::vector<Value>& items = l->items();
  int64_t n = static_cast<int64_t>(items.size());
  int64_t i = n - 1;
  if (!index.is_none()) {
    if (!index.is_int()) {
      return Errorf("pop: got %.*s for index, want int", static_cast<int>(index.TypeName().size()),
                    index.TypeName().data());
    }
    std::optional<int64_t> v = Int64(index);
    if (!v || *v < -n || *v >= n) {
      return Errorf("pop: index %s out of range [%lld:%lld]", IntToString(index).c_str(),
                    static_cast<long long>(-n), static_cast<long long>(n - 1));
    }
    i = *v < 0 ? *v + n : *v;
  } else if (n == 0) {
    return Errorf("pop: list is empty");
  }
  Value x = items[i];
  items.erase(items.begin() + i);
  return x;
}

Result<Value> Remove(Thread& t, const Builtin& self, Args args) {
  Value x;
  FENRA_RETURN_IF_ERROR(UnpackPositional("remove", args, 1, {{"x", &x}}));
  List* l = Recv(self);
  FENRA_RETURN_IF_ERROR(CheckMutable(l, "remove", "remove from"));
  std::vector<Value>& items = l->items();
  Result<int64_t> pos = Position(t, items, x, 0, static_cast<int64_t>(items.size()));
  if (!pos.ok()) return Prefixed("remove", pos.error());
  if (*pos < 0) return Errorf("remove: element not found");
  items.erase(items.begin() + *pos);
  return Value::None();
}

// The table, sorted by name.
constexpr MethodDef kMethods[] = {
    {"append", Append}, {"clear", Clear}, {"extend", Extend}, {"index", Index},
    {"insert", Insert}, {"pop", Pop},     {"remove", Remove},
};

}  // namespace

std::span<const MethodDef> ListMethods() { return kMethods; }

}  // namespace fenra::starlark::internal
