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
base::Result<api::Any> ForList(sl::Thread& t, sl::Value v, const api::ElemType& elem) {
  // The thread is passed so that starToGo can also read list-like script values, such as another
  // host list, element by element.
  base::Result<api::Any> a = starToGo(v, &t);
  // A failed conversion comes back with its own error, and an untyped list takes the converted
  // value as it is.
  if (!a.ok() || !elem.typed()) return a;
  api::Kind want = elem.kind();
  if (a->kind() == want) {
    // Two lists match only when their element types match too. A list of another element type
    // skips the branches below and ends at the error.
    if (want != api::Kind::List || (a->list().elem() == *elem.inner())) return a;
  } else if (a->is_signed() && want >= api::Kind::Int && want <= api::Kind::Uint64) {
    // The range test above needs the enumerators from Int to Uint64 to be contiguous. Each case
    // lets a value through only when it fits: for a Uint8 list, 200 is stored as a Uint8, while
    // 300 breaks out of the switch and ends at the error.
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
        // A negative int is refused, because the cast would turn -1 into 18446744073709551615.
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
    // Floats are rounded, not refused, when precision is lost: 0.1 reads back as about
    // 0.100000001. An int is not turned into a float, so storing 1 in a Float32 list is an error.
    return api::Any::Float(static_cast<float>(a->float_value()), want);
  }
  return base::Error("cannot store " + std::string(v.TypeName()) + " " + v.Repr() + " in a " +
                     elem.ListName());
}

// Host lists --------------------------------------------------------------------

// A host list as a script list-like value: the interpreter supplies the list
// operators and methods on top of size, At and Splice.
//
// The host list it wraps may be shared: a feature value held by an engine or by
// a batch's features mapping is read by many executions, on many threads. So a
// script's first change copies the elements into a buffer of this value's own
// (copy on write), and no change ever reaches a value someone else holds.
class HostList final : public sl::ListLike {
 public:
  explicit HostList(api::List l) : list_(std::move(l)) {}
  bool Trace(sl::Tracer&) const override { return true; }

  std::string_view TypeName() const override { return "host_list"; }
  void Repr(sl::Printer& p) const override {
    p.out += '[';
    for (int64_t i = 0; i < list_.len(); ++i) {
      if (i > 0) p.out += ", ";
      // Elements are printed straight from their host form, so printing creates no script objects.
      AppendHostRepr(p.out, list_[i]);
    }
    p.out += ']';
  }
  int64_t size() const override { return list_.len(); }
  // A nested list or map comes back in a new wrapper on each read. That wrapper makes its own copy
  // when it is changed, so the change does not show in this list.
  base::Result<sl::Value> At(sl::Thread& t, int64_t i) const override {
    return ToStarlark(t, list_[i]);
  }
  // Replaces the elements in [lo, hi) with items: lo == hi inserts, and empty items delete. The
  // bounds are not checked here, so callers must pass 0 <= lo <= hi <= size(). With [1, 2, 3, 4],
  // lo 1, hi 3 and items [9], the result is [1, 9, 4].
  base::Status Splice(sl::Thread& t, int64_t lo, int64_t hi,
                      std::span<const sl::Value> items) override {
    // Convert every item first, so that a failure leaves the list unchanged.
    std::vector<api::Any> converted;
    converted.reserve(items.size());
    for (sl::Value v : items) {
      base::Result<api::Any> a = ForList(t, v, list_.elem());
      if (!a.ok()) return a.error();
      converted.push_back(*std::move(a));
    }
    // Adding at the end of a buffer this value owns needs no rebuild, so a script that appends in
    // a loop copies the whole list only on its first change. A change anywhere else takes the
    // rebuild below, even when the buffer is owned.
    if (owned_ && lo == hi && hi == list_.len()) {
      for (api::Any& a : converted) list_.Append(std::move(a));
      return {};
    }
    std::vector<api::Any> all(list_.begin(), list_.begin() + lo);
    // Room for what stays plus what comes in: replacing two of four elements with one gives 4 - 2
    // + 1 = 3.
    all.reserve(static_cast<size_t>(list_.len() - (hi - lo)) + converted.size());
    for (api::Any& a : converted) all.push_back(std::move(a));
    all.insert(all.end(), list_.begin() + hi, list_.end());
    // The element type carries over, so a typed list stays typed even when it is emptied. The old
    // buffer is left as it was for whoever else holds it, and owned_ may be set only because this
    // buffer was just built here.
    list_ = api::List::Of(list_.elem(), std::move(all));
    owned_ = true;
    return {};
  }
  // The end hi is exclusive in both directions. For five elements, lo 4, hi -1 and step -2 pick
  // indexes 4, 2 and 0. The step must not be 0, since the second loop would then never advance
  // when lo > hi.
  base::Result<sl::Value> Slice(sl::Thread& t, int64_t lo, int64_t hi,
                                int64_t step) const override {
    std::vector<api::Any> items;
    if (step > 0) {
      for (int64_t i = lo; i < hi; i += step) items.push_back(list_[i]);
    } else {
      for (int64_t i = lo; i > hi; i += step) items.push_back(list_[i]);
    }
    // The result starts with owned_ false like any new wrapper, so its first change copies the
    // elements once more.
    return sl::Value(t.heap().New<HostList>(api::List::Of(list_.elem(), std::move(items))));
  }

