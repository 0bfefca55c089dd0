// Tuples: immutable sequences with their elements inline after the header.
#include <new>

#include "starlark/eval/internal.h"
#include "starlark/eval/ops.h"

namespace fenra::starlark {

using internal::Errorf;

namespace {

// Builds, reads and walks tuples whose elements sit inline in one heap block. Slots are filled
// right after New, before the tuple is handed out; afterwards only the frozen flag changes, so an
// iterator or a whole-tuple slice can refer to the original without a copy. Hashing, equality and
// printing recurse into the elements, and each either bounds its depth or passes a depth on.
class TupleIterator final : public Iterator {
 public:
  explicit TupleIterator(const Tuple* t) : tuple_(t) {}
  bool Next(Value* out) override {
    if (i_ >= tuple_->size()) return false;
    *out = (*tuple_)[i_++];
    return true;
  }
  bool Trace(Tracer& tracer) const override {
    tracer.VisitObject(tuple_);
    return true;
  }

 private:
  // Not owned: Trace reports it so that a collection during a loop keeps the tuple alive.
  const Tuple* tuple_;
  size_t i_ = 0;
};

// Nesting depth of tuple hashing on this thread: Hash has no depth
// parameter, and a deeply nested tuple must fail rather than overflow the stack.
thread_local int t_hash_depth = 0;

}  // namespace

Tuple* Tuple::New(Heap& h, size_t n) {
  if (n == 0) {
    // One shared, frozen empty tuple.
    static Tuple* empty = [] {
      // It comes from the immortal heap because tuples of every heap may point to it, so no single
      // heap may free it.
      void* p = ImmortalHeap().Allocate(sizeof(Tuple));
      auto* t = new (p) Tuple(0);
      t->frozen_ = true;
      return t;
    }();
    return empty;
  }
  const size_t bytes = sizeof(Tuple) + n * sizeof(Value);
  void* p = h.AllocateObject(bytes);
  auto* t = new (p) Tuple(n);
  for (size_t i = 0; i < n; ++i) new (&t->items_[i]) Value();
  h.Register(t, bytes, false);
  return t;
}

Tuple* Tuple::New(Heap& h, std::span<const Value> items) {
  Tuple* t = New(h, items.size());
  for (size_t i = 0; i < items.size(); ++i) t->items_[i] = items[i];
  return t;
}

void Tuple::Repr(Printer& p) const {
  if (!p.Enter(this)) {
    p.out += "(...)";
    return;
  }
  // A lone element needs the trailing comma: (1,) is a tuple, (1) is just 1.
  if (size_ == 1) {
    p.out += '(';
    p.Print(items_[0]);
    p.out += ",)";
  } else {
    internal::PrintSeq(p, items(), '(', ')');
  }
  p.Leave();
}

Result<uint64_t> Tuple::Hash(Thread& t) const {
  if (t_hash_depth >= internal::kMaxDepth) {
    return Errorf("hash: tuple nested more than %d levels deep", internal::kMaxDepth);
  }
  // Each exit below must undo this, or later hashes on the thread would fail too early.
  ++t_hash_depth;
  uint64_t h = 0x345678ull + size_;
  for (size_t i = 0; i < size_; ++i) {
    Result<uint64_t> e = starlark::Hash(t, items_[i]);
    if (!e.ok()) {
      --t_hash_depth;
      return e.error();
    }
    h = internal::HashCombine(h, *e);
  }
  --t_hash_depth;
  return h;
}

Result<bool> Tuple::Equal(Thread& t, const Object& other, int depth) const {
  return internal::SeqEqual(t, items(), static_cast<const Tuple&>(other).items(), depth);
}

Result<int> Tuple::Compare(Thread& t, const Object& other, int depth) const {
  return internal::SeqCompare3(t, items(), static_cast<const Tuple&>(other).items(), depth);
}

// i must already be in range: nothing is checked here.
Result<Value> Tuple::Index(Thread&, int64_t i) const { return items_[i]; }

Result<Value> Tuple::Slice(Thread& t, int64_t lo, int64_t hi, int64_t step) const {
  // Only a full forward slice can share this tuple; t[::-1] has the same length but needs a new
  // one.
  if (step == 1 && lo == 0 && hi == static_cast<int64_t>(size_)) {
    return Value(const_cast<Tuple*>(this));
  }
  int64_t n = internal::SliceLen(lo, hi, step);
  Tuple* r = New(t.heap(), n);
  // With lo 4, step -2 and n 2 this copies elements 4 and 2.
  for (int64_t k = 0, i = lo; k < n; ++k, i += step) r->items_[k] = items_[i];
  return Value(r);
}

std::unique_ptr<Iterator> Tuple::Iterate(Thread&) { return std::make_unique<TupleIterator>(this); }

Result<std::optional<bool>> Tuple::Contains(Thread& t, Value x) const {
  for (size_t i = 0; i < size_; ++i) {
    Result<bool> eq = internal::EqualDepth(t, items_[i], x, 0);
    if (!eq.ok()) return eq.error();
    if (*eq) return std::optional<bool>(true);
  }
  return std::optional<bool>(false);
}

bool Tuple::Trace(Tracer& tracer) const {
  for (size_t i = 0; i < size_; ++i) tracer.Visit(items_[i]);
  return true;
}

void Tuple::Freeze() {
  if (frozen_) return;
  // Set before the elements are visited, so a cycle back to this tuple ends here.
  frozen_ = true;
  for (size_t i = 0; i < size_; ++i) starlark::Freeze(items_[i]);
}

}  // namespace fenra::starlark
