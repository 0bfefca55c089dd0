// The methods of dict values, and of dict-like host values through the same code.
#include "starlark/eval/builtins.h"
#include "starlark/eval/ops.h"

namespace fenra::starlark::internal {

namespace {

// The receiver of a dict method: a dict, or a host value that stands for one
// (whose entries are made when read and whose writes go to the host).
class Recv {
 public:
  explicit Recv(const Builtin& self) : Recv(self.receiver()) {}
  // Exactly one of dict_ and host_ is set, and the other methods branch on dict_. The cast to
  // DictLike is unchecked, so a value that is not a dict must be a DictLike object.
  explicit Recv(Value v)
      : dict_(v.as<Dict>()),
        host_(dict_ != nullptr ? nullptr : static_cast<DictLike*>(v.object())) {}

  // Null when the receiver is a host value.
  Dict* dict() const { return dict_; }
  Status CheckMutable(std::string_view fn, std::string_view verb) const {
    const Object* o = dict_ != nullptr ? static_cast<const Object*>(dict_) : host_;
    if (Status s = o->CheckMutable(verb); !s.ok()) return Prefixed(fn, s.error());
    return {};
  }
  Result<std::optional<Value>> Get(Thread& t, Value key) const {
    if (dict_ != nullptr) return dict_->Get(t, key);
    return host_->Lookup(t, key);
  }
  // Inserts or replaces; mutability is checked by the caller.
  Status Put(Thread& t, Value key, Value v) {
    if (dict_ != nullptr) return dict_->table().Put(t, key, v);
    return host_->Store(t, key, v);
  }
  Result<std::optional<Value>> Erase(Thread& t, Value key) {
    if (dict_ != nullptr) return dict_->table().Erase(t, key);
    return host_->Remove(t, key);
  }
  void Clear() {
    if (dict_ != nullptr) {
      dict_->table().Clear();
    } else {
      host_->RemoveAll();
    }
  }
  // Calls f(key, value) for each entry in order; stops at f's first error.
  template <typename F>
  Status ForEach(Thread& t, F f) const {
    if (dict_ != nullptr) {
      const HashTable& table = dict_->table();
      // span() counts slots, including those whose entry is no longer live, so it can exceed
      // size(); the live test skips the gaps.
      for (size_t i = 0; i < table.span(); ++i) {
        const HashTable::Entry& e = table.at(i);
        if (e.live) FENRA_RETURN_IF_ERROR(f(e.key, e.value));
      }
      return {};
    }
    // A host is read by position, one key and one lookup at a time, and its size is asked again on
    // each round. A key whose lookup finds nothing is passed on with None instead of failing the
    // walk.
    for (int64_t i = 0; i < host_->size(); ++i) {
      Result<Value> k = host_->KeyAt(t, i);
      if (!k.ok()) return k.error();
      Result<std::optional<Value>> v = host_->Lookup(t, *k);
      if (!v.ok()) return v.error();
      FENRA_RETURN_IF_ERROR(f(*k, v->value_or(Value())));
    }
    return {};
  }
  // The first key in order, or nullopt when empty.
  Result<std::optional<Value>> FirstKey(Thread& t) const {
    if (dict_ != nullptr) {
      const HashTable& table = dict_->table();
      // Slot 0 may hold an erased entry, so the scan runs to the first live one.
      for (size_t i = 0; i < table.span(); ++i) {
        if (table.at(i).live) return std::optional<Value>(table.at(i).key);
      }
      return std::optional<Value>();
    }
    if (host_->size() == 0) return std::optional<Value>();
    Result<Value> k = host_->KeyAt(t, 0);
    if (!k.ok()) return k.error();
    return std::optional<Value>(*k);
  }
  int64_t size() const {
    return dict_ != nullptr ? static_cast<int64_t>(dict_->table().size()) : host_->size();
  }

