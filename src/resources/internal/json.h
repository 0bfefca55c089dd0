// JSON plumbing for the resource records: a document tree that remembers
// where each value lies in the source text (so raw documents can be kept
// byte for byte), and a writer that places commas by itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace fenra::resources::internal {

// One JSON value and the byte span [begin, end) it occupies in its source.
struct JsonValue {
  enum class Type : uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  std::string text;               // a string's decoded text, or a number's literal
  std::vector<std::string> keys;  // an object's member names, in order
  std::vector<JsonValue> items;   // an array's elements, or an object's member values
  size_t begin = 0;
  size_t end = 0;

  bool IsNull() const { return type == Type::kNull; }
  // "null", "boolean", "number", "string", "array" or "object".
  const char* TypeName() const;
};

// Nesting deeper than this is refused, so that no reader recurses without bound.
inline constexpr int kMaxJsonDepth = 512;

// Parses one JSON document (surrounding whitespace allowed). Texts with
// invalid UTF-8 keep their valid parts and get U+FFFD for each bad byte.
base::Result<JsonValue> ParseJson(std::string_view text);

// Validates `raw` as one JSON value and appends it without insignificant
// whitespace, with <, >, &, U+2028 and U+2029 in texts escaped as \uXXXX.
base::Status AppendCompactJson(std::string& out, std::string_view raw);

// Appends JSON, inserting the commas between members and elements.
class JsonWriter {
 public:
  std::string& out() { return out_; }
  std::string Take() { return std::move(out_); }

  void BeginObject() { Separate(), out_ += '{'; }
  void EndObject() { out_ += '}'; }
  void BeginArray() { Separate(), out_ += '['; }
  void EndArray() { out_ += ']'; }
  // A member name; the next value written is its value.
  void Key(std::string_view name);
  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool v);
  void Null();
  // A raw JSON value, validated and compacted; a failure is kept in error().
  void Raw(std::string_view raw);
  // A value written exactly as given, byte for byte, without examining it.
  void Verbatim(std::string_view raw) { Separate(), out_ += raw; }

  const base::Error& error() const { return error_; }

 private:
  // A comma is due unless the previous token opened a container or named a member.
  void Separate() {
    if (!out_.empty() && out_.back() != '{' && out_.back() != '[' && out_.back() != ':') {
      out_ += ',';
    }
  }
  std::string out_;
  base::Error error_;
};

}  // namespace fenra::resources::internal
