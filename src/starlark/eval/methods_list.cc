// The methods of list values, and of list-like host values through the same code.
#include <algorithm>

#include "starlark/eval/builtins.h"

namespace fenra::starlark::internal {

namespace {

// Makes room for `extra` more elements within the heap's budget (the list's
// allocator charges for the new capacity).
Status Reserve(Thread& t, std::string_view fn, ValueVec& v, size_t extra) {
  size_t need = v.size() + extra;
  if (need > static_cast<size_t>(kMaxElements)) {
    return Errorf("%.*s: list too large", static_cast<int>(fn.size()), fn.data());
  }
  if (need <= v.capacity()) return {};
  // At least doubles the capacity, so repeated small insertions reallocate rarely: 4 elements in a
  // capacity of 4 plus 1 more need 5 and get 8, and room is checked for the 4 added slots.
  size_t cap = std::max(need, v.capacity() * 2);
  // Must precede reserve, which has no Status to return if the budget cannot cover the new
  // storage.
  if (Status s = t.heap().CheckRoom((cap - v.capacity()) * sizeof(Value)); !s.ok()) {
    return Prefixed(fn, s.error());
  }
  v.reserve(cap);
  return {};
}

// The receiver of a list method: a list, or a host value that stands for one
// (whose elements are made when read and whose writes go to the host).
class Recv {
 public:
  // Exactly one of list_ and host_ is set, and the other methods branch on list_. The cast is
  // unchecked: a receiver that is not a list must be a ListLike object.
  explicit Recv(const Builtin& self)
      : list_(self.receiver().as<List>()),
        host_(list_ != nullptr ? nullptr : static_cast<ListLike*>(self.receiver().object())) {}

  List* list() const { return list_; }
  int64_t size() const {
    return list_ != nullptr ? static_cast<int64_t>(list_->items().size()) : host_->size();
  }
  Result<Value> at(Thread& t, int64_t i) const {
    // Unchecked for a real list: callers keep i in [0, size()).
    if (list_ != nullptr) return list_->items()[i];
    return host_->At(t, i);
  }
  Status CheckMutable(std::string_view fn, std::string_view verb) const {
    const Object* o = list_ != nullptr ? static_cast<const Object*>(list_) : host_;
    if (Status s = o->CheckMutable(verb); !s.ok()) return Prefixed(fn, s.error());
    return {};
  }
  // Replaces [lo, hi) with items; mutability is checked by the caller.
  Status Splice(Thread& t, std::string_view fn, int64_t lo, int64_t hi,
                std::span<const Value> items) {
    if (list_ == nullptr) {
      if (Status s = host_->Splice(t, lo, hi, items); !s.ok()) return Prefixed(fn, s.error());
      return {};
    }
    ValueVec& v = list_->items();
    // Only net growth needs room: replacing 1 element with 3 reserves 2. Reserving before the
    // erase leaves the list intact if the budget refuses. items must not point into this list,
    // since reserve, erase and insert all move its elements.
    if (items.size() > static_cast<size_t>(hi - lo)) {
      FENRA_RETURN_IF_ERROR(Reserve(t, fn, v, items.size() - static_cast<size_t>(hi - lo)));
    }
    v.erase(v.begin() + lo, v.begin() + hi);
    v.insert(v.begin() + lo, items.begin(), items.end());
    return {};
  }

