// Decoding a resolved connector configuration (a map of texts) into a typed
// settings record.
//
// A settings record describes its public fields with Boost.Describe:
//
//   struct KafkaSettings {
//     std::vector<std::string> Brokers;
//     fenra::resources::Duration Timeout{0};
//     std::optional<boost::urls::url> Registry;
//     // Optional: decode names other than the field names.
//     static constexpr fenra::resources::DecodeName kDecodeNames[] = {{"Timeout", "timeout_ms"}};
//   };
//   BOOST_DESCRIBE_STRUCT(KafkaSettings, (), (Brokers, Timeout, Registry))
//
// Field types: bool, integers and unsigned integers of any width, float,
// double, std::string, Duration, Time, std::vector of any of these, and
// std::optional<boost::urls::url> (a URL held by reference), and
// std::optional of any of these (set when the configuration has the key,
// left as it was otherwise).
#pragma once

#include <any>
#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/url/url.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/base.h"
#include "resources/meta.h"
#include "resources/resources.h"

namespace fenra::resources {

// Maps a field of a settings record to the configuration key it is decoded from.
struct DecodeName {
  std::string_view field;
  std::string_view key;
};

// How a decoding step sees the type it decodes into.
enum class FieldKind {
  kBool,
  kInt,
  kUint,
  kFloat,
  kString,
  kDuration,
  kTime,
  kList,
  kURL,
  kOptional,
  kOther
};

// The description of one field type, made once per type by FieldTypeOf.
struct FieldType {
  const std::type_info* type;
  FieldKind kind;
  const char* name;       // for messages: "int32", "list of string", "optional bool", ...
  int bits;               // the width of numbers
  const FieldType* elem;  // a list's element type, or the type an optional holds
  // Weak typing: reads a text as a value of exactly `type` (numbers and booleans).
  base::Result<std::any> (*from_text)(std::string_view text);
  // Builds a list of exactly `type` from decoded elements of `elem->type`.
  std::any (*make_list)(std::vector<std::any>&& elems);
  // Wraps a decoded value of `elem->type` into an optional of exactly `type`.
  std::any (*make_optional)(std::any&& value);
  // Stores a value of exactly `type` into the field at `dst`.
  void (*store)(void* dst, std::any&& value);
};

// One failed field of an Unmarshal call and why it failed.
struct FieldError {
  std::string field;  // the decode name, with "[i]" for a list element
  base::Error cause;
};

// The body of the error Unmarshal returns: every failed field of the call.
struct DecodeErrors : base::ErrorData {
  std::vector<FieldError> errors;
};

// The conversion from text to URL that Unmarshal runs last: when `data` is a
// text and the target is exactly std::optional<boost::urls::url>, it parses
// the text as a URL reference (failing with the parser's error); otherwise it
// returns `data` unchanged.
base::Result<std::any> stringToURLHookFunc(const std::type_info& from, const FieldType& to,
                                           std::any data);

namespace internal {

// A field of the record being decoded.
struct FieldRef {
  std::string_view name;  // the field's own name
  std::string_view key;   // its decode name
  const FieldType* type;
  void* ptr;
};

base::Status DecodeFields(const ParsedConfig& config, std::span<const FieldRef> fields);

// Weak typing from text, as Go's strconv reads numbers and booleans; the
// empty text reads as false or 0.
base::Result<bool> ParseBoolText(std::string_view s);
base::Result<int64_t> ParseIntText(std::string_view s, int bits);
base::Result<uint64_t> ParseUintText(std::string_view s, int bits);
base::Result<double> ParseFloatText(std::string_view s, int bits);

template <typename T>
void Store(void* dst, std::any&& value) {
  *static_cast<T*>(dst) = std::any_cast<T>(std::move(value));
}

template <typename T>
base::Result<std::any> FromText(std::string_view s) {
  if constexpr (std::is_same_v<T, bool>) {
    base::Result<bool> r = ParseBoolText(s);
    if (!r.ok()) return r.error();
    return std::any(*r);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    base::Result<int64_t> r = ParseIntText(s, sizeof(T) * 8);
    if (!r.ok()) return r.error();
    return std::any(static_cast<T>(*r));
  } else if constexpr (std::is_integral_v<T>) {
    base::Result<uint64_t> r = ParseUintText(s, sizeof(T) * 8);
    if (!r.ok()) return r.error();
    return std::any(static_cast<T>(*r));
  } else {
    base::Result<double> r = ParseFloatText(s, sizeof(T) * 8);
    if (!r.ok()) return r.error();
    return std::any(static_cast<T>(*r));
  }
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename E>
struct IsOptional<std::optional<E>> : std::true_type {
  using Elem = E;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename E>
struct IsVector<std::vector<E>> : std::true_type {
  using Elem = E;
};

std::string ListTypeName(const char* elem);
std::string OptionalTypeName(const char* elem);
// The C++ name of `type` as it is written in source, for types that take no text.
std::string ReadableTypeName(const std::type_info& type);

}  // namespace internal

namespace internal {

// A description of T with the parts every field type has.
template <typename T>
FieldType BasicFieldType(FieldKind kind, const char* name, int bits) {
  FieldType t{};
  t.type = &typeid(T);
  t.kind = kind;
  t.name = name;
  t.bits = bits;
  if constexpr (std::is_copy_constructible_v<T> && std::is_move_assignable_v<T>) {
    t.store = &Store<T>;
  }
  return t;
}

}  // namespace internal

// The description of field type T.
template <typename T>
const FieldType& FieldTypeOf() {
  using internal::BasicFieldType;
  constexpr int kBits = static_cast<int>(sizeof(T) * 8);
  if constexpr (std::is_same_v<T, bool>) {
    static const FieldType t = [] {
      FieldType t = BasicFieldType<T>(FieldKind::kBool, "bool", 1);
      t.from_text = &internal::FromText<T>;
      return t;
    }();
    return t;
  } else if constexpr (std::is_integral_v<T>) {
    static const std::string name = (std::is_signed_v<T> ? "int" : "uint") + std::to_string(kBits);
    static const FieldType t = [] {
      FieldType t = BasicFieldType<T>(std::is_signed_v<T> ? FieldKind::kInt : FieldKind::kUint,
                                      name.c_str(), kBits);
      t.from_text = &internal::FromText<T>;
      return t;
    }();
    return t;
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    static const FieldType t = [] {
      FieldType t =
          BasicFieldType<T>(FieldKind::kFloat, kBits == 32 ? "float32" : "float64", kBits);
      t.from_text = &internal::FromText<T>;
      return t;
    }();
    return t;
  } else if constexpr (std::is_same_v<T, std::string>) {
    static const FieldType t = BasicFieldType<T>(FieldKind::kString, "string", 0);
    return t;
  } else if constexpr (std::is_same_v<T, Duration>) {
    static const FieldType t = BasicFieldType<T>(FieldKind::kDuration, "duration", 64);
    return t;
  } else if constexpr (std::is_same_v<T, Time>) {
    static const FieldType t = BasicFieldType<T>(FieldKind::kTime, "time", 0);
    return t;
  } else if constexpr (std::is_same_v<T, std::optional<boost::urls::url>>) {
    static const FieldType t = BasicFieldType<T>(FieldKind::kURL, "URL", 0);
    return t;
  } else if constexpr (internal::IsOptional<T>::value) {
    using E = typename internal::IsOptional<T>::Elem;
    static const std::string name = internal::OptionalTypeName(FieldTypeOf<E>().name);
    static const FieldType t = [] {
      FieldType t = BasicFieldType<T>(FieldKind::kOptional, name.c_str(), 0);
      t.elem = &FieldTypeOf<E>();
      t.make_optional = [](std::any&& v) { return std::any(T(std::any_cast<E>(std::move(v)))); };
      return t;
    }();
    return t;
  } else if constexpr (internal::IsVector<T>::value) {
    using E = typename internal::IsVector<T>::Elem;
    static const std::string name = internal::ListTypeName(FieldTypeOf<E>().name);
    static const FieldType t = [] {
      FieldType t = BasicFieldType<T>(FieldKind::kList, name.c_str(), 0);
      t.elem = &FieldTypeOf<E>();
      t.make_list = [](std::vector<std::any>&& elems) {
        T out;
        out.reserve(elems.size());
        for (std::any& e : elems) out.push_back(std::any_cast<E>(std::move(e)));
        return std::any(std::move(out));
      };
      return t;
    }();
    return t;
  } else {
    // Other types (records, URLs held by value, ...) take no text.
    static const std::string name = internal::ReadableTypeName(typeid(T));
    static const FieldType t = [] {
      FieldType t = BasicFieldType<T>(FieldKind::kOther, name.c_str(), 0);
      t.store = nullptr;
      return t;
    }();
    return t;
  }
}

// Decodes `config` into *target, a settings record described with
// Boost.Describe. Each field takes the entry whose key is its decode name,
// or else an entry whose key equals it without regard to case; other entries
// ("_fqn" among them) are ignored and unmatched fields keep their values.
// Texts go through four steps in order (to duration, to RFC 3339 time, to
// comma-separated list, to URL), then weak typing for booleans and numbers.
// Every field is attempted; the failures come back as one error (with a
// DecodeErrors body) listing each failed field, and the fields that decoded
// keep their new values. A null target is refused before anything is decoded.
template <typename T>
base::Status Unmarshal(const ParsedConfig& config, T* target) {
  static_assert(!std::is_const_v<T>, "Unmarshal needs a writable target");
  static_assert(boost::describe::has_describe_members<T>::value,
                "describe the settings record with BOOST_DESCRIBE_STRUCT");
  if (target == nullptr) return base::Error("cannot decode into a null target");
  std::vector<internal::FieldRef> fields;
  using Members = boost::describe::describe_members<T, boost::describe::mod_public |
                                                           boost::describe::mod_inherited>;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    using M = std::remove_cvref_t<decltype(target->*member.pointer)>;
    std::string_view key = member.name;
    if constexpr (requires { T::kDecodeNames; }) {
      for (const DecodeName& d : T::kDecodeNames) {
        if (d.field == member.name) key = d.key;
      }
    }
    fields.push_back(
        internal::FieldRef{member.name, key, &FieldTypeOf<M>(), &(target->*member.pointer)});
  });
  return internal::DecodeFields(config, fields);
}

}  // namespace fenra::resources
