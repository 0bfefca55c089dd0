// The operators of the language over every built-in kind, with host types
// reached through Object's virtual methods: equality, ordering, hashing,
// arithmetic, membership, indexing, slicing, attributes, calls, freezing.
#include "starlark/eval/ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "starlark/eval/internal.h"
#include "starlark/eval/vm.h"

namespace fenra::starlark {

using internal::Errorf;
using internal::kMaxDepth;
using internal::kMaxElements;

namespace {

// Evaluates Starlark operators by testing operand kinds directly for the built-in types and asking
// a virtual hook on the object where no built-in rule fits. Binary sends int pairs to IntBinary
// and the rest to BinaryOther, while Equal and Compare start EqualDepth and CompareDepth at depth
// 0, and element comparisons pass a higher depth until a limit turns runaway nesting into an
// error. Failures travel back as Status or Result values, which have to be tested before the
// payload is read. Text, list and tuple results ask the heap for room before their storage is
// taken. The only state kept between calls is the thread-local work list used by Freeze.
std::string TypeOf(Value v) { return std::string(v.TypeName()); }

const char* OpText(BinaryOp op) {
  switch (op) {
    case BinaryOp::Plus:
      return "+";
    case BinaryOp::Minus:
      return "-";
    case BinaryOp::Star:
      return "*";
    case BinaryOp::Slash:
      return "/";
    case BinaryOp::SlashSlash:
      return "//";
    case BinaryOp::Percent:
      return "%";
    case BinaryOp::Amp:
      return "&";
    case BinaryOp::Pipe:
      return "|";
    case BinaryOp::Caret:
      return "^";
    case BinaryOp::LtLt:
      return "<<";
    case BinaryOp::GtGt:
      return ">>";
    case BinaryOp::In:
      return "in";
  }
  return "?";
}

const char* CompareText(CompareOp op) {
  switch (op) {
    case CompareOp::Eq:
      return "==";
    case CompareOp::Ne:
      return "!=";
    case CompareOp::Lt:
      return "<";
    case CompareOp::Le:
      return "<=";
    case CompareOp::Gt:
      return ">";
    case CompareOp::Ge:
      return ">=";
  }
  return "?";
}

// Shared by arithmetic and membership, so that a failed `1 in 2` reads "unknown binary op: int in
// int" in the same form as a failed `+`. Operands are given in source order, even after a host
// hook on the right one was tried.
Error UnknownBinary(BinaryOp op, Value x, Value y) {
  return Errorf("unknown binary op: %s %s %s", TypeOf(x).c_str(), OpText(op), TypeOf(y).c_str());
}

Error CannotCompare(CompareOp op, Value x, Value y) {
  return Errorf("cannot compare %s %s %s", TypeOf(x).c_str(), CompareText(op), TypeOf(y).c_str());
}

// The limit is tested as depth > kMaxDepth, so depth kMaxDepth itself is still compared and the
// error comes one level further down.
Error TooDeep() { return Errorf("comparison exceeded the maximum nesting depth of %d", kMaxDepth); }

// Applies op to a three-way result.
bool Apply(CompareOp op, int c) {
  switch (op) {
    case CompareOp::Eq:
      return c == 0;
    case CompareOp::Ne:
      return c != 0;
    case CompareOp::Lt:
      return c < 0;
    case CompareOp::Le:
      return c <= 0;
    case CompareOp::Gt:
      return c > 0;
    case CompareOp::Ge:
      return c >= 0;
  }
  return false;
}

// An int operand of float arithmetic, converted; too large is an error.
Result<double> ToFloat(Value v) {
  // A float operand is returned before the infinity test, so a genuine infinity takes part in
  // arithmetic; only an int that converts to infinity, such as 10 to the power 400, is refused.
  if (v.is_float()) return v.float_value();
  double d = IntToDouble(v);
  if (std::isinf(d)) return Errorf("int too large to convert to float");
  return d;
}

// Both operands are already doubles here. Division and modulo by zero are errors instead of
// producing infinity or NaN, and since -0.0 == 0 holds, a negative zero divisor is refused as
// well.
Result<Value> FloatBinary(BinaryOp op, double a, double b) {
  switch (op) {
    case BinaryOp::Plus:
      return Value::Float(a + b);
    case BinaryOp::Minus:
      return Value::Float(a - b);
    case BinaryOp::Star:
      return Value::Float(a * b);
    case BinaryOp::Slash:
      if (b == 0) return Errorf("floating-point division by zero");
      return Value::Float(a / b);
    case BinaryOp::SlashSlash:
    case BinaryOp::Percent: {
      if (b == 0) {
        return Errorf(op == BinaryOp::Percent ? "floating-point modulo by zero"
                                              : "floating-point division by zero");
      }
      // Floored division and its remainder, computed from fmod so that
      // (a // b) * b + a % b stays as close to a as the format allows.
      double mod = std::fmod(a, b);
      double div = (a - mod) / b;
      if (mod != 0) {
        // fmod gives its result the sign of a, but the language wants the sign of b. Adding b to
        // the remainder must go with taking one from the quotient, or the two results no longer
        // fit together.
        if ((b < 0) != (mod < 0)) {
          mod += b;
          div -= 1.0;
        }
      } else {
        // A zero remainder also takes the sign of the divisor: fmod(-6.0, 2.0) is -0.0, and this
        // turns it into 0.0.
        mod = std::copysign(0.0, b);
      }
      if (op == BinaryOp::Percent) return Value::Float(mod);
      // With an infinite or NaN operand the quotient is floor(a / b), as the
      // language defines it: 1 // -inf is -0.0, inf // 2 is +inf.
      if (!std::isfinite(a) || !std::isfinite(b)) return Value::Float(std::floor(a / b));
      double floordiv;
      if (div != 0) {
        floordiv = std::floor(div);
        // div should be a whole number but carries the rounding of the subtraction and division
        // above. If it lands just below one, say 2.9999999 for 3, floor gives 2, the gap exceeds
        // 0.5 and the result is put back to 3.
        if (div - floordiv > 0.5) floordiv += 1.0;
      } else {
        // A zero quotient keeps the sign of the true quotient, so -0.0 // 2.0 gives -0.0 while 1.0
        // // 2.0 gives 0.0.
        floordiv = std::copysign(0.0, a / b);
      }
      return Value::Float(floordiv);
    }
    default:
      return Errorf("unknown float operator");
  }
}

// Concatenation of two byte strings of the same kind, in one allocation.
template <typename T>
Result<Value> ConcatText(Thread& t, Value x, Value y) {
  std::string_view a = x.cast<T>()->view(), b = y.cast<T>()->view();
  // With one side empty the other operand is returned as it is, with no copy. Sharing is fine
  // because strings and bytes are immutable; ConcatList cannot take this shortcut.
  if (a.empty()) return y;
  if (b.empty()) return x;
  size_t n = a.size() + b.size();
  if (static_cast<int64_t>(n) > kMaxElements) {
    return Errorf("%s too large: %zu bytes", TypeOf(x).c_str(), n);
  }
  // The budget is checked before the allocation, so an oversized result comes back as a Starlark
  // error. The buffer then starts uninitialized, and the two copies below have to fill all n bytes
  // of it.
  if (Status s = internal::CheckBudget(t.heap(), n); !s.ok()) return s.error();
  T* r = T::NewUninitialized(t.heap(), n);
  std::memcpy(r->mutable_data(), a.data(), a.size());
  std::memcpy(r->mutable_data() + a.size(), b.data(), b.size());
  return Value(r);
}

template <typename T>
Result<Value> RepeatText(Thread& t, Value seq, Value n) {
  std::string_view a = seq.cast<T>()->view();
  // RepeatCount caps the product of count and size at kMaxElements, so the multiplication for
  // total below cannot overflow. A zero or negative count and an empty text both arrive here as 0.
  Result<int64_t> k = internal::RepeatCount(n, static_cast<int64_t>(a.size()));
  if (!k.ok()) return k.error();
  if (*k == 1) return seq;
  size_t total = a.size() * static_cast<size_t>(*k);
  // The empty result has to leave before the copy loop: done would start at a.size(), and the
  // first memcpy would write past a buffer of zero bytes when the text is not empty.
  if (total == 0) {
    if constexpr (std::is_same_v<T, String>) return MakeString(t, "");
    return Value(T::New(t.heap(), ""));
  }
  if (Status s = internal::CheckBudget(t.heap(), total); !s.ok()) return s.error();
  T* r = T::NewUninitialized(t.heap(), total);
  char* p = r->mutable_data();
  std::memcpy(p, a.data(), a.size());
  // Doubling copies: log2(k) memcpy calls.
  for (size_t done = a.size(); done < total;) {
    // The filled prefix is the source of the next copy, and min keeps the last one within total.
    // For "ab" * 5, done goes 2, 4, 8 and then 10, the final chunk being 2 bytes. A chunk is never
    // longer than done, so source and target do not overlap, as memcpy requires.
    size_t chunk = std::min(done, total - done);
    std::memcpy(p + done, p, chunk);
    done += chunk;
  }
  return Value(r);
}

// Builds a new list even when a or b is empty, because lists are mutable: returning an operand
// would let a later change to the sum show up in it.
Result<Value> ConcatList(Thread& t, const List* a, const List* b) {
  List* r = t.heap().New<List>(t.heap());
  size_t n = a->items().size() + b->items().size();
  // Reserving the full length once means that neither insert below reallocates, and that a refusal
  // comes before any element has been copied.
  if (Status s = internal::GrowVec(t, r->items(), n); !s.ok()) return s.error();
  r->items().insert(r->items().end(), a->items().begin(), a->items().end());
  r->items().insert(r->items().end(), b->items().begin(), b->items().end());
  return Value(r);
}

Result<Value> ConcatTuple(Thread& t, Value x, Value y) {
  const Tuple* a = x.cast<Tuple>();
  const Tuple* b = y.cast<Tuple>();
  // Tuples cannot be changed, so the non-empty operand can stand as the result. The identity of
  // the operand is kept in that case.
  if (a->size() == 0) return y;
  if (b->size() == 0) return x;
  size_t n = a->size() + b->size();
  if (static_cast<int64_t>(n) > kMaxElements) return Errorf("tuple too large: %zu elements", n);
  if (Status s = internal::CheckBudget(t.heap(), n * sizeof(Value)); !s.ok()) return s.error();
  Tuple* r = Tuple::New(t.heap(), n);
  std::copy(a->items().begin(), a->items().end(), r->data());
  std::copy(b->items().begin(), b->items().end(), r->data() + a->size());
  return Value(r);
}

Result<Value> RepeatList(Thread& t, Value seq, Value n) {
  const ValueVec& items = seq.cast<List>()->items();
  Result<int64_t> k = internal::RepeatCount(n, static_cast<int64_t>(items.size()));
  if (!k.ok()) return k.error();
  // Unlike the text and tuple versions there is no shortcut for a count of 1: `l * 1` has to be a
  // separate list that can change independently of l. The elements themselves are shared, not
  // copied.
  List* r = t.heap().New<List>(t.heap());
  size_t total = items.size() * static_cast<size_t>(*k);
  if (total == 0) return Value(r);
  if (Status s = internal::GrowVec(t, r->items(), total); !s.ok()) return s.error();
  for (int64_t i = 0; i < *k; ++i) r->items().insert(r->items().end(), items.begin(), items.end());
  return Value(r);
}

Result<Value> RepeatTuple(Thread& t, Value seq, Value n) {
  const Tuple* a = seq.cast<Tuple>();
  Result<int64_t> k = internal::RepeatCount(n, static_cast<int64_t>(a->size()));
  if (!k.ok()) return k.error();
  if (*k == 1) return seq;
  size_t total = a->size() * static_cast<size_t>(*k);
  if (Status s = internal::CheckBudget(t.heap(), total * sizeof(Value)); !s.ok()) {
    return s.error();
  }
  Tuple* r = Tuple::New(t.heap(), total);
  // The modulo walks the source again for every copy: (7, 8) * 2 reads indices 0, 1, 0, 1. With an
  // empty tuple total is 0, so the loop body and its modulo by zero are not reached.
  for (size_t i = 0; i < total; ++i) (*r)[i] = (*a)[i % a->size()];
  return Value(r);
}

// Builds a fresh set and leaves both operands as they are. The caller must have checked that y is
// a set, since it is cast without a test. Puts go in a fixed order: union takes a's keys and then
// b's, intersection follows a, and symmetric difference takes the keys found only in a and then
// those only in b.
Result<Value> SetBinary(Thread& t, BinaryOp op, const Set* a, Value y) {
  Set* r = t.heap().New<Set>();
  Status s;
  switch (op) {
    case BinaryOp::Pipe: {
      // span() counts table slots, including those that no longer hold an entry, so the live flag
      // is tested before a key is used. The s.ok() in the loop condition ends the walk at the
      // first failed Put, and the status is turned into an error afterwards.
      for (size_t i = 0; s.ok() && i < a->table().span(); ++i) {
        if (a->table().at(i).live) s = r->table().Put(t, a->table().at(i).key, Value());
      }
      if (!s.ok()) return s.error();
      const Set* b = y.cast<Set>();
      for (size_t i = 0; s.ok() && i < b->table().span(); ++i) {
        if (b->table().at(i).live) s = r->table().Put(t, b->table().at(i).key, Value());
      }
      break;
    }
    case BinaryOp::Amp: {
      const Set* b = y.cast<Set>();
      for (size_t i = 0; s.ok() && i < a->table().span(); ++i) {
        const HashTable::Entry& e = a->table().at(i);
        if (!e.live) continue;
        // A lookup can itself fail, which is different from finding nothing: an error leaves at
        // once, while a null entry means that the key is absent from b.
        Result<HashTable::Entry*> f = b->table().Find(t, e.key);
        if (!f.ok()) return f.error();
        if (*f != nullptr) s = r->table().Put(t, e.key, Value());
      }
      break;
    }
    case BinaryOp::Caret: {
      const Set* b = y.cast<Set>();
      // The same loop runs twice with the roles swapped. For {1, 2} ^ {2, 3} the first pass adds 1
      // and the second adds 3, while 2 is found on the other side in both passes and skipped.
      for (int side = 0; side < 2; ++side) {
        const Set* from = side == 0 ? a : b;
        const Set* other = side == 0 ? b : a;
        for (size_t i = 0; s.ok() && i < from->table().span(); ++i) {
          const HashTable::Entry& e = from->table().at(i);
          if (!e.live) continue;
          Result<HashTable::Entry*> f = other->table().Find(t, e.key);
          if (!f.ok()) return f.error();
          if (*f == nullptr) s = r->table().Put(t, e.key, Value());
        }
      }
      break;
    }
    default:
      return Errorf("unknown set operator");
  }
  if (!s.ok()) return s.error();
  return Value(r);
}

// Edit distance, for "did you mean" hints on unknown attributes.
size_t Distance(std::string_view a, std::string_view b) {
  // One row of the edit-distance table is enough, as each cell depends on the cell above, the one
  // to its left and the one diagonally above. row[j] starts as j, the cost of building j
  // characters from nothing.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is saved before it is overwritten, because it is the diagonal neighbour of
      // the next column. For "apend" and "append" the final cell is 1, a single insertion.
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
      diag = up;
    }
  }
  return row[b.size()];
}

