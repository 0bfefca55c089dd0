// Dicts: mutable mappings that keep insertion order.
#include "starlark/eval/internal.h"
#include "starlark/eval/ops.h"

namespace fenra::starlark {

using internal::Errorf;

// Absence and failure stay distinct: a missing key gives an empty optional, while a failed lookup
// gives an error.
Result<std::optional<Value>> Dict::Get(Thread& t, Value key) const {
  Result<HashTable::Entry*> e = table_.Find(t, key);
  if (!e.ok()) return e.error();
  if (*e == nullptr) return std::optional<Value>();
  return std::optional<Value>((*e)->value);
}

Status Dict::Set(Thread& t, Value key, Value value) {
  // The check comes before Put, so a refused insertion leaves the table untouched.
  if (Status s = CheckMutable("insert into"); !s.ok()) return s;
  return table_.Put(t, key, value);
}

void Dict::Repr(Printer& p) const {
  // Enter fails when this dict is already being printed further up, so a dict that contains itself
  // ends as {...}. That path returns without Leave, which pairs only with a successful Enter.
  if (!p.Enter(this)) {
    p.out += "{...}";
    return;
  }
  p.out += '{';
  bool first = true;
  table_.ForEach([&](const HashTable::Entry& e) {
    if (!first) p.out += ", ";
    first = false;
    p.Print(e.key);
    p.out += ": ";
    p.Print(e.value);
  });
  p.out += '}';
  p.Leave();
}

// Insertion order is ignored: {1: 2, 3: 4} equals {3: 4, 1: 2}, since each key is looked up in
// other. The cast requires other to be a Dict.
Result<bool> Dict::Equal(Thread& t, const Object& other, int depth) const {
  const HashTable& o = static_cast<const Dict&>(other).table_;
  // With equal sizes, finding every key of this dict in other rules out extra keys there, so one
  // pass is enough.
  if (o.size() != table_.size()) return false;
  for (size_t i = 0; i < table_.span(); ++i) {
    const HashTable::Entry& e = table_.at(i);
    // Slots up to span() can hold entries that are no longer live.
    if (!e.live) continue;
    Result<HashTable::Entry*> f = o.Find(t, e.key);
    if (!f.ok()) return f.error();
    if (*f == nullptr) return false;
    Result<bool> eq = internal::EqualDepth(t, e.value, (*f)->value, depth + 1);
    if (!eq.ok() || !*eq) return eq;
  }
  return true;
}

Result<std::optional<Value>> Dict::Attr(Thread& t, std::string_view name) const {
  return internal::MethodAttr(t, Value(const_cast<Dict*>(this)), name);
}

void Dict::AttrNames(std::vector<std::string>& out) const {
  for (const internal::MethodDef& m : internal::Methods(ObjKind::Dict)) out.emplace_back(m.name);
}

// Unlike Get, a missing key is an error here.
Result<Value> Dict::GetItem(Thread& t, Value key) const {
  Result<HashTable::Entry*> e = table_.Find(t, key);
  if (!e.ok()) return e.error();
  if (*e == nullptr) return Errorf("key %s not in dict", key.Repr().c_str());
  return (*e)->value;
}

Status Dict::SetItem(Thread& t, Value key, Value v) { return Set(t, key, v); }

std::unique_ptr<Iterator> Dict::Iterate(Thread&) {
  return std::make_unique<internal::KeyIterator<Dict>>(this);
}

Result<std::optional<bool>> Dict::Contains(Thread& t, Value x) const {
  return internal::TableContains(t, table_, x);
}

bool Dict::Trace(Tracer& tracer) const {
  table_.ForEach([&](const HashTable::Entry& e) {
    tracer.Visit(e.key);
    tracer.Visit(e.value);
  });
  return true;
}

void Dict::Freeze() {
  if (frozen_) return;
  // Set before visiting the entries, so a dict reachable from itself stops at the check above
  // instead of recursing forever.
  frozen_ = true;
  table_.ForEach([](const HashTable::Entry& e) {
    starlark::Freeze(e.key);
    starlark::Freeze(e.value);
  });
}

}  // namespace fenra::starlark
