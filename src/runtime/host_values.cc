// The generic host-to-script conversion, and the script values that stand for
// host lists ("host_list"), host maps ("host_dict") and host times
// ("host_time"). Elements are converted each time they are read; writes
// convert script values back with starToGo and land in the host container.
#include <algorithm>

#include "runtime/internal/internal.h"

namespace fenra::runtime::internal {

namespace sl = fenra::starlark;

namespace {

// A script value converted for storage in a list of element type `elem`:
// typed lists take only their own kind (ints of another width are narrowed
// when they fit).
base::Result<api::Any> ForList(sl::Value v, const api::ElemType& elem) {
  base::Result<api::Any> a = starToGo(v);
  if (!a.ok() || !elem.typed()) return a;
  api::Kind want = elem.kind();
  if (a->kind() == want) {
    if (want != api::Kind::List || (a->list().elem() == *elem.inner())) return a;
  } else if (a->is_signed() && want >= api::Kind::Int && want <= api::Kind::Uint64) {
    int64_t i = a->int_value();
    switch (want) {
      case api::Kind::Int: case api::Kind::Int64: return api::Any::Int(i, want);
      case api::Kind::Int32:
        if (i >= INT32_MIN && i <= INT32_MAX) return api::Any::Int(i, want);
        break;
      case api::Kind::Int16:
        if (i >= INT16_MIN && i <= INT16_MAX) return api::Any::Int(i, want);
        break;
      case api::Kind::Int8:
        if (i >= INT8_MIN && i <= INT8_MAX) return api::Any::Int(i, want);
        break;
      case api::Kind::Uint: case api::Kind::Uint64:
        if (i >= 0) return api::Any::Uint(static_cast<uint64_t>(i), want);
        break;
      case api::Kind::Uint32:
        if (i >= 0 && i <= int64_t{UINT32_MAX}) return api::Any::Uint(static_cast<uint64_t>(i), want);
        break;
      case api::Kind::Uint16:
        if (i >= 0 && i <= UINT16_MAX) return api::Any::Uint(static_cast<uint64_t>(i), want);
        break;
      case api::Kind::Uint8:
        if (i >= 0 && i <= UINT8_MAX) return api::Any::Uint(static_cast<uint64_t>(i), want);
        break;
      default:
        break;
    }
  } else if (a->kind() == api::Kind::Float64 && want == api::Kind::Float32) {
    return api::Any::Float(static_cast<float>(a->float_value()), want);
  }
  return base::Error("cannot store " + std::string(v.TypeName()) + " " + v.Repr() + " in a " +
                     elem.ListName());
}

// Iterates a host container by position (or over a snapshot of its keys),
// keeping it busy so that it refuses changes meanwhile.
template <typename F>
class PositionIterator final : public sl::Iterator {
 public:
  PositionIterator(uint32_t* busy, int64_t n, F at) : busy_(busy), n_(n), at_(std::move(at)) {
    ++*busy_;
  }
  ~PositionIterator() override { PositionIterator::Done(); }
  bool Next(sl::Value* out) override {
    if (i_ >= n_) return false;
    *out = at_(i_++);
    return true;
  }
  void Done() override {
    if (busy_ != nullptr) {
      --*busy_;
      busy_ = nullptr;
    }
  }

 private:
  uint32_t* busy_;
  int64_t n_;
  int64_t i_ = 0;
  F at_;
};

// Host lists --------------------------------------------------------------------

class HostList final : public sl::Object {
 public:
  explicit HostList(api::List l) : sl::Object(sl::ObjKind::Other), list_(std::move(l)) {}