// The freeze in progress on this thread: nested Freeze calls add to its work
// list instead of recursing, so deeply nested values cannot exhaust the stack.
thread_local std::vector<Object*>* t_freeze_work = nullptr;

}  // namespace

// Equality and comparison ----------------------------------------------------------

namespace internal {

// When x and y are each a `Kind` script value or a host value that stands for
// one (as `as_like` finds it), and at least one is a host value, replaces the
// host ones by the script value of their contents (`to_script`). Returns
// whether it applied, or the conversion's error.
template <typename AsLike, typename ToScript>
static Result<bool> StandIn(Value& x, Value& y, ObjKind kind, AsLike as_like,
                            ToScript to_script) {
  // Both sides have to fit before anything is converted: a host list against a list, or two host
  // lists, passes, but a host list against a string returns false with x and y untouched.
  auto* lx = as_like(x);
  auto* ly = as_like(y);
  if ((lx == nullptr && ly == nullptr) || (lx == nullptr && !x.is(kind)) ||
      (ly == nullptr && !y.is(kind)))
    return false;
  // The pairs hold the addresses of x and y, so the assignment at the end of the loop body changes
  // the caller's operands. A side without a host view is already a script value and is skipped.
  for (auto [l, v] : {std::pair(lx, &x), std::pair(ly, &y)}) {
    if (l == nullptr) continue;
    auto r = to_script(*l);
    if (!r.ok()) return r.error();
    *v = *r;
  }
  return true;
}

// Stands list-like and dict-like host operands of a comparison with a list
// or dict (or with each other) in for the list or dict of their contents, so
// that they compare exactly as those would. Leaves other operands alone.
static Status HostOperands(Thread& t, Value& x, Value& y) {
  // Lists are tried first, and a match ends the work. An operand that offers both views is
  // therefore treated as a dict only if the list pairing did not apply.
  Result<bool> lists = StandIn(x, y, ObjKind::List, AsListLike,
                               [&](const ListLike& l) { return l.ToList(t); });
  if (!lists.ok()) return lists.error();
  if (*lists) return {};
  Result<bool> dicts = StandIn(x, y, ObjKind::Dict, AsDictLike,
                               [&](const DictLike& d) { return d.ToDict(t); });
  if (!dicts.ok()) return dicts.error();
  return {};
}

// Scalars are settled by tag, without touching the depth. Int and float compare by numeric value,
// so 1 == 1.0 holds, but a bool equals only a bool, so True == 1 is false. Different kinds are
// unequal, never an error; errors come from host conversion, from excess depth or from an object's
// own Equal.
Result<bool> EqualDepth(Thread& t, Value x, Value y, int depth) {
  switch (x.tag()) {
    case Value::Tag::None:
      return y.is_none();
    case Value::Tag::Bool:
      return y.is_bool() && x.bool_value() == y.bool_value();
    case Value::Tag::Int:
      if (y.is_small_int()) return x.int_value() == y.int_value();
      if (y.is_float()) return IntFloatCompare(x, y.float_value()) == 0;
      return false;  // a BigInt never equals an int64
    case Value::Tag::Float:
      if (y.is_float()) return internal::FloatCompare(x.float_value(), y.float_value()) == 0;
      if (y.is_int()) return IntFloatCompare(y, x.float_value()) == 0;
      return false;
    case Value::Tag::Object:
      break;
  }
  // Identity settles the matter before any contents are read, which also lets a list that contains
  // itself equal itself without running into the depth limit.
  if (x.Identical(y)) return true;
  if (!y.is_object()) {
    if (y.is_float() && x.is(ObjKind::BigInt)) return IntFloatCompare(x, y.float_value()) == 0;
    return false;
  }
  // This has to precede the reading of a and b, because it may replace x or y with a newly built
  // list or dict. The kind test below then sees the replaced values.
  if (x.is(ObjKind::Other) || y.is(ObjKind::Other)) {
    if (Status s = HostOperands(t, x, y); !s.ok()) return s.error();
  }
  const Object* a = x.object();
  const Object* b = y.object();
  if (a->kind() != b->kind()) return false;
  switch (a->kind()) {
    case ObjKind::String:
      return StrView(x) == StrView(y);
    case ObjKind::BigInt:
      return IntCompare(x, y) == 0;
    case ObjKind::Other:
      // Other covers all host types, so equal kinds do not yet mean the same type. Comparing type
      // names keeps an object's Equal from being handed an object with a different type name.
      if (a->TypeName() != b->TypeName()) return false;
      break;
    default:
      break;
  }
  if (depth > kMaxDepth) return TooDeep();
  return a->Equal(t, *b, depth);
}

// Equality is delegated and then matched to the operator: for != the answer is the negation of eq.
// What follows handles ordering only, where operands of unrelated types are an error instead of
// false, as are None and kinds without an order, such as sets.
Result<bool> CompareDepth(Thread& t, CompareOp op, Value x, Value y, int depth) {
  if (op == CompareOp::Eq || op == CompareOp::Ne) {
    Result<bool> eq = EqualDepth(t, x, y, depth);
    if (!eq.ok()) return eq;
    return *eq == (op == CompareOp::Eq);
  }
  if (x.is_small_int() && y.is_small_int()) {
    return Apply(op, x.int_value() < y.int_value() ? -1 : x.int_value() > y.int_value() ? 1 : 0);
  }
  if (x.is_float() && y.is_float()) {
    return Apply(op, internal::FloatCompare(x.float_value(), y.float_value()));
  }
  bool xi = x.is_int(), yi = y.is_int();
  if (xi && yi) return Apply(op, IntCompare(x, y));
  if (xi && y.is_float()) return Apply(op, IntFloatCompare(x, y.float_value()));
  // IntFloatCompare takes the int first, so with the float on the left the operands are swapped
  // and the sign turned back: for 2.5 < 3 it reports 3 as greater, and the negated result is below
  // zero.
  if (x.is_float() && yi) return Apply(op, -IntFloatCompare(y, x.float_value()));
  if (x.is_bool() && y.is_bool()) {
    return Apply(op, static_cast<int>(x.bool_value()) - static_cast<int>(y.bool_value()));
  }
  if (x.is(ObjKind::Other) || y.is(ObjKind::Other)) {
    if (Status s = HostOperands(t, x, y); !s.ok()) return s.error();
  }
  if (!x.is_object() || !y.is_object() || x.object()->kind() != y.object()->kind()) {
    return CannotCompare(op, x, y);
  }
  const Object* a = x.object();
  const Object* b = y.object();
  switch (a->kind()) {
    case ObjKind::String:
    case ObjKind::Bytes: {
      std::string_view sa = a->kind() == ObjKind::String ? StrView(x) : x.cast<Bytes>()->view();
      std::string_view sb = a->kind() == ObjKind::String ? StrView(y) : y.cast<Bytes>()->view();
      int c = sa.compare(sb);
      return Apply(op, c < 0 ? -1 : c > 0 ? 1 : 0);
    }
    case ObjKind::List:
      return SeqCompare(t, op, x.cast<List>()->items(), y.cast<List>()->items(), depth);
    case ObjKind::Tuple:
      return SeqCompare(t, op, x.cast<Tuple>()->items(), y.cast<Tuple>()->items(), depth);
    case ObjKind::Other: {
      if (a->TypeName() != b->TypeName()) return CannotCompare(op, x, y);
      if (depth > kMaxDepth) return TooDeep();
      Result<int> c = a->Compare(t, *b, depth);
      if (!c.ok()) {
        // A host type says that it has no order by returning NotOrderedError, which is replaced by
        // the usual message naming both types and the operator. Other errors from Compare pass
        // through unchanged.
        if (c.error().Is(NotOrderedError())) return CannotCompare(op, x, y);
        return c.error();
      }
      return Apply(op, *c);
    }
    default:
      return CannotCompare(op, x, y);
  }
}

// Orders lexicographically: the first unequal pair decides, and if there is none the shorter
// sequence is the smaller. For (1, "b") < (1, "a", 5) the ints tie, "b" is above "a", and the
// answer is false without the lengths mattering. Equal pairs need no order, so (None, 1) < (None,
// 2) works although None < None is an error.
Result<bool> SeqCompare(Thread& t, CompareOp op, std::span<const Value> a, std::span<const Value> b,
                        int depth) {
  if (depth > kMaxDepth) return TooDeep();
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Ints and strings, the usual tuple fields, are ordered without the
    // general equality-then-compare round trip.
    if (a[i].is_small_int() && b[i].is_small_int()) {
      int64_t x = a[i].int_value(), y = b[i].int_value();
      if (x != y) return Apply(op, x < y ? -1 : 1);
      continue;
    }
    if (a[i].is_string() && b[i].is_string()) {
      int c = StrView(a[i]).compare(StrView(b[i]));
      if (c != 0) return Apply(op, c < 0 ? -1 : 1);
      continue;
    }
    Result<bool> eq = EqualDepth(t, a[i], b[i], depth + 1);
    if (!eq.ok()) return eq;
    // The operator itself is applied to the deciding pair. As the two are known to be unequal, <=
    // and < give the same answer here.
    if (!*eq) return CompareDepth(t, op, a[i], b[i], depth + 1);
  }
  return Apply(op, a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0);
}