  static void AppendHostRepr(std::string& out, const api::Any& a);

 private:
  api::List list_;
  bool owned_ = false;  // list_'s buffer is this value's alone
};

// Host maps ---------------------------------------------------------------------

// A host map as a script dict-like value; its keys are strings. Like a host
// list, it copies the map on the script's first change (copy on write).
class HostMap final : public sl::DictLike {
 public:
  explicit HostMap(api::Map m) : map_(std::move(m)) {}

  std::string_view TypeName() const override { return "host_dict"; }
  bool Trace(sl::Tracer&) const override { return true; }
  void Repr(sl::Printer& p) const override {
    p.out += '{';
    bool first = true;
    for (const auto& [k, v] : map_.entries()) {
      if (!first) p.out += ", ";
      first = false;
      // The key is wrapped as a host string so that it is quoted and escaped just as string values
      // are.
      HostList::AppendHostRepr(p.out, api::Any::String(k));
      p.out += ": ";
      HostList::AppendHostRepr(p.out, v);
    }
    p.out += '}';
  }
  int64_t size() const override { return static_cast<int64_t>(map_.size()); }
  // Keys are addressed by their position in entries(). The index is not checked, so it must lie in
  // [0, size()).
  base::Result<sl::Value> KeyAt(sl::Thread& t, int64_t i) const override {
    return sl::MakeString(t, map_.entries()[static_cast<size_t>(i)].first);
  }
  // The result has three outcomes: an error when the value cannot be converted, an empty optional
  // when the key is absent, and otherwise the value. A key that holds None gives a filled optional
  // with None in it, which is not the same as absent.
  base::Result<std::optional<sl::Value>> Lookup(sl::Thread& t, sl::Value key) const override {
    // Only strings can be keys of a host map; any other key is absent.
    const api::Any* v = key.is_string() ? map_.Find(sl::StrView(key)) : nullptr;
    if (v == nullptr) return std::optional<sl::Value>();
    base::Result<sl::Value> x = ToStarlark(t, *v);
    if (!x.ok()) return x.error();
    return std::optional<sl::Value>(*x);
  }
  base::Status Store(sl::Thread& t, sl::Value key, sl::Value v) override {
    if (!key.is_string()) {
      return base::Error("host_dict key: got " + std::string(key.TypeName()) + ", want string");
    }
    // A map has no element type to satisfy, so whatever starToGo gives is stored, without the
    // narrowing that ForList does.
    base::Result<api::Any> a = starToGo(v, &t);
    if (!a.ok()) return a.error();
    // Own comes after both checks, so a failed store leaves the map unchanged and costs no copy.
    Own();
    map_.Set(std::string(sl::StrView(key)), *std::move(a));
    return {};
  }
  base::Result<std::optional<sl::Value>> Remove(sl::Thread& t, sl::Value key) override {
    // The value is read before the entry goes, since it is also the return value. If it cannot be
    // converted, the error is returned and the entry stays.
    base::Result<std::optional<sl::Value>> v = Lookup(t, key);
    if (v.ok() && v->has_value()) {
      // Reached only for a key that was found, so removing an absent key copies nothing. It also
      // means the key is a string, which StrView below relies on.
      Own();
      map_.Erase(sl::StrView(key));
    }
    return v;
  }
  void RemoveAll() override {
    // A new empty map replaces the old one, so nothing is copied just to be erased and other
    // holders keep their entries.
    map_ = api::Map();
    owned_ = true;
  }