  std::string_view TypeName() const override { return "host_list"; }
  void Repr(sl::Printer& p) const override {
    p.out += '[';
    for (int64_t i = 0; i < list_.len(); ++i) {
      if (i > 0) p.out += ", ";
      AppendHostRepr(p.out, list_[i]);
    }
    p.out += ']';
  }
  bool Truth() const override { return !list_.empty(); }
  std::optional<int64_t> Len() const override { return list_.len(); }
  base::Result<sl::Value> Index(sl::Thread& t, int64_t i) const override {
    return ToStarlark(t, list_[i]);
  }
  base::Result<sl::Value> Slice(sl::Thread& t, int64_t lo, int64_t hi,
                                int64_t step) const override {
    std::vector<api::Any> items;
    if (step > 0) {
      for (int64_t i = lo; i < hi; i += step) items.push_back(list_[i]);
    } else {
      for (int64_t i = lo; i > hi; i += step) items.push_back(list_[i]);
    }
    return sl::Value(t.heap().New<HostList>(api::List::Of(list_.elem(), std::move(items))));
  }
  base::Status SetItem(sl::Thread& t, sl::Value key, sl::Value v) override {
    if (base::Status s = CheckMutable("assign to element of"); !s.ok()) return s;
    std::optional<int64_t> i = key.is_small_int() ? std::optional(key.int_value()) : std::nullopt;
    if (!i) return base::Error("host_list index: got " + std::string(key.TypeName()) + ", want int");
    int64_t n = list_.len();
    int64_t j = *i < 0 ? *i + n : *i;
    if (j < 0 || j >= n) {
      return base::Error(base::Format("host_list index %lld out of range [%lld:%lld]",
                                      static_cast<long long>(*i), static_cast<long long>(-n),
                                      static_cast<long long>(n)));
    }
    (void)t;
    base::Result<api::Any> a = ForList(v, list_.elem());
    if (!a.ok()) return a.error();
    list_[j] = *std::move(a);
    return {};
  }
  std::unique_ptr<sl::Iterator> Iterate(sl::Thread& t) override {
    auto at = [this, &t](int64_t i) {
      base::Result<sl::Value> v = ToStarlark(t, list_[i]);
      return v.ok() ? *v : sl::Value();
    };
    return std::make_unique<PositionIterator<decltype(at)>>(&iterating_, list_.len(), at);
  }
  base::Result<std::optional<bool>> Contains(sl::Thread& t, sl::Value x) const override {
    for (const api::Any& e : list_) {
      base::Result<sl::Value> v = ToStarlark(t, e);
      if (!v.ok()) return v.error();
      base::Result<bool> eq = sl::Equal(t, *v, x);
      if (!eq.ok()) return eq.error();
      if (*eq) return std::optional<bool>(true);
    }
    return std::optional<bool>(false);
  }
  base::Result<std::optional<sl::Value>> Attr(sl::Thread& t, std::string_view name) const override {
    return sl::BindMethod(t, kMethods, name, sl::Value(const_cast<HostList*>(this)));
  }
  void AttrNames(std::vector<std::string>& out) const override {
    sl::AppendMethodNames(kMethods, out);
  }

  static void AppendHostRepr(std::string& out, const api::Any& a);

 private:
  static HostList* Self(const sl::Builtin& b) { return b.receiver().cast<HostList>(); }