// Derives a three-way result from two ordered passes over the sequences. If neither less nor
// greater holds they count as equal. An unorderable pair makes the first pass fail, and that error
// is returned.
Result<int> SeqCompare3(Thread& t, std::span<const Value> a, std::span<const Value> b, int depth) {
  Result<bool> lt = SeqCompare(t, CompareOp::Lt, a, b, depth);
  if (!lt.ok()) return lt.error();
  if (*lt) return -1;
  Result<bool> gt = SeqCompare(t, CompareOp::Gt, a, b, depth);
  if (!gt.ok()) return gt.error();
  return *gt ? 1 : 0;
}

Result<bool> SeqEqual(Thread& t, std::span<const Value> a, std::span<const Value> b, int depth) {
  // Different lengths settle the answer before any element is compared, so no element can raise an
  // error in that case.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    Result<bool> eq = EqualDepth(t, a[i], b[i], depth + 1);
    // Returns early both on an error and on the first unequal pair; eq already holds the right
    // result for either.
    if (!eq.ok() || !*eq) return eq;
  }
  return true;
}

void PrintSeq(Printer& p, std::span<const Value> items, char open, char close) {
  p.out += open;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) p.out += ", ";
    p.Print(items[i]);
  }
  p.out += close;
}

// Counts the positions from lo towards hi, hi excluded, and gives 0 if hi lies the wrong way. For
// 0, 5, 2 it is (5 - 0 - 1) / 2 + 1 = 3, and for 4, -1, -2 also 3, for positions 4, 2 and 0. step
// must not be 0 or INT64_MIN, whose negation overflows; SliceIndices produces neither.
int64_t SliceLen(int64_t lo, int64_t hi, int64_t step) {
  if (step > 0) return lo < hi ? (hi - lo - 1) / step + 1 : 0;
  return lo > hi ? (lo - hi - 1) / -step + 1 : 0;
}

