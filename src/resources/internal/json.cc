/*
 * Turns JSON text into a tree of values that know their byte spans, and writes compact JSON.
 * ParseJson runs RapidJSON's event reader over an in-memory stream into TreeBuilder, which
 * combines the source text with the stream's position to place each value; the root is taken only
 * after the reader's result and the trailing bytes are checked. AppendCompactJson uses that parse
 * purely as a check, then copies the source bytes itself. JsonWriter::Raw builds on it, and the
 * writer's methods share one buffer whose last byte decides whether a comma is due.
 */
#include "resources/internal/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "base/json.h"

namespace fenra::resources::internal {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Builds a JsonValue tree from the reader's events. The reader reports a
// token after consuming it, so a value's start is found by scanning forward
// from the end of the previous token over whitespace and one separator.
class TreeBuilder {
 public:
  using Ch = char;

  // The stream must be the one the reader consumes and must run over `src`, since offsets from one
  // are used as indexes into the other.
  TreeBuilder(std::string_view src, const rapidjson::MemoryStream& is) : src_(src), is_(is) {}

  bool Null() { return Scalar(JsonValue::Type::kNull, {}); }
  bool Bool(bool b) { return Scalar(b ? JsonValue::Type::kTrue : JsonValue::Type::kFalse, {}); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Scalar(JsonValue::Type::kNumber, std::string_view(s, n));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return Scalar(JsonValue::Type::kString, std::string_view(s, n));
  }
  // Moving pos_ past the name lets the next scan start at the colon. In {"a":1} the name ends at
  // offset 4, so the number's span becomes [5, 6).
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    SkipToToken();
    pos_ = is_.Tell();
    keys_.push_back(Clean(std::string_view(s, n)));
    return true;
  }
  bool StartObject() { return Open(JsonValue::Type::kObject); }
  bool StartArray() { return Open(JsonValue::Type::kArray); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }
  // Numbers arrive through RawNumber; these are never called.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

  bool too_deep() const { return too_deep_; }
  JsonValue TakeRoot() { return std::move(root_); }

 private:
  // Moves pos_ to the first byte of the next token.
  size_t SkipToToken() {
    while (pos_ < src_.size() && (IsSpace(src_[pos_]) || src_[pos_] == ':' || src_[pos_] == ',')) {
      pos_++;
    }
    return pos_;
  }

  // Replaces invalid UTF-8 rune by rune. DecodeRune advances i, which is why the loop has no
  // increment.
  static std::string Clean(std::string_view s) {
    if (base::ValidUTF8(s)) return std::string(s);
    std::string out;
    for (size_t i = 0; i < s.size();) base::AppendRune(out, base::DecodeRune(s, i));
    return out;
  }

  bool Scalar(JsonValue::Type type, std::string_view text) {
    JsonValue v;
    v.type = type;
    // The start must be found before pos_ is overwritten with the stream's position, because the
    // scan begins where the previous token ended.
    v.begin = SkipToToken();
    v.end = pos_ = is_.Tell();
    if (type == JsonValue::Type::kString) {
      v.text = Clean(text);
    } else {
      // The number stays a literal, so range and precision are judged only when a typed field
      // reads it.
      v.text = text;
    }
    Attach(std::move(v));
    return true;
  }