  static base::Result<sl::Value> Append(sl::Thread&, const sl::Builtin& b, sl::Args args) {
    sl::Value x;
    if (base::Status s = sl::UnpackPositional("append", args, 1, {{"x", &x}}); !s.ok())
      return s.error();
    HostList* self = Self(b);
    if (base::Status s = self->CheckMutable("append to"); !s.ok()) return s.error();
    base::Result<api::Any> a = ForList(x, self->list_.elem());
    if (!a.ok()) return a.error();
    self->list_.Append(*std::move(a));
    return sl::Value();
  }
  static base::Result<sl::Value> Clear(sl::Thread&, const sl::Builtin& b, sl::Args args) {
    if (base::Status s = sl::UnpackPositional("clear", args, 0, {}); !s.ok()) return s.error();
    HostList* self = Self(b);
    if (base::Status s = self->CheckMutable("clear"); !s.ok()) return s.error();
    self->list_ = self->list_.Subslice(0, 0);
    return sl::Value();
  }
  static base::Result<sl::Value> Extend(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
    sl::Value x;
    if (base::Status s = sl::UnpackPositional("extend", args, 1, {{"iterable", &x}}); !s.ok())
      return s.error();
    HostList* self = Self(b);
    if (base::Status s = self->CheckMutable("extend"); !s.ok()) return s.error();
    base::Result<std::unique_ptr<sl::Iterator>> it = sl::Iterate(t, x);
    if (!it.ok()) return it.error();
    std::vector<api::Any> items;
    sl::Value v;
    while ((*it)->Next(&v)) {
      base::Result<api::Any> a = ForList(v, self->list_.elem());
      if (!a.ok()) {
        (*it)->Done();
        return a.error();
      }
      items.push_back(*std::move(a));
    }
    (*it)->Done();
    for (api::Any& a : items) self->list_.Append(std::move(a));
    return sl::Value();
  }
  static base::Result<sl::Value> IndexOf(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
    sl::Value x;
    if (base::Status s = sl::UnpackPositional("index", args, 1, {{"x", &x}}); !s.ok())
      return s.error();
    const api::List& l = Self(b)->list_;
    for (int64_t i = 0; i < l.len(); ++i) {
      base::Result<sl::Value> v = ToStarlark(t, l[i]);
      if (!v.ok()) return v;
      base::Result<bool> eq = sl::Equal(t, *v, x);
      if (!eq.ok()) return eq.error();
      if (*eq) return sl::Value::Int(i);
    }
    return base::Error("index: value not in list");
  }
  static base::Result<sl::Value> Insert(sl::Thread&, const sl::Builtin& b, sl::Args args) {
    int64_t index;
    sl::Value x;
    if (base::Status s = sl::UnpackPositional("insert", args, 2, {{"index", &index}, {"x", &x}});
        !s.ok()) {
      return s.error();
    }
    HostList* self = Self(b);
    if (base::Status s = self->CheckMutable("insert into"); !s.ok()) return s.error();
    base::Result<api::Any> a = ForList(x, self->list_.elem());
    if (!a.ok()) return a.error();
    int64_t n = self->list_.len();
    if (index < 0) index += n;
    index = std::clamp<int64_t>(index, 0, n);
    std::vector<api::Any> items(self->list_.begin(), self->list_.end());
    items.insert(items.begin() + index, *std::move(a));
    self->list_ = api::List::Of(self->list_.elem(), std::move(items));
    return sl::Value();
  }
  static base::Result<sl::Value> Pop(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
    HostList* self = Self(b);
    int64_t n = self->list_.len();
    int64_t index = n - 1;
    if (base::Status s = sl::UnpackPositional("pop", args, 0, {{"index?", &index}}); !s.ok())
      return s.error();
    if (base::Status s = self->CheckMutable("pop from"); !s.ok()) return s.error();
    int64_t i = index < 0 ? index + n : index;
    if (i < 0 || i >= n) {
      return base::Error(base::Format("pop: index %lld out of range [%lld:%lld]",
                                      static_cast<long long>(index), static_cast<long long>(-n),
                                      static_cast<long long>(n)));
    }
    base::Result<sl::Value> v = ToStarlark(t, self->list_[i]);
    if (!v.ok()) return v;
    std::vector<api::Any> items(self->list_.begin(), self->list_.end());
    items.erase(items.begin() + i);
    self->list_ = api::List::Of(self->list_.elem(), std::move(items));
    return v;
  }
  static base::Result<sl::Value> Remove(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
    sl::Value x;
    if (base::Status s = sl::UnpackPositional("remove", args, 1, {{"x", &x}}); !s.ok())
      return s.error();
    HostList* self = Self(b);
    if (base::Status s = self->CheckMutable("remove from"); !s.ok()) return s.error();
    for (int64_t i = 0; i < self->list_.len(); ++i) {
      base::Result<sl::Value> v = ToStarlark(t, self->list_[i]);
      if (!v.ok()) return v;
      base::Result<bool> eq = sl::Equal(t, *v, x);
      if (!eq.ok()) return eq.error();
      if (*eq) {
        std::vector<api::Any> items(self->list_.begin(), self->list_.end());
        items.erase(items.begin() + i);
        self->list_ = api::List::Of(self->list_.elem(), std::move(items));
        return sl::Value();
      }
    }
    return base::Error("remove: element not found");
  }