// Makes room for extra more elements without changing the size, and does nothing if the capacity
// already suffices. On failure v is left as it was. Callers must go through here before inserting,
// since a vector that grew by itself would bypass the element limit.
template <typename Vec>
Status GrowVec(Thread& t, Vec& v, size_t extra) {
  size_t need = v.size() + extra;
  if (need <= v.capacity()) return {};
  if (static_cast<int64_t>(need) > kMaxElements) {
    return Errorf("too many elements: %zu exceeds the limit of %lld", need,
                  static_cast<long long>(kMaxElements));
  }
  // At least doubling keeps repeated appends cheap: a full vector of 4 that needs one more goes to
  // 8, not 5. Where doubling would cross the element limit, the exact need, already known to be
  // within it, is used instead.
  size_t cap = std::max({need, v.capacity() * 2, size_t{4}});
  if (static_cast<int64_t>(cap) > kMaxElements) cap = need;
  // Only the added capacity is counted, since the existing storage was accounted for when it was
  // obtained.
  const size_t bytes = (cap - v.capacity()) * sizeof(Value);
  if constexpr (std::is_same_v<Vec, ValueVec>) {
    // A list's storage is charged by its allocator.
    if (Status s = t.heap().CheckRoom(bytes); !s.ok()) return s;
  } else {
    // A plain std::vector has no charging allocator, so its growth is charged to the heap
    // explicitly. Charging a ValueVec here too would count its bytes twice.
    if (Status s = t.heap().Charge(bytes); !s.ok()) return s;
  }
  v.reserve(cap);
  return {};
}
// The template body lives in this source file, so other translation units can link only against
// the two vector types instantiated here. A third type needs its own line.
template Status GrowVec(Thread&, ValueVec&, size_t);
template Status GrowVec(Thread&, std::vector<Value>&, size_t);