  bool Open(JsonValue::Type type) {
    // With 512 containers already open, the next one is refused. Returning false makes the reader
    // stop, and the flag lets ParseJson tell this apart from a syntax error.
    if (static_cast<int>(stack_.size()) >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    JsonValue v;
    v.type = type;
    v.begin = SkipToToken();
    pos_++;  // past the bracket
    stack_.push_back(std::move(v));
    return true;
  }

  bool Close() {
    JsonValue v = std::move(stack_.back());
    stack_.pop_back();
    // The scan stops on the closing bracket, so one more gives the exclusive end.
    v.end = SkipToToken() + 1;
    pos_ = v.end;
    Attach(std::move(v));
    return true;
  }

  // Names wait in keys_ as a stack. For {"a":{"b":1}} it holds a, b; the number takes b, and the
  // inner object takes a when it closes.
  void Attach(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    JsonValue& parent = stack_.back();
    if (parent.type == JsonValue::Type::kObject) {
      parent.keys.push_back(std::move(keys_.back()));
      keys_.pop_back();
    }
    parent.items.push_back(std::move(v));
  }

  std::string_view src_;
  const rapidjson::MemoryStream& is_;
  size_t pos_ = 0;
  std::vector<JsonValue> stack_;
  std::vector<std::string> keys_;
  JsonValue root_;
  bool too_deep_ = false;
};

}  // namespace

const char* JsonValue::TypeName() const {
  switch (type) {
    case Type::kNull:
      return "null";
    case Type::kFalse:
    case Type::kTrue:
      return "boolean";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "value";
}

base::Result<JsonValue> ParseJson(std::string_view text) {
  rapidjson::MemoryStream is(text.data(), text.size());
  TreeBuilder builder(text, is);
  rapidjson::Reader reader;
  // The iterative flag keeps nesting off the call stack, and the other sends numbers to RawNumber.
  // Encoding validation is not requested, so bad UTF-8 reaches Clean instead of failing the parse.
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult r = reader.Parse<kFlags>(is, builder);
  // Checked first, because a handler that returns false also shows up as a parse error, with a
  // less useful message.
  if (builder.too_deep()) {
    return base::Error(base::Format("invalid JSON: nesting deeper than %d levels", kMaxJsonDepth));
  }
  if (r.IsError()) {
    return base::Error(base::Format("invalid JSON at offset %zu: %s", r.Offset(),
                                    rapidjson::GetParseError_En(r.Code())));
  }
  // The reader stops at a NUL byte as if the text ended there; anything after
  // the document is an error.
  size_t end = is.Tell();
  while (end < text.size() && IsSpace(text[end])) end++;
  if (end != text.size()) {
    return base::Error(
        base::Format("invalid JSON at offset %zu: unexpected data after the value", end));
  }
  return builder.TakeRoot();
}

base::Status AppendCompactJson(std::string& out, std::string_view raw) {
  // Validation goes through the full parser; the copy below only has to
  // drop whitespace and escape, trusting the structure.
  base::Result<JsonValue> parsed = ParseJson(raw);
  // Nothing has been appended yet, so a failure leaves `out` as it was.
  if (!parsed.ok()) return parsed.error();
  size_t i = parsed->begin;
  size_t end = parsed->end;
  bool in_string = false;
  while (i < end) {
    unsigned char c = raw[i];
    if (!in_string) {
      if (!IsSpace(static_cast<char>(c))) out += static_cast<char>(c);
      if (c == '"') in_string = true;
      i++;
      continue;
    }
    if (c == '\\') {
      out.append(raw.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += '"';
      i++;
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      out += base::Format("\\u00%02x", c);
      i++;
      continue;
    }
    // U+2028 is E2 80 A8 in UTF-8 and U+2029 is E2 80 A9.
    if (c == 0xE2 && i + 2 < end && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(raw[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      continue;
    }
    out += static_cast<char>(c);
    i++;
  }
  return {};
}

void JsonWriter::Key(std::string_view name) {
  Separate();
  base::AppendJsonString(out_, name);
  // The trailing colon keeps Separate from putting a comma before the value.
  out_ += ':';
}

void JsonWriter::String(std::string_view s) {
  Separate();
  base::AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
}

void JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  Separate();
  out_ += "null";
}

void JsonWriter::Raw(std::string_view raw) {
  Separate();
  base::Status st = AppendCompactJson(out_, raw);
  // The first failure is the one kept, and null fills the place of the value that could not be
  // written.
  if (!st.ok() && error_.empty()) {
    error_ = st.error();
    out_ += "null";
  }
}

}  // namespace fenra::resources::internal
