// List-like and dict-like host values: what the interpreter provides on top
// of the few operations a host type implements (size, read, write), so that
// such values answer operators, iteration and the built-in list and dict
// methods exactly as lists and dicts do.
#include "starlark/eval/builtins.h"
#include "starlark/eval/ops.h"

namespace fenra::starlark {

using internal::Errorf;

namespace {

// Iterates a host container by position. The container is busy meanwhile,
// so it refuses changes and positions stay valid; a frozen one is never
// written. A read that fails ends the iteration early (host reads only fail
// for data the interpreter has no value for).
template <typename C, typename Read>
class HostIterator final : public Iterator {
 public:
  // A frozen container gets a null counter, so neither this constructor nor Done touches it.
  // Otherwise each open iterator adds one: two nested loops over the same value bring the count to
  // 2, and it returns to 0 only when both have finished.
  HostIterator(Thread& t, C* c, uint32_t* iterating, Read read)
      : t_(t), c_(c), iterating_(c->frozen() ? nullptr : iterating), read_(read) {
    if (iterating_ != nullptr) ++*iterating_;
  }
  // Releases the count when a loop is abandoned before Done is called. The qualified name makes it
  // a direct call, as virtual dispatch is of no use in a destructor.
  ~HostIterator() override { HostIterator::Done(); }
  bool Next(Value* out) override {
    // The size is read again on each step, and an empty container stops at once.
    if (i_ >= c_->size()) return false;
    Result<Value> v = (c_->*read_)(t_, i_++);
    if (!v.ok()) return false;
    *out = *v;
    return true;
  }
  // May be called repeatedly: clearing the pointer makes later calls, including the destructor's,
  // do nothing, so the count drops once per iterator.
  void Done() override {
    if (iterating_ != nullptr) {
      --*iterating_;
      iterating_ = nullptr;
    }
  }
  // The iterator holds only a raw pointer, so it reports the container to the tracer itself.
  bool Trace(Tracer& tracer) const override {
    tracer.VisitObject(c_);
    return true;
  }

 private:
  Thread& t_;
  C* c_;
  uint32_t* iterating_;
  Read read_;
  int64_t i_ = 0;
};

}  // namespace

// Null for anything that is not a list-like host value, real lists included, so callers that
// accept both must test for ObjKind::List separately.
const ListLike* AsListLike(Value v) {
  return v.is(ObjKind::Other) ? dynamic_cast<const ListLike*>(v.object()) : nullptr;
}

const DictLike* AsDictLike(Value v) {
  return v.is(ObjKind::Other) ? dynamic_cast<const DictLike*>(v.object()) : nullptr;
}

// List-like values -----------------------------------------------------------------

Result<List*> ListLike::ToList(Thread& t) const {
  int64_t n = size();
  std::vector<Value> items;
  // Charged before the reserve, so a huge size ends in an error instead of a large allocation.
  if (Status s = t.heap().Charge(static_cast<size_t>(n) * sizeof(Value)); !s.ok()) {
    return s.error();
  }
  items.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    Result<Value> v = At(t, i);
    if (!v.ok()) return v.error();
    items.push_back(*v);
  }
  Result<Value> l = internal::NewList(t, std::move(items), true);
  if (!l.ok()) return l.error();
  return l->cast<List>();
}

// Mutability is checked before the index, so a refused write reports that first. The write is a
// one-element Splice: position 2 replaces the range from 2 up to but excluding 3, leaving the
// length unchanged.
Status ListLike::SetItem(Thread& t, Value key, Value v) {
  if (Status s = CheckMutable("assign to element of"); !s.ok()) return s;
  Result<int64_t> i = internal::ElemIndex(key, size(), TypeName());
  if (!i.ok()) return i.error();
  const Value item[1] = {v};
  return Splice(t, *i, *i + 1, item);
}

std::unique_ptr<Iterator> ListLike::Iterate(Thread& t) {
  return std::make_unique<HostIterator<ListLike, decltype(&ListLike::At)>>(t, this, &iterating_,
                                                                           &ListLike::At);
}