// Operators ------------------------------------------------------------------------

namespace {

// Binary for operands that are not both ints (or for / and in): kept apart,
// so that the int case does not pay for this function's frame.
[[gnu::noinline]] Result<Value> BinaryOther(Thread& t, BinaryOp op, Value x, Value y) {
  bool xi = x.is_int(), yi = y.is_int();
  bool arithmetic = op == BinaryOp::Plus || op == BinaryOp::Minus || op == BinaryOp::Star ||
                    op == BinaryOp::Slash || op == BinaryOp::SlashSlash || op == BinaryOp::Percent;
  // Two ints get here only for `/`, which gives a float: 7 / 2 is 3.5. This test must come before
  // the kind switch, which has no case for numbers. Bitwise operators are left out, so 1.0 & 1
  // ends as an unknown operation.
  if (arithmetic && (xi || x.is_float()) && (yi || y.is_float())) {
    Result<double> a = ToFloat(x);
    if (!a.ok()) return a.error();
    Result<double> b = ToFloat(y);
    if (!b.ok()) return b.error();
    return FloatBinary(op, *a, *b);
  }
  if (op == BinaryOp::In) {
    Result<bool> r = internal::In(t, x, y);
    if (!r.ok()) return r.error();
    return Value::Bool(*r);
  }
  // A non-object also gets kind Other as a placeholder, which is why the tests further down ask
  // is_object() as well before they call a hook.
  ObjKind xk = x.is_object() ? x.object()->kind() : ObjKind::Other;
  ObjKind yk = y.is_object() ? y.object()->kind() : ObjKind::Other;
  switch (op) {
    case BinaryOp::Plus:
      if (x.is_object() && y.is_object() && xk == yk) {
        switch (xk) {
          case ObjKind::String:
            return ConcatText<String>(t, x, y);
          case ObjKind::Bytes:
            return ConcatText<Bytes>(t, x, y);
          case ObjKind::List:
            return ConcatList(t, x.cast<List>(), y.cast<List>());
          case ObjKind::Tuple:
            return ConcatTuple(t, x, y);
          default:
            break;
        }
      }
      break;
    case BinaryOp::Star: {
      // Repetition works from either side: 3 * "ab" and "ab" * 3 both end with seq "ab" and n 3. A
      // large int is an object too, but it has been sorted into n by is_int().
      Value seq = xi ? y : x;
      Value n = xi ? x : y;
      if ((xi || yi) && seq.is_object()) {
        switch (seq.object()->kind()) {
          case ObjKind::String:
            return RepeatText<String>(t, seq, n);
          case ObjKind::Bytes:
            return RepeatText<Bytes>(t, seq, n);
          case ObjKind::List:
            return RepeatList(t, seq, n);
          case ObjKind::Tuple:
            return RepeatTuple(t, seq, n);
          default:
            break;
        }
      }
      break;
    }
    case BinaryOp::Percent:
      if (x.is_string()) return Interpolate(t, StrView(x), y);
      break;
    case BinaryOp::Pipe:
    case BinaryOp::Amp:
    case BinaryOp::Caret:
      if (x.is(ObjKind::Set) && y.is(ObjKind::Set)) return SetBinary(t, op, x.cast<Set>(), y);
      break;
    default:
      break;
  }
  // Host hooks run only when no built-in rule has returned. The left operand is asked first and
  // the right one only if the left declined with an empty optional; the last argument tells the
  // hook that its object stands on the right. An error is final and does not lead to the second
  // try.
  if (x.is_object() && xk == ObjKind::Other) {
    Result<std::optional<Value>> r = x.object()->Binary(t, op, y, false);
    if (!r.ok()) return r.error();
    if (*r) return **r;
  }
  if (y.is_object() && yk == ObjKind::Other) {
    Result<std::optional<Value>> r = y.object()->Binary(t, op, x, true);
    if (!r.ok()) return r.error();
    if (*r) return **r;
  }
  return UnknownBinary(op, x, y);
}

}  // namespace