  static constexpr sl::NativeMethod kMethods[] = {
      {"append", Append}, {"clear", Clear}, {"extend", Extend}, {"index", IndexOf},
      {"insert", Insert}, {"pop", Pop},     {"remove", Remove},
  };

  api::List list_;
};

// Host maps ---------------------------------------------------------------------

class HostMap final : public sl::Object {
 public:
  explicit HostMap(api::Map m) : sl::Object(sl::ObjKind::Other), map_(std::move(m)) {}

  std::string_view TypeName() const override { return "host_dict"; }
  void Repr(sl::Printer& p) const override {
    p.out += '{';
    bool first = true;
    for (const auto& [k, v] : map_.entries()) {
      if (!first) p.out += ", ";
      first = false;
      HostList::AppendHostRepr(p.out, api::Any::String(k));
      p.out += ": ";
      HostList::AppendHostRepr(p.out, v);
    }
    p.out += '}';
  }
  bool Truth() const override { return !map_.empty(); }
  std::optional<int64_t> Len() const override { return static_cast<int64_t>(map_.size()); }
  base::Result<sl::Value> GetItem(sl::Thread& t, sl::Value key) const override {
    if (!key.is_string()) return base::Error("host_dict key: got " + std::string(key.TypeName()) + ", want string");
    const api::Any* v = map_.Find(sl::StrView(key));
    if (v == nullptr) return base::Error("key " + key.Repr() + " not in dict");
    return ToStarlark(t, *v);
  }
  base::Status SetItem(sl::Thread&, sl::Value key, sl::Value v) override {
    if (base::Status s = CheckMutable("insert into"); !s.ok()) return s;
    if (!key.is_string()) return base::Error("host_dict key: got " + std::string(key.TypeName()) + ", want string");
    base::Result<api::Any> a = starToGo(v);
    if (!a.ok()) return a.error();
    map_.Set(std::string(sl::StrView(key)), *std::move(a));
    return {};
  }
  base::Result<std::optional<bool>> Contains(sl::Thread&, sl::Value x) const override {
    return std::optional<bool>(x.is_string() && map_.Find(sl::StrView(x)) != nullptr);
  }
  std::unique_ptr<sl::Iterator> Iterate(sl::Thread& t) override {
    auto at = [this, &t](int64_t i) {
      return sl::MakeString(t, map_.entries()[static_cast<size_t>(i)].first);
    };
    return std::make_unique<PositionIterator<decltype(at)>>(
        &iterating_, static_cast<int64_t>(map_.size()), at);
  }
  base::Result<std::optional<sl::Value>> Attr(sl::Thread& t, std::string_view name) const override {
    return sl::BindMethod(t, kMethods, name, sl::Value(const_cast<HostMap*>(this)));
  }
  void AttrNames(std::vector<std::string>& out) const override {
    sl::AppendMethodNames(kMethods, out);
  }

 private:
  static HostMap* Self(const sl::Builtin& b) { return b.receiver().cast<HostMap>(); }