 private:
  Dict* dict_;
  DictLike* host_;
};

Value Pair(Thread& t, Value a, Value b) {
  const Value items[2] = {a, b};
  return Value(Tuple::New(t.heap(), items));
}

Result<Value> Clear(Thread&, const Builtin& self, Args args) {
  FENRA_RETURN_IF_ERROR(UnpackPositional("clear", args, 0, {}));
  Recv d(self);
  // The first argument names the method in the error prefix, the second is the verb for the
  // refused operation. The check must come before d.Clear(), which does none itself.
  FENRA_RETURN_IF_ERROR(d.CheckMutable("clear", "clear"));
  d.Clear();
  return Value::None();
}

Result<Value> Get(Thread& t, const Builtin& self, Args args) {
  Value key, dflt;
  // The usual call shapes, one or two positional arguments, are read directly; the rest go to
  // UnpackPositional, which also produces the errors for bad calls.
  if (args.keywords.empty() && (args.positional.size() == 1 || args.positional.size() == 2)) {
    key = args.positional[0];
    if (args.positional.size() == 2) dflt = args.positional[1];
  } else {
    FENRA_RETURN_IF_ERROR(UnpackPositional("get", args, 1, {{"key", &key}, {"default?", &dflt}}));
  }
  Result<std::optional<Value>> v = Recv(self).Get(t, key);
  if (!v.ok()) return Prefixed("get", v.error());
  // A missing key is not an error: it gives dflt, which is None when the caller passed no default.
  return v->has_value() ? **v : dflt;
}

// keys(), values() and items(): a new list in insertion order.
template <typename F>
Result<Value> Listing(Thread& t, const Builtin& self, Args args, std::string_view fn, F f) {
  FENRA_RETURN_IF_ERROR(UnpackPositional(fn, args, 0, {}));
  Recv d(self);
  // Built in the result list's own storage.
  List* l = t.heap().New<List>(t.heap());
  ValueVec& out = l->items();
  // Reserves for the reported size up front. The capacity test in the loop covers a walk that
  // yields more entries than size() announced, so even then push_back does not grow the storage
  // without GrowVec.
  FENRA_RETURN_IF_ERROR(GrowVec(t, out, static_cast<size_t>(d.size())));
  FENRA_RETURN_IF_ERROR(d.ForEach(t, [&](Value k, Value v) -> Status {
    if (out.size() == out.capacity()) FENRA_RETURN_IF_ERROR(GrowVec(t, out, 1));
    out.push_back(f(k, v));
    return {};
  }));
  return Value(l);
}

Result<Value> Items(Thread& t, const Builtin& self, Args args) {
  // Allocates one tuple per entry: {"a": 1, "b": 2} gives [("a", 1), ("b", 2)].
  return Listing(t, self, args, "items", [&](Value k, Value v) { return Pair(t, k, v); });
}

Result<Value> Keys(Thread& t, const Builtin& self, Args args) {
  return Listing(t, self, args, "keys", [](Value k, Value) { return k; });
}

Result<Value> Values(Thread& t, const Builtin& self, Args args) {
  return Listing(t, self, args, "values", [](Value, Value v) { return v; });
}

Result<Value> Pop(Thread& t, const Builtin& self, Args args) {
  Value key, dflt;
  FENRA_RETURN_IF_ERROR(UnpackPositional("pop", args, 1, {{"key", &key}, {"default?", &dflt}}));
  // Taken from the argument count, since dflt is None both when omitted and when passed as None:
  // pop(k, None) returns None for a missing key, while pop(k) fails.
  bool has_default = args.positional.size() > 1;
  Recv d(self);
  // Checked before the key is looked up, so a frozen dict refuses pop even when the key is missing
  // and a default was given.
  FENRA_RETURN_IF_ERROR(d.CheckMutable("pop", "pop from"));
  Result<std::optional<Value>> v = d.Erase(t, key);
  if (!v.ok()) return Prefixed("pop", v.error());
  if (v->has_value()) return **v;
  if (has_default) return dflt;
  std::string k;
  AppendRepr(k, key);
  return Errorf("pop: missing key %s", k.c_str());
}

Result<Value> Popitem(Thread& t, const Builtin& self, Args args) {
  FENRA_RETURN_IF_ERROR(UnpackPositional("popitem", args, 0, {}));
  Recv d(self);
  FENRA_RETURN_IF_ERROR(d.CheckMutable("popitem", "pop from"));
  // Removes the oldest entry, not the newest: {"a": 1, "b": 2} yields ("a", 1). The key is copied
  // out before Erase, which hands back only the value.
  Result<std::optional<Value>> first = d.FirstKey(t);
  if (!first.ok()) return first.error();
  if (!first->has_value()) return Errorf("popitem: empty dict");
  Value key = **first;
  Result<std::optional<Value>> r = d.Erase(t, key);
  if (!r.ok()) return Prefixed("popitem", r.error());
  return Pair(t, key, r->value_or(Value()));
}

Result<Value> Setdefault(Thread& t, const Builtin& self, Args args) {
  Value key, dflt;
  FENRA_RETURN_IF_ERROR(
      UnpackPositional("setdefault", args, 1, {{"key", &key}, {"default?", &dflt}}));
  Recv d(self);
  // An existing key only reads the dict, so a frozen dict answers it too.
  Result<std::optional<Value>> e = d.Get(t, key);
  if (!e.ok()) return Prefixed("setdefault", e.error());
  if (e->has_value()) return **e;
  // Put does not check mutability, so this must stand between the failed lookup and the insertion.
  // On a frozen dict, setdefault therefore fails only for a key that is absent.
  FENRA_RETURN_IF_ERROR(d.CheckMutable("setdefault", "insert into"));
  if (Status s = d.Put(t, key, dflt); !s.ok()) return Prefixed("setdefault", s.error());
  return dflt;
}

Result<Value> Update(Thread& t, const Builtin& self, Args args) {
  if (args.positional.size() > 1) {
    return Errorf("update: got %zu positional arguments, want at most 1", args.positional.size());
  }
  Recv d(self);
  // Needed although DictUpdate follows: for a host receiver it writes through Put, which leaves
  // the check to its caller. It also makes an update with no arguments fail on a frozen receiver.
  FENRA_RETURN_IF_ERROR(d.CheckMutable("update", "update"));
  Value pairs = args.positional.empty() ? Value::None() : args.positional[0];
  FENRA_RETURN_IF_ERROR(DictUpdate(t, self.receiver().object(), "update", pairs, args.keywords,
                                   false));
  return Value::None();
}

// The table, sorted by name.
constexpr MethodDef kMethods[] = {
    {"clear", Clear},   {"get", Get},         {"items", Items},           {"keys", Keys},
    {"pop", Pop},       {"popitem", Popitem}, {"setdefault", Setdefault}, {"update", Update},
    {"values", Values},
};

}  // namespace

std::span<const MethodDef> DictMethods() { return kMethods; }

// Inserts the entries of pairs, then the keywords, so a keyword wins over an equal key: pairs
// [("a", 1)] with a=2 leave "a" at 2. d is a dict or a DictLike. An error part way returns at
// once, and entries already inserted stay.
Status DictUpdate(Thread& t, Object* d, std::string_view fn, Value pairs,
                  std::span<const Kwarg> kw, bool fresh) {
  Recv target{Value(d)};
  auto put = [&](Value k, Value v) -> Status {
    // The condition is (fresh || no dict): fresh dicts and hosts are written directly through Put,
    // other dicts through Dict::Set. A caller that passes fresh, or a host, must know that the
    // target may be written.
    Status s = fresh || target.dict() == nullptr ? target.Put(t, k, v)
                                                 : target.dict()->Set(t, k, v);
    if (!s.ok()) return Prefixed(fn, s.error());
    return {};
  };
  // The snapshot turns a host source into a plain dict, which the Dict branch below then reads. A
  // host passed as its own source is left alone, so that the identity test catches it.
  if (const DictLike* host = AsDictLike(pairs); host != nullptr && pairs.object() != d) {
    // The entries of a dict-like value, read now.
    Result<Dict*> entries = host->ToDict(t);
    if (!entries.ok()) return Prefixed(fn, entries.error());
    pairs = *entries;
  }
  if (pairs.is_none() || pairs.Identical(Value(d))) {
    // Nothing to insert (a dict updated with itself keeps its entries).
  } else if (const Dict* src = pairs.as<Dict>()) {
    // src is not the target here, because the branch above took that case, so the insertions do
    // not alter the table being walked.
    const HashTable& table = src->table();
    for (size_t i = 0; i < table.span(); ++i) {
      const HashTable::Entry& e = table.at(i);
      if (e.live) FENRA_RETURN_IF_ERROR(put(e.key, e.value));
    }
  } else {
    Result<std::unique_ptr<Iterator>> it = Iterate(t, pairs);
    if (!it.ok()) return Prefixed(fn, it.error());
    IterGuard guard(std::move(*it));
    Value elem;
    std::vector<Value> buf;
    for (size_t i = 0; guard.Next(&elem); ++i) {
      std::span<const Value> kv;
      // An element that exposes its items as a span is used in place; others are iterated into
      // buf, which is reused from one element to the next.
      if (!SeqItems(elem, &kv)) {
        Result<std::unique_ptr<Iterator>> eit = Iterate(t, elem);
        if (!eit.ok()) {
          return Errorf("%.*s: dictionary update sequence element #%zu is not iterable (%.*s)",
                        static_cast<int>(fn.size()), fn.data(), i,
                        static_cast<int>(elem.TypeName().size()), elem.TypeName().data());
        }
        buf.clear();
        IterGuard eguard(std::move(*eit));
        // Three items are enough to show that the length is not 2, so a long iterable is not
        // drained just to be rejected.
        Value x;
        while (buf.size() < 3 && eguard.Next(&x)) buf.push_back(x);
        kv = buf;
      }
      if (kv.size() != 2) {
        // Reports the real length where Len knows it. Otherwise the count comes from buf and stops
        // at 3, even if the element would yield more.
        std::optional<int64_t> n = Len(elem);
        return Errorf("%.*s: dictionary update sequence element #%zu has length %lld, want 2",
                      static_cast<int>(fn.size()), fn.data(), i,
                      static_cast<long long>(n ? *n : static_cast<int64_t>(kv.size())));
      }
      FENRA_RETURN_IF_ERROR(put(kv[0], kv[1]));
    }
  }
  // Keyword names become ordinary string keys. The const_cast is there because Value takes a
  // non-const pointer.
  for (const Kwarg& k : kw) {
    FENRA_RETURN_IF_ERROR(put(Value(const_cast<String*>(k.name)), k.value));
  }
  return {};
}

}  // namespace fenra::starlark::internal