Result<Value> Binary(Thread& t, BinaryOp op, Value x, Value y) {
  // True division of ints produces a float and `in` is not arithmetic, so both go the slower way
  // even for two ints.
  if (x.is_int() && y.is_int() && op != BinaryOp::Slash && op != BinaryOp::In) {
    return IntBinary(t, op, x, y);
  }
  return BinaryOther(t, op, x, y);
}

Result<Value> Unary(Thread& t, char op, Value x) {
  switch (op) {
    case '-':
      if (x.is_int()) return IntNegate(t, x);
      if (x.is_float()) return Value::Float(-x.float_value());
      break;
    case '+':
      if (x.is_int() || x.is_float()) return x;
      break;
    case '~':
      if (x.is_int()) return IntInvert(t, x);
      break;
    default:
      break;
  }
  // Numbers with no built-in rule, such as ~1.5, skip this and reach the error; only host objects
  // are offered the operator.
  if (x.is(ObjKind::Other)) {
    Result<std::optional<Value>> r = x.object()->Unary(t, op);
    if (!r.ok()) return r.error();
    if (*r) return **r;
  }
  return Errorf("unknown unary op: %c%s", op, TypeOf(x).c_str());
}

// y is the container and x the candidate, matching the source order `x in y`. An empty optional
// from Contains means that the type has no membership test, which is an error and not a false
// answer.
Result<bool> In(Thread& t, Value x, Value y) {
  if (y.is_object()) {
    Result<std::optional<bool>> r = y.object()->Contains(t, x);
    if (!r.ok()) return r.error();
    if (*r) return **r;
  }
  return UnknownBinary(BinaryOp::In, x, y);
}

Result<Value> GetIndex(Thread& t, Value x, Value k) {
  if (x.is_object()) {
    Object* o = x.object();
    switch (o->kind()) {
      case ObjKind::List: {
        const ValueVec& items = static_cast<List*>(o)->items();
        Result<int64_t> i = ElemIndex(k, static_cast<int64_t>(items.size()), "list");
        if (!i.ok()) return i.error();
        return items[*i];
      }
      case ObjKind::Tuple: {
        const Tuple* tu = static_cast<Tuple*>(o);
        Result<int64_t> i = ElemIndex(k, static_cast<int64_t>(tu->size()), "tuple");
        if (!i.ok()) return i.error();
        return (*tu)[*i];
      }
      case ObjKind::String:
      case ObjKind::Bytes:
      case ObjKind::Range: {
        // ElemIndex has already resolved negative positions and checked the range, so Index
        // receives a value from 0 up to the length, exclusive.
        Result<int64_t> i = ElemIndex(k, *o->Len(), o->TypeName());
        if (!i.ok()) return i.error();
        return o->Index(t, *i);
      }
      case ObjKind::Dict:
      // Dicts and host objects get the key untouched: for a dict, -1 is an ordinary key and must
      // not be counted from the end.
      case ObjKind::Other:
        return o->GetItem(t, k);
      default:
        break;
    }
  }
  return Errorf("unhandled index operation %s[%s]", TypeOf(x).c_str(), TypeOf(k).c_str());
}