  static base::Result<sl::Value> Clear(sl::Thread&, const sl::Builtin& b, sl::Args args) {
    if (base::Status s = sl::UnpackPositional("clear", args, 0, {}); !s.ok()) return s.error();
    HostMap* self = Self(b);
    if (base::Status s = self->CheckMutable("clear"); !s.ok()) return s.error();
    self->map_.Clear();
    return sl::Value();
  }
  static base::Result<sl::Value> Get(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
    sl::Value key, dflt;
    if (base::Status s = sl::UnpackPositional("get", args, 1, {{"key", &key}, {"default?", &dflt}});
        !s.ok()) {
      return s.error();
    }
    const api::Any* v = key.is_string() ? Self(b)->map_.Find(sl::StrView(key)) : nullptr;
    if (v == nullptr) return dflt;
    return ToStarlark(t, *v);
  }
  static base::Result<sl::Value> Items(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
    if (base::Status s = sl::UnpackPositional("items", args, 0, {}); !s.ok()) return s.error();
    auto* l = t.heap().New<sl::List>();
    for (const auto& [k, v] : Self(b)->map_.entries()) {
      base::Result<sl::Value> x = ToStarlark(t, v);
      if (!x.ok()) return x;
      const sl::Value pair[2] = {sl::MakeString(t, k), *x};
      l->items().push_back(sl::Tuple::New(t.heap(), pair));
    }
    return sl::Value(l);
  }
  static base::Result<sl::Value> Keys(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
    if (base::Status s = sl::UnpackPositional("keys", args, 0, {}); !s.ok()) return s.error();
    auto* l = t.heap().New<sl::List>();
    for (const auto& [k, v] : Self(b)->map_.entries()) l->items().push_back(sl::MakeString(t, k));
    return sl::Value(l);
  }
  static base::Result<sl::Value> Values(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
    if (base::Status s = sl::UnpackPositional("values", args, 0, {}); !s.ok()) return s.error();
    auto* l = t.heap().New<sl::List>();
    for (const auto& [k, v] : Self(b)->map_.entries()) {
      base::Result<sl::Value> x = ToStarlark(t, v);
      if (!x.ok()) return x;
      l->items().push_back(*x);
    }
    return sl::Value(l);
  }
  static base::Result<sl::Value> Pop(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
    sl::Value key, dflt;
    bool has_default = args.positional.size() >= 2;
    if (base::Status s = sl::UnpackPositional("pop", args, 1, {{"key", &key}, {"default?", &dflt}});
        !s.ok()) {
      return s.error();
    }
    HostMap* self = Self(b);
    if (base::Status s = self->CheckMutable("pop from"); !s.ok()) return s.error();
    const api::Any* v = key.is_string() ? self->map_.Find(sl::StrView(key)) : nullptr;
    if (v == nullptr) {
      if (has_default) return dflt;
      return base::Error("pop: missing key " + key.Repr());
    }
    base::Result<sl::Value> x = ToStarlark(t, *v);
    if (!x.ok()) return x;
    self->map_.Erase(sl::StrView(key));
    return x;
  }
  static base::Result<sl::Value> PopItem(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
    if (base::Status s = sl::UnpackPositional("popitem", args, 0, {}); !s.ok()) return s.error();
    HostMap* self = Self(b);
    if (base::Status s = self->CheckMutable("pop from"); !s.ok()) return s.error();
    if (self->map_.empty()) return base::Error("popitem: empty dict");
    auto [k, v] = self->map_.entries().front();
    base::Result<sl::Value> x = ToStarlark(t, v);
    if (!x.ok()) return x;
    self->map_.Erase(k);
    const sl::Value pair[2] = {sl::MakeString(t, k), *x};
    return sl::Value(sl::Tuple::New(t.heap(), pair));
  }
  static base::Result<sl::Value> SetDefault(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
    sl::Value key, dflt;
    if (base::Status s =
            sl::UnpackPositional("setdefault", args, 1, {{"key", &key}, {"default?", &dflt}});
        !s.ok()) {
      return s.error();
    }
    HostMap* self = Self(b);
    if (!key.is_string()) return base::Error("setdefault: got " + std::string(key.TypeName()) + ", want string");
    if (const api::Any* v = self->map_.Find(sl::StrView(key))) return ToStarlark(t, *v);
    if (base::Status s = self->SetItem(t, key, dflt); !s.ok()) return s.error();
    return dflt;
  }
  static base::Result<sl::Value> Update(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
    HostMap* self = Self(b);
    if (base::Status s = self->CheckMutable("update"); !s.ok()) return s.error();
    if (args.positional.size() > 1) return base::Error("update: got more than one positional argument");
    if (args.positional.size() == 1) {
      sl::Value src = args.positional[0];
      base::Result<std::unique_ptr<sl::Iterator>> it = sl::Iterate(t, src);
      if (!it.ok()) return it.error();
      bool mapping = src.is(sl::ObjKind::Dict) ||
                     (src.is_object() && dynamic_cast<HostMap*>(src.object()) != nullptr);
      std::vector<std::pair<sl::Value, sl::Value>> pairs;
      sl::Value e;
      while ((*it)->Next(&e)) {
        if (mapping) {
          base::Result<sl::Value> v = sl::Call(t, sl::GetAttr(t, src, "get").value(), {&e, 1});
          if (!v.ok()) {
            (*it)->Done();
            return v;
          }
          pairs.emplace_back(e, *v);
          continue;
        }
        const sl::Tuple* tup = e.as<sl::Tuple>();
        const sl::List* lst = e.as<sl::List>();
        size_t n = tup ? tup->size() : lst ? lst->items().size() : 0;
        if (n != 2) {
          (*it)->Done();
          return base::Error("update: element is not a pair");
        }
        pairs.emplace_back(tup ? (*tup)[0] : lst->items()[0], tup ? (*tup)[1] : lst->items()[1]);
      }
      (*it)->Done();
      for (auto& [k, v] : pairs)
        if (base::Status s = self->SetItem(t, k, v); !s.ok()) return s.error();
    }
    for (const sl::Kwarg& kw : args.keywords) {
      if (base::Status s = self->SetItem(t, sl::Value(const_cast<sl::String*>(kw.name)), kw.value);
          !s.ok()) {
        return s.error();
      }
    }
    return sl::Value();
  }