 private:
  List* list_;
  ListLike* host_;
};

// The position of the first element equal to x in r[lo:hi], or -1.
Result<int64_t> Position(Thread& t, const Recv& r, Value x, int64_t lo, int64_t hi) {
  // hi was fixed by the caller, so the size is tested again on each round in case the sequence has
  // become shorter. An empty or reversed range gives -1.
  for (int64_t i = lo; i < hi && i < r.size(); ++i) {
    Result<Value> e = r.at(t, i);
    if (!e.ok()) return e.error();
    // Identity settles a match without running Equal, which can fail.
    if (e->Identical(x)) return i;
    Result<bool> eq = Equal(t, *e, x);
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
  Recv r(self);
  // List::Append checks mutability and grows the storage itself. Only a host value needs the
  // separate check and the splice at its end.
  if (List* l = r.list()) {
    if (Status s = l->Append(t, x); !s.ok()) return Prefixed("append", s.error());
    return Value::None();
  }
  FENRA_RETURN_IF_ERROR(r.CheckMutable("append", "append to"));
  FENRA_RETURN_IF_ERROR(r.Splice(t, "append", r.size(), r.size(), {&x, 1}));
  return Value::None();
}

Result<Value> Clear(Thread& t, const Builtin& self, Args args) {
  FENRA_RETURN_IF_ERROR(UnpackPositional("clear", args, 0, {}));
  Recv r(self);
  FENRA_RETURN_IF_ERROR(r.CheckMutable("clear", "clear"));
  // For a real list the erase keeps the vector's capacity, so clearing does not release its
  // storage.
  FENRA_RETURN_IF_ERROR(r.Splice(t, "clear", 0, r.size(), {}));
  return Value::None();
}

Result<Value> Extend(Thread& t, const Builtin& self, Args args) {
  Value x;
  FENRA_RETURN_IF_ERROR(UnpackPositional("extend", args, 1, {{"iterable", &x}}));
  Recv r(self);
  FENRA_RETURN_IF_ERROR(r.CheckMutable("extend", "extend"));
  std::span<const Value> src;
  std::vector<Value> collected;
  // Declared after collected, so it is destroyed first, while the vector still has the capacity
  // whose charge it returns. That holds on the error returns as well.
  ChargeGuard guard(t, collected);
  // A list extended with itself reads a copy: the source would move while it grows.
  if (x.Identical(self.receiver()) || !SeqItems(x, &src)) {
    FENRA_RETURN_IF_ERROR(Elements(t, "extend", x, collected));
    src = collected;
  }
  FENRA_RETURN_IF_ERROR(r.Splice(t, "extend", r.size(), r.size(), src));
  return Value::None();
}

Result<Value> Index(Thread& t, const Builtin& self, Args args) {
  Value x, start, end;
  FENRA_RETURN_IF_ERROR(
      UnpackPositional("index", args, 1, {{"x", &x}, {"start?", &start}, {"end?", &end}}));
  Recv r(self);
  int64_t lo, hi;
  FENRA_RETURN_IF_ERROR(SubIndices("index", start, end, r.size(), &lo, &hi));
  // The result is a position in the whole list, not relative to lo: [7, 8, 7].index(7, 1) gives 2.
  Result<int64_t> pos = Position(t, r, x, lo, hi);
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
  Recv r(self);
  FENRA_RETURN_IF_ERROR(r.CheckMutable("insert", "insert into"));
  int64_t n = r.size();
  int64_t i;
  if (std::optional<int64_t> v = Int64(index)) {
    // Out-of-range positions are clamped, not refused: with n=3, -1 gives 2 (before the last
    // element), -10 gives 0, and 99 gives 3, which appends.
    i = *v < 0 ? *v + n : *v;
  } else {
    // An index beyond int64 goes to the end that its sign points to.
    i = IntSign(index) < 0 ? 0 : n;
  }
  i = std::clamp<int64_t>(i, 0, n);
  FENRA_RETURN_IF_ERROR(r.Splice(t, "insert", i, i, {&x, 1}));
  return Value::None();
}

Result<Value> Pop(Thread& t, const Builtin& self, Args args) {
  Value index;
  FENRA_RETURN_IF_ERROR(UnpackPositional("pop", args, 0, {{"index?", &index}}));
  Recv r(self);
  FENRA_RETURN_IF_ERROR(r.CheckMutable("pop", "pop from"));
  int64_t n = r.size();
  // On an empty list this is -1; the n == 0 branch below returns before it is used.
  int64_t i = n - 1;
  if (!index.is_none()) {
    if (!index.is_int()) {
      return Errorf("pop: got %.*s for index, want int", static_cast<int>(index.TypeName().size()),
                    index.TypeName().data());
    }
    std::optional<int64_t> v = Int64(index);
    // Unlike insert, pop refuses a bad index: with n=3, -3 to 2 are accepted, and -3 becomes 0.
    // With n=0 no index passes.
    if (!v || *v < -n || *v >= n) {
      return Errorf("pop: index %s out of range [%lld:%lld]", IntToString(index).c_str(),
                    static_cast<long long>(-n), static_cast<long long>(n - 1));
    }
    i = *v < 0 ? *v + n : *v;
  } else if (n == 0) {
    return Errorf("pop: list is empty");
  }
  // The element must be read before the splice removes it; if the read fails, nothing is removed.
  Result<Value> x = r.at(t, i);
  if (!x.ok()) return x;
  FENRA_RETURN_IF_ERROR(r.Splice(t, "pop", i, i + 1, {}));
  return x;
}

Result<Value> Remove(Thread& t, const Builtin& self, Args args) {
  Value x;
  FENRA_RETURN_IF_ERROR(UnpackPositional("remove", args, 1, {{"x", &x}}));
  Recv r(self);
  FENRA_RETURN_IF_ERROR(r.CheckMutable("remove", "remove from"));
  // The search finishes before anything changes, so a failed comparison leaves the list as it was.
  // Only the first equal element goes: removing 1 from [1, 2, 1] leaves [2, 1].
  Result<int64_t> pos = Position(t, r, x, 0, r.size());
  if (!pos.ok()) return Prefixed("remove", pos.error());
  if (*pos < 0) return Errorf("remove: element not found");
  FENRA_RETURN_IF_ERROR(r.Splice(t, "remove", *pos, *pos + 1, {}));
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