Status SetIndex(Thread& t, Value x, Value k, Value v) {
  if (x.is_object()) return x.object()->SetItem(t, k, v);
  return Errorf("%s value does not support item assignment", TypeOf(x).c_str());
}

Result<Value> SliceOf(Thread& t, Value x, Value lo, Value hi, Value step) {
  if (x.is_object()) {
    Object* o = x.object();
    switch (o->kind()) {
      case ObjKind::String:
      case ObjKind::Bytes:
      case ObjKind::List:
      case ObjKind::Tuple:
      case ObjKind::Range:
      case ObjKind::Other: {
        std::optional<int64_t> n = o->Len();
        // A host object without a length cannot resolve negative or omitted bounds, so it leaves
        // the switch and gets the same error as a value that has no slices at all.
        if (!n) break;
        int64_t start, stop, s;
        if (Status st = SliceIndices(lo, hi, step, *n, &start, &stop, &s); !st.ok()) {
          return st.error();
        }
        return o->Slice(t, start, stop, s);
      }
      default:
        break;
    }
  }
  return Errorf("%s value cannot be sliced", TypeOf(x).c_str());
}

// Turns the three optional bounds into positions that SliceLen and Slice can use directly. For
// length 5, [-3:] gives start 2, stop 5, step 1, and [::-1] gives start 4, stop -1, step -1. The
// step is settled first because its sign selects the defaults and limits of the others.
Status SliceIndices(Value lo, Value hi, Value step, int64_t n, int64_t* start, int64_t* stop,
                    int64_t* step_out) {
  int64_t s = 1;
  if (!step.is_none()) {
    if (!step.is_int()) return Errorf("slice step: got %s, want int", TypeOf(step).c_str());
    std::optional<int64_t> v = Int64(step);
    // A step beyond int64 reaches at most one element either way.
    s = v ? *v : (IntSign(step) > 0 ? INT64_MAX : -INT64_MAX);
    if (s == 0) return Errorf("zero is not a valid slice step");
    // INT64_MIN has no positive counterpart in int64, so it is moved up by one to let SliceLen
    // negate the step.
    if (s == INT64_MIN) s = -INT64_MAX;
  }
  auto bound = [n](Value v, const char* what, int64_t def, int64_t min, int64_t max,
                   int64_t* out) -> Status {
    if (v.is_none()) {
      *out = def;
      return {};
    }
    if (!v.is_int()) return Errorf("slice %s: got %s, want int", what, TypeOf(v).c_str());
    std::optional<int64_t> i64 = Int64(v);
    // A bound too large for int64 is replaced by the extreme of the same sign, which the clamp
    // then brings to the nearest end. Adding n touches only negative values and so cannot
    // overflow.
    int64_t i = i64 ? *i64 : (IntSign(v) > 0 ? INT64_MAX : INT64_MIN);
    if (i < 0) i += n;
    *out = std::clamp(i, min, max);
    return {};
  };
  Status st =
      s > 0 ? bound(lo, "start", 0, 0, n, start) : bound(lo, "start", n - 1, -1, n - 1, start);
  if (!st.ok()) return st;
  st = s > 0 ? bound(hi, "end", n, 0, n, stop) : bound(hi, "end", -1, -1, n - 1, stop);
  if (!st.ok()) return st;
  *step_out = s;
  return {};
}

// Maps a script index to a position from 0 to n - 1, counting negatives from the end. With length
// 3, -1 becomes 2, while -4 becomes -1 and fails. An int beyond the small range skips the
// arithmetic and is reported as out of range; the message shows the index as written, not the
// adjusted one.
Result<int64_t> ElemIndex(Value k, int64_t n, std::string_view what) {
  if (k.is_small_int()) [[likely]] {
    int64_t i = k.int_value();
    if (i < 0) i += n;
    if (i >= 0 && i < n) return i;
  } else if (!k.is_int()) {
    return Errorf("%.*s index: got %s, want int", static_cast<int>(what.size()), what.data(),
                  TypeOf(k).c_str());
  }
  return Errorf("%.*s index out of range (index %s, length %lld)", static_cast<int>(what.size()),
                what.data(), IntToString(k).c_str(), static_cast<long long>(n));
}

Result<int64_t> RepeatCount(Value n, int64_t elem_size) {
  if (!n.is_int()) return Errorf("repeat count: got %s, want int", TypeOf(n).c_str());
  // A negative count repeats zero times.
  if (IntSign(n) <= 0 || elem_size == 0) return int64_t{0};
  std::optional<int64_t> k = Int64(n);
  // Dividing the limit avoids computing a product that might overflow. It relies on elem_size not
  // being 0, which the test above has ruled out, and gives callers a count whose product with
  // elem_size is at most kMaxElements.
  if (!k || *k > kMaxElements / elem_size) {
    return Errorf("repetition too large: %s copies of %lld elements exceed the limit of %lld",
                  IntToString(n).c_str(), static_cast<long long>(elem_size),
                  static_cast<long long>(kMaxElements));
  }
  return *k;
}