  static constexpr sl::NativeMethod kMethods[] = {
      {"clear", Clear},     {"get", Get},          {"items", Items},           {"keys", Keys},
      {"pop", Pop},         {"popitem", PopItem},  {"setdefault", SetDefault}, {"update", Update},
      {"values", Values},
  };

  api::Map map_;
};

// Host times --------------------------------------------------------------------

class HostTime final : public sl::Object {
 public:
  explicit HostTime(base::Time t) : sl::Object(sl::ObjKind::Other), time_(std::move(t)) {
    frozen_ = true;
  }
  std::string_view TypeName() const override { return "host_time"; }
  void Repr(sl::Printer& p) const override { p.out += time_.String(); }
  base::Result<bool> Equal(sl::Thread&, const sl::Object& other, int) const override {
    return time_ == static_cast<const HostTime&>(other).time_;
  }
  base::Result<int> Compare(sl::Thread&, const sl::Object& other, int) const override {
    return time_.Compare(static_cast<const HostTime&>(other).time_);
  }
  base::Result<uint64_t> Hash(sl::Thread&) const override {
    return static_cast<uint64_t>(time_.Unix()) * 1000000007u + static_cast<uint64_t>(time_.Nanosecond());
  }
  base::Result<std::optional<sl::Value>> Attr(sl::Thread& t, std::string_view name) const override {
    return sl::BindMethod(t, kMethods, name, sl::Value(const_cast<HostTime*>(this)));
  }
  void AttrNames(std::vector<std::string>& out) const override {
    sl::AppendMethodNames(kMethods, out);
  }

 private:
  static const base::Time& T(const sl::Builtin& b) { return b.receiver().cast<HostTime>()->time_; }

  template <int64_t (*F)(const base::Time&)>
  static base::Result<sl::Value> Field(sl::Thread&, const sl::Builtin& b, sl::Args args) {
    if (base::Status s = sl::UnpackPositional(b.name(), args, 0, {}); !s.ok()) return s.error();
    return sl::Value::Int(F(T(b)));
  }
  static base::Result<sl::Value> Format(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
    std::string_view layout;
    if (base::Status s = sl::UnpackPositional("Format", args, 1, {{"layout", &layout}}); !s.ok())
      return s.error();
    return sl::MakeString(t, T(b).Format(layout));
  }
  static base::Result<sl::Value> Str(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
    if (base::Status s = sl::UnpackPositional("String", args, 0, {}); !s.ok()) return s.error();
    return sl::MakeString(t, T(b).String());
  }
  static base::Result<sl::Value> IsZero(sl::Thread&, const sl::Builtin& b, sl::Args args) {
    if (base::Status s = sl::UnpackPositional("IsZero", args, 0, {}); !s.ok()) return s.error();
    return sl::Value::Bool(T(b).IsZero());
  }
  static base::Result<sl::Value> Utc(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
    if (base::Status s = sl::UnpackPositional("UTC", args, 0, {}); !s.ok()) return s.error();
    return sl::Value(t.heap().New<HostTime>(T(b).UTC()));
  }

