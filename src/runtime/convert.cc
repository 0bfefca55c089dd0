// Conversions between host values and script values: the payload and header
// conversions into a handler's arguments, and starToGo for what scripts give
// back.
#include <cmath>

#include "modules/modules.h"
#include "runtime/internal/internal.h"

namespace fenra::runtime::internal {

namespace sl = fenra::starlark;

namespace {

// How deeply lists (and maps, into scripts) may nest in a conversion. A
// deeper value, or a list that holds itself, is refused rather than followed
// until the stack runs out. JSON texts nest at most as deep.
constexpr int kMaxConvertDepth = 1000;

base::Error TooDeep() {
  return base::Error(
      base::Format("value nested too deeply to convert (more than %d levels)", kMaxConvertDepth));
}

// `path` is where v sits inside the converted value ("", "[2]", "[2][0]"),
// for errors.
base::Result<api::Any> starToGoAt(sl::Value v, sl::Thread* t, int depth, std::string& path) {
  switch (v.tag()) {
    case sl::Value::Tag::None:
      return api::Any();
    case sl::Value::Tag::Float:
      return api::Any::Float(v.float_value());
    case sl::Value::Tag::Int:
      return api::Any::Int(v.int_value());
    default:
      break;
  }
  if (v.is_string()) return api::Any::String(std::string(sl::StrView(v)));
  if (v.is(sl::ObjKind::BigInt)) {
    // A host integer has 64 bits; wrapping would hand on a different number.
    return base::Error(path + (path.empty() ? "" : ": ") + "integer " + sl::IntToString(v) +
                       " does not fit in a signed 64-bit integer");
  }
  if (const base::Time* time = modules::AsTime(v)) return api::Any::Time(*time);
  const sl::List* l = v.as<sl::List>();
  const sl::ListLike* host = l == nullptr && t != nullptr ? sl::AsListLike(v) : nullptr;
  if (l != nullptr || host != nullptr) {
    if (depth >= kMaxConvertDepth) return TooDeep();
    int64_t n = l != nullptr ? static_cast<int64_t>(l->items().size()) : host->size();
    std::vector<api::Any> items;
    items.reserve(static_cast<size_t>(n));
    size_t len = path.size();
    for (int64_t i = 0; i < n; ++i) {
      sl::Value e;
      if (l != nullptr) {
        e = l->items()[static_cast<size_t>(i)];
      } else {
        base::Result<sl::Value> x = host->At(*t, i);
        if (!x.ok()) return x.error();
        e = *x;
      }
      path += "[" + std::to_string(i) + "]";
      base::Result<api::Any> a = starToGoAt(e, t, depth + 1, path);
      path.resize(len);
      if (!a.ok()) return a.error();
      items.push_back(*std::move(a));
    }
    return api::NormalizeAny(api::Any::FromList(api::List::Of(api::ElemType(), std::move(items))));
  }
  // Everything else travels as its string form; every script value has one.
  return api::Any::String(v.Str());
}

base::Result<sl::Value> recursiveToValueAt(sl::Thread& t, const api::Any& v, int depth) {
  switch (v.kind()) {
    case api::Kind::None:
      return sl::Value();
    case api::Kind::Map: {
      if (depth >= kMaxConvertDepth) return TooDeep();
      auto* d = t.heap().New<sl::Dict>();
      for (const auto& [key, item] : v.map().entries()) {
        base::Result<sl::Value> x = recursiveToValueAt(t, item, depth + 1);
        if (!x.ok()) return x;
        if (base::Status s = d->Set(t, sl::MakeString(t, key), *x); !s.ok()) return s.error();
      }
      return sl::Value(d);
    }
    case api::Kind::List:
      if (!v.list().elem().typed()) {
        if (depth >= kMaxConvertDepth) return TooDeep();
        auto* l = t.heap().New<sl::List>(t.heap());
        l->items().reserve(static_cast<size_t>(v.list().len()));
        for (const api::Any& item : v.list()) {
          base::Result<sl::Value> x = recursiveToValueAt(t, item, depth + 1);
          if (!x.ok()) return x;
          l->items().push_back(*x);
        }
        return sl::Value(l);
      }
      return ToStarlark(t, v);
    case api::Kind::Proto:
      return protoToMap(t, NewMessageValue(t, v.proto()));
    default:
      return ToStarlark(t, v);
  }
}

}  // namespace

base::Result<api::Any> starToGo(sl::Value v, sl::Thread* t, std::string_view field) {
  std::string path(field);
  return starToGoAt(v, t, 0, path);
}

sl::Value headersToStarDict(sl::Thread& t, const HeaderMap* headers) {
  auto* d = t.heap().New<sl::Dict>();
  if (headers == nullptr) return d;
  for (const auto& [name, values] : *headers) {
    auto* l = t.heap().New<sl::List>(t.heap());
    l->items().reserve(static_cast<size_t>(values.len()));
    for (const std::string& v : values) l->items().push_back(sl::MakeString(t, v));
    (void)d->Set(t, sl::MakeString(t, name), l);
  }
  return d;
}

base::Result<sl::Value> recursiveToValue(sl::Thread& t, const api::Any& v) {
  return recursiveToValueAt(t, v, 0);
}

}  // namespace fenra::runtime::internal
