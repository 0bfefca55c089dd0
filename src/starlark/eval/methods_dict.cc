// The methods of dict values.
#include "starlark/eval/builtins.h"

namespace fenra::starlark::internal {

namespace {

Dict* Recv(const Builtin& self) { return self.receiver().cast<Dict>(); }

Status CheckMutable(const Dict* d, std::string_view fn, std::string_view verb) {
  if (Status s = d->CheckMutable(verb); !s.ok()) return Prefixed(fn, s.error());
  return {};
}

Value Pair(Thread& t, Value a, Value b) {
  const Value items[2] = {a, b};
  return Value(Tuple::New(t.heap(), items));
}

Result<Value> Clear(Thread&, const Builtin& self, Args args) {
  FENRA_RETURN_IF_ERROR(UnpackPositional("clear", args, 0, {}));
  Dict* d = Recv(self);
  FENRA_RETURN_IF_ERROR(CheckMutable(d, "clear", "clear"));
  d->table().Clear();
  return Value::None();
}

Result<Value> Get(Thread& t, const Builtin& self, Args args) {
  Value key, dflt;
  if (args.keywords.empty() && (args.positional.size() == 1 || args.positional.size() == 2)) {
    key = args.positional[0];
    if (args.positional.size() == 2) dflt = args.positional[1];
  } else {
    FENRA_RETURN_IF_ERROR(UnpackPositional("get", args, 1, {{"key", &key}, {"default?", &dflt}}));
  }
  Result<std::optional<Value>> v = Recv(self)->Get(t, key);
  if (!v.ok()) return Prefixed("get", v.error());
  return v->has_value() ? **v : dflt;
}

// keys(), values() and items(): a new list in insertion order.
template <typename F>
Result<Value> Listing(Thread& t, const Builtin& self, Args args, std::string_view fn, F f) {
  FENRA_RETURN_IF_ERROR(UnpackPositional(fn, args, 0, {}));
  const HashTable& table = Recv(self)->table();
  std::vector<Value> out;
  out.reserve(table.size());
  table.ForEach([&](const HashTable::Entry& e) { out.push_back(f(e)); });
  return NewList(t, std::move(out));
}

Result<Value> Items(Thread& t, const Builtin& self, Args args) {
  return Listing(t, self, args, "items",
                 [&](const HashTable::Entry& e) { return Pair(t, e.key, e.value); });
}

Result<Value> Keys(Thread& t, const Builtin& self, Args args) {
  return Listing(t, self, args, "keys", [](const HashTable::Entry& e) { return e.key; });
}

Result<Value> Values(Thread& t, const Builtin& self, Args args) {
  return Listing(t, self, args, "values", [](const HashTable::Entry& e) { return e.value; });
}

Result<Value> Pop(Thread& t, const Builtin& self, Args args) {
  Value key, dflt;
  FENRA_RETURN_IF_ERROR(UnpackPositional("pop", args, 1, {{"key", &key}, {"default?", &dflt}}));
  bool has_default = args.positional.size() > 1;
  Dict* d = Recv(self);
  FENRA_RETURN_IF_ERROR(CheckMutable(d, "pop", "pop from"));
  Result<std::optional<Value>> v = d->table().Erase(t, key);
  if (!v.ok()) return Prefixed("pop", v.error());
  if (v->has_value()) return **v;
  if (has_default) return dflt;
  std::string k;
  AppendRepr(k, key);
  return Errorf("pop: missing key %s", k.c_str());
}

Result<Value> Popitem(Thread& t, const Builtin& self, Args args) {
  FENRA_RETURN_IF_ERROR(UnpackPositional("popitem", args, 0, {}));
  Dict* d = Recv(self);
  FENRA_RETURN_IF_ERROR(CheckMutable(d, "popitem", "pop from"));
  HashTable& table = d->table();
  for (size_t i = 0; i < table.span(); ++i) {
    const HashTable::Entry& e = table.at(i);
    if (!e.live) continue;
    Value key = e.key, value = e.value;
    Result<std::optional<Value>> r = table.Erase(t, key);
    if (!r.ok()) return Prefixed("popitem", r.error());
    return Pair(t, key, value);
  }
  return Errorf("popitem: empty dict");
}

Result<Value> Setdefault(Thread& t, const Builtin& self, Args args) {
  Value key, dflt;
  FENRA_RETURN_IF_ERROR(
      UnpackPositional("setdefault", args, 1, {{"key", &key}, {"default?", &dflt}}));
  Dict* d = Recv(self);
  // An existing key only reads the dict, so a frozen dict answers it too.
  Result<HashTable::Entry*> e = d->table().Find(t, key);
  if (!e.ok()) return Prefixed("setdefault", e.error());
  if (*e != nullptr) return (*e)->value;
  FENRA_RETURN_IF_ERROR(CheckMutable(d, "setdefault", "insert into"));
  if (Status s = d->table().Put(t, key, dflt); !s.ok()) return Prefixed("setdefault", s.error());
  return dflt;
}

Result<Value> Update(Thread& t, const Builtin& self, Args args) {
  if (args.positional.size() > 1) {
    return Errorf("update: got %zu positional arguments, want at most 1", args.positional.size());
  }
  Dict* d = Recv(self);
  FENRA_RETURN_IF_ERROR(CheckMutable(d, "update", "update"));
  Value pairs = args.positional.empty() ? Value::None() : args.positional[0];
  FENRA_RETURN_IF_ERROR(DictUpdate(t, d, "update", pairs, args.keywords, false));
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

Status DictUpdate(Thread& t, Dict* d, std::string_view fn, Value pairs, std::span<const Kwarg> kw,
                  bool fresh) {
  auto put = [&](Value k, Value v) -> Status {
    Status s = fresh ? d->table().Put(t, k, v) : d->Set(t, k, v);
    if (!s.ok()) return Prefixed(fn, s.error());
    return {};
  };
  if (pairs.is_none() || pairs.Identical(Value(d))) {
    // Nothing to insert (a dict updated with itself keeps its entries).
  } else if (const Dict* src = pairs.as<Dict>()) {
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
      if (!SeqItems(elem, &kv)) {
        Result<std::unique_ptr<Iterator>> eit = Iterate(t, elem);
        if (!eit.ok()) {
          return Errorf("%.*s: dictionary update sequence element #%zu is not iterable (%.*s)",
                        static_cast<int>(fn.size()), fn.data(), i,
                        static_cast<int>(elem.TypeName().size()), elem.TypeName().data());
        }
        buf.clear();
        IterGuard eguard(std::move(*eit));
        Value x;
        while (buf.size() < 3 && eguard.Next(&x)) buf.push_back(x);
        kv = buf;
      }
      if (kv.size() != 2) {
        std::optional<int64_t> n = Len(elem);
        return Errorf("%.*s: dictionary update sequence element #%zu has length %lld, want 2",
                      static_cast<int>(fn.size()), fn.data(), i,
                      static_cast<long long>(n ? *n : static_cast<int64_t>(kv.size())));
      }
      FENRA_RETURN_IF_ERROR(put(kv[0], kv[1]));
    }
  }
  for (const Kwarg& k : kw) {
    FENRA_RETURN_IF_ERROR(put(Value(const_cast<String*>(k.name)), k.value));
  }
  return {};
}

}  // namespace fenra::starlark::internal