// A linear scan that stops at the first match, so a failing read matters only if it comes before
// one.
Result<std::optional<bool>> ListLike::Contains(Thread& t, Value x) const {
  for (int64_t i = 0; i < size(); ++i) {
    Result<Value> e = At(t, i);
    if (!e.ok()) return e.error();
    Result<bool> eq = internal::EqualDepth(t, *e, x, 0);
    if (!eq.ok()) return eq.error();
    if (*eq) return std::optional<bool>(true);
  }
  return std::optional<bool>(false);
}

Result<std::optional<Value>> ListLike::Attr(Thread& t, std::string_view name) const {
  return internal::MethodAttrOf(t, ObjKind::List, Value(const_cast<ListLike*>(this)), name);
}

void ListLike::AttrNames(std::vector<std::string>& out) const {
  for (const internal::MethodDef& m : internal::Methods(ObjKind::List)) out.emplace_back(m.name);
}

Result<std::optional<Value>> ListLike::Binary(Thread& t, BinaryOp op, Value other, bool right) {
  // The operators of lists, on a list of the current elements.
  bool concat = op == BinaryOp::Plus && (other.is(ObjKind::List) || AsListLike(other) != nullptr);
  bool repeat = op == BinaryOp::Star && other.is_int();
  // An empty result means the operator is not handled here, which differs from an error; no
  // elements have been copied yet.
  if (!concat && !repeat) return std::optional<Value>();
  Result<List*> self = ToList(t);
  if (!self.ok()) return self.error();
  // With both sides converted, the call below sees only real lists, or a list and an int.
  if (const ListLike* o = AsListLike(other)) {
    Result<List*> l = o->ToList(t);
    if (!l.ok()) return l.error();
    other = *l;
  }
  // Operand order matters for concatenation. If this value holds 2 and 3, [1] + value arrives with
  // right set and must give [1, 2, 3].
  Result<Value> r = right ? internal::Binary(t, op, other, *self)
                          : internal::Binary(t, op, *self, other);
  if (!r.ok()) return r.error();
  return std::optional<Value>(*r);
}

// Dict-like values -----------------------------------------------------------------

Result<Dict*> DictLike::ToDict(Thread& t) const {
  auto* d = t.heap().New<Dict>();
  for (int64_t i = 0; i < size(); ++i) {
    Result<Value> k = KeyAt(t, i);
    if (!k.ok()) return k.error();
    Result<std::optional<Value>> v = Lookup(t, *k);
    if (!v.ok()) return v.error();
    // A key that KeyAt reports but Lookup does not find is kept, with a default Value.
    if (Status s = d->table().Put(t, *k, v->value_or(Value())); !s.ok()) return s.error();
  }
  return d;
}

// Turns an absent key into an error, while a failed Lookup passes its own error on.
Result<Value> DictLike::GetItem(Thread& t, Value key) const {
  Result<std::optional<Value>> v = Lookup(t, key);
  if (!v.ok()) return v.error();
  if (!v->has_value()) return Errorf("key %s not in dict", key.Repr().c_str());
  return **v;
}

Status DictLike::SetItem(Thread& t, Value key, Value v) {
  if (Status s = CheckMutable("insert into"); !s.ok()) return s;
  return Store(t, key, v);
}

// Reads through KeyAt, so a loop yields keys, as with a dict.
std::unique_ptr<Iterator> DictLike::Iterate(Thread& t) {
  return std::make_unique<HostIterator<DictLike, decltype(&DictLike::KeyAt)>>(
      t, this, &iterating_, &DictLike::KeyAt);
}

// A failed Lookup is an error, not a false answer.
Result<std::optional<bool>> DictLike::Contains(Thread& t, Value x) const {
  Result<std::optional<Value>> v = Lookup(t, x);
  if (!v.ok()) return v.error();
  return std::optional<bool>(v->has_value());
}

Result<std::optional<Value>> DictLike::Attr(Thread& t, std::string_view name) const {
  return internal::MethodAttrOf(t, ObjKind::Dict, Value(const_cast<DictLike*>(this)), name);
}

// Lists the method table of the same kind that Attr resolves names against.
void DictLike::AttrNames(std::vector<std::string>& out) const {
  for (const internal::MethodDef& m : internal::Methods(ObjKind::Dict)) out.emplace_back(m.name);
}

}  // namespace fenra::starlark
