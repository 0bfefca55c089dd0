// Sets: mutable, insertion-ordered collections of hashable values.
#include "starlark/eval/internal.h"
#include "starlark/eval/ops.h"

namespace fenra::starlark {

Status Set::Add(Thread& t, Value x) {
  if (Status s = CheckMutable("insert into"); !s.ok()) return s;
  // The elements are the table's keys; the value slot just gets an empty Value. A failure in Put
  // is passed on to the caller.
  return table_.Put(t, x, Value());
}

void Set::Repr(Printer& p) const {
  // Enter refuses a set that is already being printed, which ends the recursion. This path must
  // not call Leave, as only a successful Enter is paired with one.
  if (!p.Enter(this)) {
    p.out += "set([...])";
    return;
  }
  p.out += "set([";
  bool first = true;
  table_.ForEach([&](const HashTable::Entry& e) {
    if (!first) p.out += ", ";
    first = false;
    p.Print(e.key);
  });
  p.out += "])";
  p.Leave();
}

Result<bool> Set::Equal(Thread& t, const Object& other, int) const {
  const HashTable& o = static_cast<const Set&>(other).table_;
  // With equal sizes and no duplicate keys, finding each key of this set in the other is enough;
  // no reverse check is needed, and insertion order plays no part.
  if (o.size() != table_.size()) return false;
  for (size_t i = 0; i < table_.span(); ++i) {
    const HashTable::Entry& e = table_.at(i);
    // span() also covers entries that are no longer live, and those must not be looked up.
    if (!e.live) continue;
    Result<HashTable::Entry*> f = o.Find(t, e.key);
    if (!f.ok()) return f.error();
    if (*f == nullptr) return false;
  }
  return true;
}

Result<std::optional<Value>> Set::Attr(Thread& t, std::string_view name) const {
  return internal::MethodAttr(t, Value(const_cast<Set*>(this)), name);
}

void Set::AttrNames(std::vector<std::string>& out) const {
  for (const internal::MethodDef& m : internal::Methods(ObjKind::Set)) out.emplace_back(m.name);
}

std::unique_ptr<Iterator> Set::Iterate(Thread&) {
  // Unless the set is frozen, the iterator raises its iterating() count until Done or destruction,
  // so iterators must not be kept longer than needed.
  return std::make_unique<internal::KeyIterator<Set>>(this);
}

Result<std::optional<bool>> Set::Contains(Thread& t, Value x) const {
  return internal::TableContains(t, table_, x);
}

bool Set::Trace(Tracer& tracer) const {
  table_.ForEach([&](const HashTable::Entry& e) { tracer.Visit(e.key); });
  return true;
}

void Set::Freeze() {
  if (frozen_) return;
  // Set before visiting the elements, so a path that leads back to this set stops at the check
  // above instead of recursing forever.
  frozen_ = true;
  table_.ForEach([](const HashTable::Entry& e) { starlark::Freeze(e.key); });
}

}  // namespace fenra::starlark