 private:
  // Gives this value a map of its own before its first change.
  void Own() {
    // Must run before every Set or Erase on map_. The flag limits the entry-by-entry copy to the
    // first change, and later ones work in place.
    if (owned_) return;
    api::Map copy;
    for (const auto& [k, v] : map_.entries()) copy.Set(k, v);
    map_ = std::move(copy);
    owned_ = true;
  }

  api::Map map_;
  bool owned_ = false;  // map_ is this value's alone
};

// Host times --------------------------------------------------------------------

class HostTime final : public sl::Object {
 public:
  explicit HostTime(base::Time t) : sl::Object(sl::ObjKind::Other), time_(std::move(t)) {
    // Frozen from the start: no method changes time_, and UTC returns a new object.
    frozen_ = true;
  }
  bool Trace(sl::Tracer&) const override { return true; }
  std::string_view TypeName() const override { return "host_time"; }
  void Repr(sl::Printer& p) const override { p.out += time_.String(); }
  base::Result<bool> Equal(sl::Thread&, const sl::Object& other, int) const override {
    // The cast is unchecked, here and in Compare, so callers must pass another HostTime.
    return time_ == static_cast<const HostTime&>(other).time_;
  }
  base::Result<int> Compare(sl::Thread&, const sl::Object& other, int) const override {
    return time_.Compare(static_cast<const HostTime&>(other).time_);
  }
  base::Result<uint64_t> Hash(sl::Thread&) const override {
    // Built from the instant alone. The multiplier is larger than the count of nanoseconds in a
    // second, which keeps neighbouring seconds apart: 0 s with 999999999 ns gives 999999999, and 1
    // s with 0 ns gives 1000000007. The arithmetic is unsigned, so times before 1970 and large
    // products wrap in a defined way.
    return static_cast<uint64_t>(time_.Unix()) * 1000000007u + static_cast<uint64_t>(time_.Nanosecond());
  }
  base::Result<std::optional<sl::Value>> Attr(sl::Thread& t, std::string_view name) const override {
    // The value needs a non-const pointer, hence the cast. The bound methods reach the object only
    // through T, which hands out a const reference.
    return sl::BindMethod(t, kMethods, name, sl::Value(const_cast<HostTime*>(this)));
  }
  void AttrNames(std::vector<std::string>& out) const override {
    sl::AppendMethodNames(kMethods, out);
  }

 private:
  static const base::Time& T(const sl::Builtin& b) { return b.receiver().cast<HostTime>()->time_; }

  // One body for the getters that take no arguments and return an integer. The getter F is a
  // template argument, so each table entry below gets its own plain function, and errors take the
  // method's name from b.name().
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

  // Attr and AttrNames both read this table, so a method added here can be called and is listed
  // too. Names are in byte order, which puts UTC before Unix.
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

// Writes a host value in script notation, calling itself for nested lists and maps. It works on
// host values alone and needs no thread or heap, which lets both Repr methods use it.
void HostList::AppendHostRepr(std::string& out, const api::Any& a) {
  switch (a.kind()) {
    case api::Kind::None: out += "None"; return;
    case api::Kind::Bool: out += a.bool_value() ? "True" : "False"; return;
    case api::Kind::String:
      // Quotes keep the string "1" distinct from the number 1 inside a container.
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
    // Goes through the script's own float formatting, so a number looks the same in a host list as
    // it does on its own.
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
    // Kinds without a notation above, such as Proto, show only their kind's name in angle
    // brackets.
    out += '<';
    out += api::KindName(a.kind());
    out += '>';
  }
}

// Containers are wrapped, not walked: a long list costs one object here, and its elements go
// through this function later, when At or Lookup reads them. An element that cannot be converted
// therefore fails at that read, not here.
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
  // An unsigned value above 9223372036854775807 does not fit in an int64_t, so it cannot take the
  // path of the signed kinds and is given the heap to build its int on.
  if (v.is_unsigned()) return sl::IntFromUint64(t.heap(), v.uint_value());
  if (v.is_float()) return sl::Value::Float(v.float_value());
  // Reached by a kind that is neither in the switch nor a number. The error names the kind.
  return base::Error("cannot convert a " + std::string(api::KindName(v.kind())) +
                     " to a script value");
}

}  // namespace fenra::runtime::internal