  static constexpr sl::NativeMethod kMethods[] = {
      {"Day", Field<[](const base::Time& t) -> int64_t { return t.Day(); }>},
      {"Format", Format},
      {"Hour", Field<[](const base::Time& t) -> int64_t { return t.Hour(); }>},
      {"IsZero", IsZero},
      {"Minute", Field<[](const base::Time& t) -> int64_t { return t.Minute(); }>},
      {"Month", Field<[](const base::Time& t) -> int64_t { return t.Month(); }>},
      {"Nanosecond", Field<[](const base::Time& t) -> int64_t { return t.Nanosecond(); }>},
      {"Second", Field<[](const base::Time& t) -> int64_t { return t.Second(); }>},
      {"String", Str},
      {"UTC", Utc},
      {"Unix", Field<[](const base::Time& t) -> int64_t { return t.Unix(); }>},
      {"UnixMilli", Field<[](const base::Time& t) -> int64_t { return t.UnixNano() / 1000000; }>},
      {"UnixNano", Field<[](const base::Time& t) -> int64_t { return t.UnixNano(); }>},
      {"Weekday", Field<[](const base::Time& t) -> int64_t { return t.Weekday(); }>},
      {"Year", Field<[](const base::Time& t) -> int64_t { return t.Year(); }>},
      {"YearDay", Field<[](const base::Time& t) -> int64_t { return t.YearDay(); }>},
  };

  base::Time time_;
};

}  // namespace

void HostList::AppendHostRepr(std::string& out, const api::Any& a) {
  switch (a.kind()) {
    case api::Kind::None: out += "None"; return;
    case api::Kind::Bool: out += a.bool_value() ? "True" : "False"; return;
    case api::Kind::String:
      sl::AppendQuotedString(out, a.string_value());
      return;
    default:
      break;
  }
  if (a.is_signed()) {
    out += std::to_string(a.int_value());
  } else if (a.is_unsigned()) {
    out += std::to_string(a.uint_value());
  } else if (a.is_float()) {
    out += sl::Value::Float(a.float_value()).Repr();
  } else if (a.kind() == api::Kind::Time) {
    out += a.time_value().String();
  } else if (a.kind() == api::Kind::List) {
    out += '[';
    bool first = true;
    for (const api::Any& e : a.list()) {
      if (!first) out += ", ";
      first = false;
      AppendHostRepr(out, e);
    }
    out += ']';
  } else if (a.kind() == api::Kind::Map) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : a.map().entries()) {
      if (!first) out += ", ";
      first = false;
      AppendHostRepr(out, api::Any::String(k));
      out += ": ";
      AppendHostRepr(out, v);
    }
    out += '}';
  } else if (a.kind() == api::Kind::Script) {
    out += a.script().Repr();
  } else {
    out += '<';
    out += api::KindName(a.kind());
    out += '>';
  }
}

base::Result<sl::Value> ToStarlark(sl::Thread& t, const api::Any& v) {
  switch (v.kind()) {
    case api::Kind::None: return sl::Value();
    case api::Kind::Script: return v.script();
    case api::Kind::Bool: return sl::Value::Bool(v.bool_value());
    case api::Kind::String: return sl::MakeString(t, v.string_value());
    case api::Kind::Time: return sl::Value(t.heap().New<HostTime>(v.time_value()));
    case api::Kind::List: return sl::Value(t.heap().New<HostList>(v.list()));
    case api::Kind::Map: return sl::Value(t.heap().New<HostMap>(v.map()));
    case api::Kind::Proto: return NewMessageValue(t, v.proto());
    default: break;
  }
  if (v.is_signed()) return sl::Value::Int(v.int_value());
  if (v.is_unsigned()) return sl::IntFromUint64(t.heap(), v.uint_value());
  if (v.is_float()) return sl::Value::Float(v.float_value());
  return base::Error("cannot convert a " + std::string(api::KindName(v.kind())) +
                     " to a script value");
}

}  // namespace fenra::runtime::internal
