// Method lookup for the built-in kinds, and helpers shared by the builtins.
#include <algorithm>

#include "starlark/eval/builtins.h"

namespace fenra::starlark::internal {

std::span<const MethodDef> Methods(ObjKind kind) {
  switch (kind) {
    case ObjKind::String:
      return StringMethods();
    case ObjKind::Bytes:
      return BytesMethods();
    case ObjKind::List:
      return ListMethods();
    case ObjKind::Dict:
      return DictMethods();
    case ObjKind::Set:
      return SetMethods();
    default:
      // Kinds without a table get an empty span, which FindMethod treats as "no such method".
      return {};
  }
}

const MethodDef* FindMethod(ObjKind kind, std::string_view name) {
  std::span<const MethodDef> table = Methods(kind);
  // The binary search needs each kind's table sorted by name; an entry added out of order may
  // never be found. lower_bound yields the first name not less than the one sought, hence the
  // equality test after it.
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const MethodDef& m, std::string_view n) { return m.name < n; });
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

Result<std::optional<Value>> MethodAttr(Thread& t, Value recv, std::string_view name) {
  if (!recv.is_object()) return std::optional<Value>();
  return MethodAttrOf(t, recv.object()->kind(), recv, name);
}

// The kind is passed apart from recv, so a value can use the method table of a kind other than its
// own. An unknown name gives an empty optional, not an error; a known one allocates a new Builtin
// bound to recv on each lookup.
Result<std::optional<Value>> MethodAttrOf(Thread& t, ObjKind kind, Value recv,
                                          std::string_view name) {
  const MethodDef* m = FindMethod(kind, name);
  if (m == nullptr) return std::optional<Value>();
  Builtin* b = t.heap().New<Builtin>(m->name, m->fn, nullptr, recv);
  return std::optional<Value>(Value(b));
}

Error Prefixed(std::string_view fn, const Error& err) {
  std::string msg;
  // The 2 is for the ": " separator.
  msg.reserve(fn.size() + 2 + err.message().size());
  msg.append(fn).append(": ").append(err.message());
  return Error::Wrap(std::move(msg), err);
}

size_t MaxStringSize(Thread& t) {
  const Heap& h = t.heap();
  // The sizes are unsigned, so the comparison comes first: with a budget of 100 and 120 used, the
  // room is 0 and not a huge wrapped number.
  size_t room = h.used() < h.budget() ? h.budget() - h.used() : 0;
  return std::min(room, static_cast<size_t>(kMaxElements));
}

Status CheckStringSize(Thread& t, std::string_view fn, size_t n) {
  if (n > MaxStringSize(t)) {
    return Errorf("%.*s: result too large (%zu bytes)", static_cast<int>(fn.size()), fn.data(), n);
  }
  return {};
}

// The bytes of the new string are not set: the caller must fill all n of them before the string is
// read.
Result<String*> AllocString(Thread& t, std::string_view fn, size_t n) {
  if (Status s = CheckStringSize(t, fn, n); !s.ok()) return s.error();
  return String::NewUninitialized(t.heap(), n);
}

Result<Value> NewList(Thread& t, std::vector<Value>&& items, bool charged) {
  Heap& heap = t.heap();
  if (charged) {
    // The list's storage is charged on its own: return the temporary's
    // charge, and its storage, so that a ChargeGuard over it returns nothing.
    heap.Uncharge(items.capacity() * sizeof(Value));
  }
  Status room = heap.CheckRoom(items.size() * sizeof(Value));
  List* l = room.ok() ? heap.New<List>(heap) : nullptr;
  if (l != nullptr) l->items().assign(items.begin(), items.end());
  // Runs on failure too: the charge was already given back above, so items must end with no
  // capacity or a guard would return it a second time. It has to follow the copy into the list.
  if (charged) std::vector<Value>().swap(items);
  if (!room.ok()) return room.error();
  return Value(l);
}

Status Elements(Thread& t, std::string_view fn, Value x, std::vector<Value>& out) {
  std::span<const Value> items;
  // Values that expose their elements as a span are charged first and copied in one go; others are
  // drained through Collect. Callers pass an empty vector, normally one watched by a ChargeGuard.
  if (SeqItems(x, &items)) {
    if (static_cast<int64_t>(items.size()) > kMaxElements) {
      return Errorf("%.*s: too many elements", static_cast<int>(fn.size()), fn.data());
    }
    if (Status s = t.heap().Charge(items.size() * sizeof(Value)); !s.ok()) {
      return Prefixed(fn, s.error());
    }
    out.reserve(items.size());
    out.assign(items.begin(), items.end());
    if (out.capacity() > items.size()) {
      // Keeps the charge equal to the capacity that a ChargeGuard returns.
      if (Status s = t.heap().Charge((out.capacity() - items.size()) * sizeof(Value)); !s.ok()) {
        return Prefixed(fn, s.error());
      }
    }
    return {};
  }
  if (Status s = Collect(t, x, out); !s.ok()) return Prefixed(fn, s.error());
  return {};
}

namespace {

// One bound of SubIndices: true when given (not None).
Status SubIndex(std::string_view fn, const char* what, Value v, int64_t n, int64_t* out) {
  // None leaves *out untouched, so the default stored by SubIndices stands.
  if (v.is_none()) return {};
  if (!v.is_int()) {
    return Errorf("%.*s: got %.*s for %s index, want int or None", static_cast<int>(fn.size()),
                  fn.data(), static_cast<int>(v.TypeName().size()), v.TypeName().data(), what);
  }
  int64_t i;
  if (std::optional<int64_t> x = Int64(v)) {
    i = *x;
    // Negative indices count from the end: with n=5, -2 becomes 3, while -9 becomes -4 and is
    // clamped to 0 below.
    if (i < 0) i += n;
  } else {
    i = IntSign(v) < 0 ? 0 : n;  // beyond int64 either way: clamps to an end
  }
  *out = std::clamp<int64_t>(i, 0, n);
  return {};
}

}  // namespace

// Each bound is clamped to [0, n] on its own, so lo may exceed hi: start=4 and end=1 with n=5 give
// 4 and 1. Callers must treat that as an empty range.
Status SubIndices(std::string_view fn, Value start, Value end, int64_t n, int64_t* lo,
                  int64_t* hi) {
  *lo = 0;
  *hi = n;
  if (Status s = SubIndex(fn, "start", start, n, lo); !s.ok()) return s;
  return SubIndex(fn, "end", end, n, hi);
}

}  // namespace fenra::starlark::internal
