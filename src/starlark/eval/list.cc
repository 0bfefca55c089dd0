// Lists: mutable sequences whose growth is charged to the thread's budget.
#include "starlark/eval/internal.h"
#include "starlark/eval/ops.h"

namespace fenra::starlark {

namespace {

// Iterates by position: a list cannot change length while it is iterated.
class ListIterator final : public Iterator {
 public:
  // busy_ records whether this iterator raised the count, so Done lowers it only if the
  // constructor raised it, even when the list is frozen in between.
  explicit ListIterator(List* l) : list_(l), busy_(!l->frozen()) {
    // A frozen list may be shared between threads, so it is never written.
    if (busy_) ++list_->iterating();
  }
  ~ListIterator() override { ListIterator::Done(); }
  bool Next(Value* out) override {
    if (i_ >= list_->items().size()) return false;
    *out = list_->items()[i_++];
    return true;
  }
  // Clearing busy_ makes a second call harmless: an explicit Done followed by the destructor
  // lowers the count once.
  void Done() override {
    if (busy_) {
      --list_->iterating();
      busy_ = false;
    }
  }
  bool Trace(Tracer& tracer) const override {
    tracer.VisitObject(list_);
    return true;
  }

 private:
  List* list_;
  size_t i_ = 0;
  bool busy_;
};

}  // namespace

Status List::Append(Thread& t, Value v) {
  if (Status s = CheckMutable("append to"); !s.ok()) return s;
  // Growth goes through GrowVec before push_back, so a refused charge comes back as a Status with
  // the list unchanged, and push_back itself never reallocates.
  if (items_.size() == items_.capacity()) {
    if (Status s = internal::GrowVec(t, items_, 1); !s.ok()) return s;
  }
  items_.push_back(v);
  return {};
}

void List::Repr(Printer& p) const {
  // When Enter refuses, the list prints as a placeholder and Leave is not called; Leave pairs only
  // with an Enter that succeeded.
  if (!p.Enter(this)) {
    p.out += "[...]";
    return;
  }
  internal::PrintSeq(p, items_, '[', ']');
  p.Leave();
}

// The cast is unchecked: the caller must already know that other is a list. Compare relies on the
// same.
Result<bool> List::Equal(Thread& t, const Object& other, int depth) const {
  return internal::SeqEqual(t, items_, static_cast<const List&>(other).items_, depth);
}

Result<int> List::Compare(Thread& t, const Object& other, int depth) const {
  return internal::SeqCompare3(t, items_, static_cast<const List&>(other).items_, depth);
}

Result<std::optional<Value>> List::Attr(Thread& t, std::string_view name) const {
  return internal::MethodAttr(t, Value(const_cast<List*>(this)), name);
}

void List::AttrNames(std::vector<std::string>& out) const {
  for (const internal::MethodDef& m : internal::Methods(ObjKind::List)) out.emplace_back(m.name);
}

// No bounds check here: the caller must pass i in [0, size), with negative indices already
// resolved.
Result<Value> List::Index(Thread&, int64_t i) const { return items_[i]; }

Status List::SetItem(Thread&, Value key, Value v) {
  if (Status s = CheckMutable("assign to element of"); !s.ok()) return s;
  Result<int64_t> i = internal::ElemIndex(key, static_cast<int64_t>(items_.size()), "list");
  if (!i.ok()) return i.error();
  items_[*i] = v;
  return {};
}

Result<Value> List::Slice(Thread& t, int64_t lo, int64_t hi, int64_t step) const {
  List* l = t.heap().New<List>(t.heap());
  int64_t n = internal::SliceLen(lo, hi, step);
  if (n == 0) return Value(l);
  if (Status s = internal::GrowVec(t, l->items_, n); !s.ok()) return s.error();
  if (step == 1) {
    l->items_.assign(items_.begin() + lo, items_.begin() + hi);
  } else {
    // Counting k up to n, not testing i against hi, lets one loop serve both directions: lo=5,
    // step=-2 and n=3 copy elements 5, 3 and 1. The room for n was made above, so push_back does
    // not reallocate.
    for (int64_t k = 0, i = lo; k < n; ++k, i += step) l->items_.push_back(items_[i]);
  }
  return Value(l);
}

std::unique_ptr<Iterator> List::Iterate(Thread&) { return std::make_unique<ListIterator>(this); }

Result<std::optional<bool>> List::Contains(Thread& t, Value x) const {
  for (const Value& e : items_) {
    Result<bool> eq = internal::EqualDepth(t, e, x, 0);
    if (!eq.ok()) return eq.error();
    if (*eq) return std::optional<bool>(true);
  }
  return std::optional<bool>(false);
}

bool List::Trace(Tracer& tracer) const {
  // A long list's elements are mostly cold memory, and marking writes to
  // each: fetch the ones a few places ahead of the one marked.
  constexpr size_t kAhead = 8;
  const Value* v = items_.data();
  const size_t n = items_.size();
  for (size_t i = 0; i < n; ++i) {
    // The bound keeps the lookahead inside the array: with 10 elements, only i=0 and i=1 prefetch,
    // for elements 8 and 9.
    if (i + kAhead < n && v[i + kAhead].is_object()) __builtin_prefetch(v[i + kAhead].object(), 1);
    tracer.Visit(v[i]);
  }
  return true;
}

void List::Freeze() {
  if (frozen_) return;
  // Set before visiting the elements, so a list that contains itself, directly or through others,
  // stops at the check above instead of recursing forever.
  frozen_ = true;
  for (const Value& e : items_) starlark::Freeze(e);
}

}  // namespace fenra::starlark