// Appends to out and keeps what it already holds. Lists and tuples are copied in one go, without
// an iterator. If a later step fails, out may keep the elements gathered so far.
Status Collect(Thread& t, Value iterable, std::vector<Value>& out) {
  if (const List* l = iterable.as<List>()) {
    if (Status s = GrowVec(t, out, l->items().size()); !s.ok()) return s;
    out.insert(out.end(), l->items().begin(), l->items().end());
    return {};
  }
  if (const Tuple* tu = iterable.as<Tuple>()) {
    if (Status s = GrowVec(t, out, tu->size()); !s.ok()) return s;
    out.insert(out.end(), tu->items().begin(), tu->items().end());
    return {};
  }
  Result<std::unique_ptr<Iterator>> it = Iterate(t, iterable);
  if (!it.ok()) return it.error();
  // A known length allows one reservation up front, but it serves only as a hint: the loop still
  // checks the capacity and ends when Next returns false. The iterator is already open here, so
  // the error paths have to call Done before leaving.
  if (std::optional<int64_t> n = Len(iterable); n && *n > 0) {
    if (Status s = GrowVec(t, out, static_cast<size_t>(*n)); !s.ok()) {
      (*it)->Done();
      return s;
    }
  }
  Value v;
  while ((*it)->Next(&v)) {
    // Grows through GrowVec before push_back would reallocate by itself, so that the heap is
    // charged and the element limit holds even for an iterable of unknown length.
    if (out.size() == out.capacity()) {
      if (Status s = GrowVec(t, out, 1); !s.ok()) {
        (*it)->Done();
        return s;
      }
    }
    out.push_back(v);
  }
  (*it)->Done();
  return {};
}

}  // namespace internal

using internal::EqualDepth;

// Public operations ---------------------------------------------------------------

Result<bool> Equal(Thread& t, Value x, Value y) { return EqualDepth(t, x, y, 0); }

Result<bool> Compare(Thread& t, CompareOp op, Value x, Value y) {
  return internal::CompareDepth(t, op, x, y, 0);
}

// Has to agree with EqualDepth: values that compare equal, such as 1 and 1.0, need equal hashes or
// a dict lookup would miss them. Bools do not equal ints and so can have constants of their own.
Result<uint64_t> Hash(Thread& t, Value x) {
  switch (x.tag()) {
    case Value::Tag::None:
      return uint64_t{0x6e6f6e65ull};
    case Value::Tag::Bool:
      return x.bool_value() ? uint64_t{0x74727565ull} : uint64_t{0x66616c73ull};
    case Value::Tag::Int:
      return internal::HashInt64(x.int_value());
    case Value::Tag::Float:
      return internal::HashDouble(x.float_value());
    case Value::Tag::Object:
      // Strings, the common dict keys, use their own hash() without a virtual call. Other objects
      // answer through Hash, which can return an error.
      if (x.is_string()) return x.cast<String>()->hash();
      return x.object()->Hash(t);
  }
  return uint64_t{0};
}

std::optional<int64_t> Len(Value x) {
  if (x.is_object()) return x.object()->Len();
  return std::nullopt;
}

Result<std::unique_ptr<Iterator>> Iterate(Thread& t, Value x) {
  if (x.is_object()) {
    // A null iterator is how an object says that it cannot be iterated; it is turned into an error
    // here, so callers that test the result never hold a null pointer.
    std::unique_ptr<Iterator> it = x.object()->Iterate(t);
    if (it) return it;
  }
  return Errorf("%s is not iterable", TypeOf(x).c_str());
}

Result<Value> Call(Thread& t, Value fn, std::span<const Value> args,
                   std::span<const Kwarg> kwargs) {
  if (fn.is_object()) {
    // Native code that a call from here runs (a builtin, a host callable)
    // holds values the collector cannot see, so it counts as an entry from
    // native code and keeps collections out of any Starlark it calls back.
    std::optional<vm::NativeEntry> entry;
    // entry is declared outside this condition so that it lives until the call below has returned;
    // inside a narrower scope it would end before the native code runs. A Starlark function leaves
    // it empty.
    if (!fn.is(ObjKind::Function)) entry.emplace(t);
    if (kwargs.empty())
      return fn.object()->Call(t, internal::PositionalArgs(args.data(), args.size()));
    return fn.object()->Call(t, Args{args, kwargs});
  }
  return Errorf("invalid call of non-function (%s)", TypeOf(fn).c_str());
}

Result<Value> GetAttr(Thread& t, Value x, std::string_view name) {
  std::vector<std::string> names;
  if (x.is_object()) {
    Result<std::optional<Value>> r = x.object()->Attr(t, name);
    if (!r.ok()) return r.error();
    if (*r) return **r;
    // Names are collected only after the lookup has failed, so a successful access does not pay
    // for them. A non-object leaves the list empty and gets the message without a hint.
    x.object()->AttrNames(names);
  }
  std::string hint;
  // Allows one edit per three characters of the name, but at least one; the added 1 makes up for
  // the strict comparison below. For "apend" the bound is 2, so "append" at distance 1 is
  // suggested. On a tie the name seen first stays.
  size_t best = std::max<size_t>(1, name.size() / 3) + 1;
  for (const std::string& n : names) {
    size_t d = Distance(name, n);
    if (d < best) {
      best = d;
      hint = " (did you mean ." + n + "?)";
    }
  }
  return Errorf("%s has no .%.*s field or method%s", TypeOf(x).c_str(),
                static_cast<int>(name.size()), name.data(), hint.c_str());
}

// Freezes v and what its Freeze overrides pass back to this function. A call made from inside such
// an override only queues its object, which may still be unfrozen on return. Cycles end because an
// object already frozen is skipped, so an override has to mark its own object.
void Freeze(Value v) {
  if (!v.is_object()) return;
  Object* o = v.object();
  if (o == nullptr || o->frozen()) return;
  if (t_freeze_work != nullptr) {
    t_freeze_work->push_back(o);
    return;
  }
  std::vector<Object*> work{o};
  t_freeze_work = &work;
  while (!work.empty()) {
    Object* next = work.back();
    work.pop_back();
    // An object reachable by two paths can be queued twice before its first turn, so the flag is
    // tested again here.
    if (!next->frozen()) next->Freeze();
  }
  // work is a local vector, so the pointer must be cleared before it goes out of scope, or the
  // next Freeze on this thread would push to a dead list.
  t_freeze_work = nullptr;
}

}  // namespace fenra::starlark
