// The `json` module: encode Starlark values as JSON, decode JSON into new
// Starlark values, and re-indent JSON text.
//
// encode writes dict keys (and struct fields) in sorted order, so equal
// values always give the same text; decode keeps the document's key order.
// Ints keep every digit both ways; floats always carry a decimal point or
// an exponent, so they read back as floats.
#include "base/json.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "modules/internal/builders.h"
#include "modules/internal/json_decode.h"

namespace fenra::modules::internal {

namespace {

namespace sl = fenra::starlark;

// Deepest nesting of arrays and objects that encode writes and decode reads.
constexpr size_t kMaxNesting = 1000;

// Room left in the thread's heap budget, the bound on any text we build.
size_t Room(sl::Thread& t) {
  const sl::Heap& h = t.heap();
  return h.used() < h.budget() ? h.budget() - h.used() : 0;
}

// Encoding ------------------------------------------------------------------

// One step from the encoded value to a nested one, for error messages.
struct Step {
  enum Kind { kIndex, kKey, kField } kind;
  int64_t index;
  sl::Value key;           // a dict key (a string)
  std::string_view field;  // a struct field name
};

class Encoder {
 public:
  explicit Encoder(sl::Thread& t) : t_(t), limit_(Room(t)) {}

  std::string& out() { return out_; }

  sl::Status Encode(sl::Value v) {
    switch (v.tag()) {
      case sl::Value::Tag::None:
        out_ += "null";
        return {};
      case sl::Value::Tag::Bool:
        out_ += v.bool_value() ? "true" : "false";
        return {};
      case sl::Value::Tag::Int:
        out_ += std::to_string(v.int_value());
        return {};
      case sl::Value::Tag::Float:
        return EncodeFloat(v);
      case sl::Value::Tag::Object:
        break;
    }
    if (v.is_string()) {
      base::AppendJsonString(out_, sl::StrView(v));
      return CheckSize();
    }
    if (v.is_int()) {
      out_ += sl::IntToString(v);
      return CheckSize();
    }
    sl::Object* o = v.object();
    if (std::find(stack_.begin(), stack_.end(), o) != stack_.end()) {
      return Fail("cycle in JSON structure");
    }
    if (stack_.size() >= kMaxNesting) {
      return sl::Error(
          base::Format("json.encode: value nested more than %zu levels deep", kMaxNesting));
    }
    stack_.push_back(o);
    sl::Status s = EncodeObject(v);
    stack_.pop_back();
    if (!s.ok()) return s;
    return CheckSize();
  }

 private:
  sl::Status EncodeFloat(sl::Value v) {
    size_t start = out_.size();
    if (!base::AppendJsonFloat(out_, v.float_value())) {
      return Fail("cannot encode non-finite float " + v.Repr());
    }
    // A float keeps a decimal point so that decoding gives a float back.
    if (out_.find_first_of(".eE", start) == std::string::npos) out_ += ".0";
    return {};
  }

  sl::Status EncodeObject(sl::Value v) {
    if (const sl::Dict* d = v.as<sl::Dict>()) return EncodeDict(*d);
    if (const sl::DictLike* m = sl::AsDictLike(v)) {
      // A dict-like value is written as the dict of its entries.
      sl::Result<sl::Dict*> d = m->ToDict(t_);
      if (!d.ok()) return d.error();
      return EncodeDict(**d);
    }
    if (const sl::List* l = v.as<sl::List>()) return EncodeItems(l->items());
    if (const sl::Tuple* tu = v.as<sl::Tuple>()) return EncodeItems(tu->items());
    if (v.object()->kind() == sl::ObjKind::Other && v.TypeName() == "struct") {
      return EncodeStruct(v);
    }
    if (!v.is(sl::ObjKind::Bytes) && !v.is(sl::ObjKind::Module)) {
      if (std::unique_ptr<sl::Iterator> it = v.object()->Iterate(t_)) return EncodeIterator(*it);
    }
    return Fail("cannot encode " + std::string(v.TypeName()) + " as JSON");
  }

  sl::Status EncodeItems(std::span<const sl::Value> items) {
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ',';
      path_.push_back(Step{Step::kIndex, static_cast<int64_t>(i), sl::Value(), {}});
      sl::Status s = Encode(items[i]);
      path_.pop_back();
      if (!s.ok()) return s;
    }
    out_ += ']';
    return {};
  }

  sl::Status EncodeIterator(sl::Iterator& it) {
    out_ += '[';
    sl::Value x;
    sl::Status s;
    for (int64_t i = 0; it.Next(&x); ++i) {
      if (i > 0) out_ += ',';
      path_.push_back(Step{Step::kIndex, i, sl::Value(), {}});
      s = Encode(x);
      path_.pop_back();
      if (!s.ok()) break;
    }
    it.Done();
    out_ += ']';
    return s;
  }

  sl::Status EncodeDict(const sl::Dict& d) {
    std::vector<const sl::HashTable::Entry*> entries;
    entries.reserve(d.table().size());
    sl::Status bad;
    d.table().ForEach([&](const sl::HashTable::Entry& e) {
      if (!e.key.is_string() && bad.ok()) {
        bad = Fail("dict has " + std::string(e.key.TypeName()) + " key " + e.key.Repr() +
                   ", want string");
      }
      entries.push_back(&e);
    });
    if (!bad.ok()) return bad;
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
      return sl::StrView(a->key) < sl::StrView(b->key);
    });
    out_ += '{';
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out_ += ',';
      base::AppendJsonString(out_, sl::StrView(entries[i]->key));
      out_ += ':';
      path_.push_back(Step{Step::kKey, 0, entries[i]->key, {}});
      sl::Status s = Encode(entries[i]->value);
      path_.pop_back();
      if (!s.ok()) return s;
    }
    out_ += '}';
    return {};
  }

  // A struct is an object of its fields, which AttrNames lists in order.
  sl::Status EncodeStruct(sl::Value v) {
    std::vector<std::string> names;
    v.object()->AttrNames(names);
    out_ += '{';
    for (size_t i = 0; i < names.size(); ++i) {
      sl::Result<sl::Value> field = sl::GetAttr(t_, v, names[i]);
      if (!field.ok()) return field.error();
      if (i > 0) out_ += ',';
      base::AppendJsonString(out_, names[i]);
      out_ += ':';
      path_.push_back(Step{Step::kField, 0, sl::Value(), names[i]});
      sl::Status s = Encode(*field);
      path_.pop_back();
      if (!s.ok()) return s;
    }
    out_ += '}';
    return {};
  }

  sl::Status CheckSize() {
    if (out_.size() > limit_) return sl::Error("json.encode: result too large");
    return {};
  }

  // An error about the value at the current path: `json.encode: at
  // ["items"][2].price: what`.
  sl::Error Fail(const std::string& what) const {
    if (path_.empty()) return sl::Error("json.encode: " + what);
    std::string at;
    for (const Step& s : path_) {
      switch (s.kind) {
        case Step::kIndex:
          at += '[' + std::to_string(s.index) + ']';
          break;
        case Step::kKey:
          at += '[' + s.key.Repr() + ']';
          break;
        case Step::kField:
          at += '.';
          at += s.field;
          break;
      }
    }
    return sl::Error("json.encode: at " + at + ": " + what);
  }

  sl::Thread& t_;
  size_t limit_;
  std::string out_;
  std::vector<const sl::Object*> stack_;  // containers being encoded, for cycles
  std::vector<Step> path_;
};

sl::Result<sl::Value> EncodeFn(sl::Thread& t, const sl::Builtin&, sl::Args args) {
  sl::Value x;
  if (sl::Status s = sl::UnpackArgs("json.encode", args, {{"x", &x}}); !s.ok()) return s.error();
  Encoder e(t);
  if (sl::Status s = e.Encode(x); !s.ok()) return s.error();
  return sl::MakeString(t, e.out());
}

// Decoding ------------------------------------------------------------------

const char* ParseErrorText(rapidjson::ParseErrorCode code) {
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
      return "unexpected end of input, want a value";
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return "unexpected text after the value";
    case rapidjson::kParseErrorValueInvalid:
      return "invalid value";
    case rapidjson::kParseErrorObjectMissName:
      return "missing a name for an object member";
    case rapidjson::kParseErrorObjectMissColon:
      return "missing a colon after an object member's name";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "missing a comma or '}' after an object member";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "missing a comma or ']' after an array element";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return "invalid hex digit in a \\u escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "invalid surrogate pair in a \\u escape";
    case rapidjson::kParseErrorStringEscapeInvalid:
      return "invalid escape in a string";
    case rapidjson::kParseErrorStringMissQuotationMark:
      return "missing a closing quotation mark";
    case rapidjson::kParseErrorStringInvalidEncoding:
      return "invalid encoding in a string";
    case rapidjson::kParseErrorNumberTooBig:
      return "number too big";
    case rapidjson::kParseErrorNumberMissFraction:
      return "missing digits after the decimal point";
    case rapidjson::kParseErrorNumberMissExponent:
      return "missing digits in the exponent";
    default:
      return "syntax error";
  }
}

// "line L, column C (offset O)" for a byte offset into text.
std::string Position(std::string_view text, size_t offset) {
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return base::Format("line %zu, column %zu (offset %zu)", line, offset - line_start + 1, offset);
}

// A JSON float's value. from_chars reports a magnitude beyond double's range
// without a value; like other JSON readers we then give infinity or zero.
double ParseFloat(std::string_view s) {
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc::result_out_of_range) return d;
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  size_t e = s.find_first_of("eE");
  int64_t exp10 = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = s.substr(e + 1);
    bool eneg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    for (char c : ex) exp10 = std::min<int64_t>(exp10 * 10 + (c - '0'), int64_t{1} << 40);
    if (eneg) exp10 = -exp10;
  }
  // The power of ten of the leading significant digit decides: above the
  // range the value is infinite, below it zero.
  std::string_view mant = s.substr(0, e);
  size_t point = std::min(mant.find('.'), mant.size());
  size_t first = mant.find_first_of("123456789");
  int64_t lead = first < point ? static_cast<int64_t>(point - first) - 1
                               : -static_cast<int64_t>(first - point);
  double mag = exp10 + lead > 0 ? HUGE_VAL : 0.0;
  return neg ? -mag : mag;
}

// The reader refuses numbers beyond a double's range even when it hands
// numbers over as text. For a second reading, every number of three or more
// bytes is disguised as a string of the same length, so offsets in errors
// still hold, and the handlers turn those strings back into numbers.
struct Span {
  size_t begin, end;
};

// Whether s is a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digits = [&] {
    size_t from = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && s[i] == '.' && (++i, !digits())) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// The text with its numbers disguised; their spans go to `spans` in order.
std::string Disguise(std::string_view text, std::vector<Span>* spans) {
  std::string out(text);
  size_t i = 0, n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < n && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i;
      while (j < n && std::string_view("+-.0123456789eE").find(text[j]) != std::string_view::npos) {
        ++j;
      }
      if (j - i >= 3 && IsNumber(text.substr(i, j - i))) {
        out[i] = out[j - 1] = '"';
        std::fill(out.begin() + static_cast<ptrdiff_t>(i) + 1,
                  out.begin() + static_cast<ptrdiff_t>(j) - 1, '0');
        spans->push_back(Span{i, j});
      }
      i = j;
    } else {
      ++i;
    }
  }
  return out;
}

// Recognises the disguised numbers of a second reading as the reader
// reports them, by where the reader stands after each string.
class Disguised {
 public:
  Disguised() = default;
  Disguised(std::string_view original, const rapidjson::MemoryStream* stream,
            const std::vector<Span>* spans)
      : original_(original), stream_(stream), spans_(spans) {}

  // The number's original text when the string just read is a disguise.
  std::optional<std::string_view> Take() {
    if (spans_ == nullptr || next_ == spans_->size()) return std::nullopt;
    const Span& s = (*spans_)[next_];
    if (stream_->Tell() != s.end) return std::nullopt;
    ++next_;
    return original_.substr(s.begin, s.end - s.begin);
  }

 private:
  std::string_view original_;
  const rapidjson::MemoryStream* stream_ = nullptr;
  const std::vector<Span>* spans_ = nullptr;
  size_t next_ = 0;
};

constexpr const char* kMissingName = "missing a name for an object member";

// Checks text without building anything, for json.indent.
class Validator : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Validator> {
 public:
  void set_disguised(Disguised d) { disguised_ = d; }
  const sl::Error& error() const { return error_; }
  bool String(const char*, rapidjson::SizeType, bool) {
    disguised_.Take();
    return true;
  }
  bool Key(const char*, rapidjson::SizeType, bool) {
    if (!disguised_.Take()) return true;
    error_ = sl::Error(kMissingName);
    return false;
  }

 private:
  Disguised disguised_;
  sl::Error error_;
};

// Builds Starlark values from the reader's events: a stack of the arrays and
// objects still open.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  explicit Builder(sl::Thread& t) : t_(t) {}

  void set_disguised(Disguised d) { disguised_ = d; }

  sl::Value result() const { return result_; }
  const sl::Error& error() const { return error_; }

  bool Null() { return Add(sl::Value::None()); }
  bool Bool(bool b) { return Add(sl::Value::Bool(b)); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Number(std::string_view(s, n));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (std::optional<std::string_view> number = disguised_.Take()) return Number(*number);
    return Add(Text(s, n));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (disguised_.Take()) return Fail(kMissingName);
    stack_.back().key = Text(s, n);
    return true;
  }
  bool StartObject() { return Open(t_.heap().New<sl::Dict>()); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(t_.heap().New<sl::List>(t_.heap())); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  struct Open_ {
    sl::Value container;  // a list or a dict
    sl::Value key;        // the pending key of a dict
  };

  bool Number(std::string_view text) {
    if (text.find_first_of(".eE") != std::string_view::npos) {
      return Add(sl::Value::Float(ParseFloat(text)));
    }
    std::optional<sl::Value> i = sl::ParseInt(t_.heap(), text, 10);
    if (!i) return Fail("invalid number " + std::string(text));
    return Add(*i);
  }

  // A string value from the reader. A \u escape of a lone low surrogate
  // comes out as its 3-byte encoding, which no valid UTF-8 text holds; it
  // becomes U+FFFD, as other readers make it. Bytes of the text that are not
  // UTF-8 become U+FFFD one each, as json.encode writes them, so a decoded
  // text encodes back to what it was decoded from.
  sl::Value Text(const char* s, size_t n) {
    std::string_view v(s, n);
    if (base::ValidUTF8(v)) return sl::MakeString(t_, v);
    std::string fixed;
    fixed.reserve(v.size() + 8);
    for (size_t i = 0; i < v.size();) {
      if (i + 2 < v.size() && static_cast<unsigned char>(v[i]) == 0xED &&
          (static_cast<unsigned char>(v[i + 1]) & 0xE0) == 0xA0) {
        fixed += "\xEF\xBF\xBD";
        i += 3;
        continue;
      }
      size_t start = i;
      bool valid = true;
      char32_t r = base::DecodeRune(v, i, &valid);
      if (valid) {
        fixed.append(v.substr(start, i - start));
      } else {
        base::AppendRune(fixed, r);
      }
    }
    return sl::MakeString(t_, fixed);
  }

  bool Add(sl::Value v) {
    if (stack_.empty()) {
      result_ = v;
      return true;
    }
    Open_& top = stack_.back();
    sl::Status s = top.container.is(sl::ObjKind::List)
                       ? top.container.cast<sl::List>()->Append(t_, v)
                       : top.container.cast<sl::Dict>()->Set(t_, top.key, v);
    if (!s.ok()) {
      error_ = s.error();
      return false;
    }
    return true;
  }

  bool Open(sl::Value container) {
    if (stack_.size() >= kMaxNesting) {
      return Fail(base::Format("arrays and objects nested more than %zu levels deep", kMaxNesting));
    }
    if (!Add(container)) return false;
    stack_.push_back(Open_{container, sl::Value()});
    return true;
  }

  bool Close() {
    stack_.pop_back();
    return true;
  }

  bool Fail(const std::string& what) {
    error_ = sl::Error(what);
    return false;
  }

  sl::Thread& t_;
  Disguised disguised_;
  std::vector<Open_> stack_;
  sl::Value result_;
  sl::Error error_;
};

constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

// Runs the reader over text with handler h (a Builder or a Validator),
// reading a second time with numbers disguised when the first reading finds
// one too big. Failures carry their position. A NUL byte ends the reader's
// input early, so a value followed by one is refused here.
template <typename Handler, typename... A>
sl::Status Parse(std::string_view fn, std::string_view text, std::optional<Handler>& h,
                 A&... args) {
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  h.emplace(args...);
  rapidjson::ParseResult r = reader.Parse<kParseFlags>(stream, *h);
  std::string disguised;
  std::vector<Span> spans;
  if (r.IsError() && r.Code() == rapidjson::kParseErrorNumberTooBig) {
    disguised = Disguise(text, &spans);
    stream = rapidjson::MemoryStream(disguised.data(), disguised.size());
    h.emplace(args...);
    h->set_disguised(Disguised(text, &stream, &spans));
    r = reader.Parse<kParseFlags>(stream, *h);
  }
  std::string what;
  size_t offset = 0;
  if (r.IsError() && r.Code() == rapidjson::kParseErrorTermination) {
    return sl::Error(base::Format("%.*s: at %s: %s", static_cast<int>(fn.size()), fn.data(),
                                  Position(text, r.Offset()).c_str(),
                                  h->error().message().c_str()));
  }
  if (r.IsError()) {
    offset = r.Offset();
    what = ParseErrorText(r.Code());
  } else if (stream.Tell() < text.size()) {
    offset = stream.Tell();
    what = "unexpected NUL byte";
  } else {
    return {};
  }
  return sl::Error(base::Format("%.*s: invalid JSON at %s: %s", static_cast<int>(fn.size()),
                                fn.data(), Position(text, offset).c_str(), what.c_str()));
}

sl::Result<sl::Value> DecodeFn(sl::Thread& t, const sl::Builtin&, sl::Args args) {
  sl::Value x, def;
  if (sl::Status s = sl::UnpackArgs("json.decode", args, {{"x", &x}, {"default?", &def}}); !s.ok())
    return s.error();
  // None is a valid default, so whether one was given is read from the call.
  bool has_default = args.positional.size() > 1;
  for (const sl::Kwarg& kw : args.keywords) has_default |= kw.name->view() == "default";
  if (!x.is_string()) {
    return sl::Error(base::Format("json.decode: for parameter x: got %s, want string",
                                  std::string(x.TypeName()).c_str()));
  }
  std::optional<Builder> b;
  sl::Status s = Parse("json.decode", sl::StrView(x), b, t);
  if (!s.ok()) {
    // Running out of memory is not a property of the text; no default hides it.
    if (has_default && !t.heap().exhausted()) return def;
    return s.error();
  }
  return b->result();
}

// Indenting -----------------------------------------------------------------

// Writes valid JSON text with each array element and object member on its
// own line: prefix, then indent once per level. The first line has no
// prefix; empty arrays and objects stay "[]" and "{}"; strings, numbers and
// whitespace after the value are copied as they are.
sl::Result<std::string> Reindent(sl::Thread& t, std::string_view text, std::string_view prefix,
                                 std::string_view indent) {
  const size_t limit = Room(t);
  std::string out;
  size_t depth = 0;
  bool open = false;  // just after '[' or '{'
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (size_t i = 0; i < depth; ++i) out += indent;
  };
  size_t end = text.find_last_not_of(" \t\r\n");
  for (size_t i = 0; i <= end; ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (open && c != ']' && c != '}') newline();
    switch (c) {
      case '[':
      case '{':
        out += c;
        ++depth;
        open = true;
        break;
      case ']':
      case '}':
        --depth;
        if (!open) newline();
        out += c;
        open = false;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '"': {
        size_t j = i + 1;
        while (text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        out.append(text.substr(i, j + 1 - i));
        i = j;
        open = false;
        break;
      }
      default:
        out += c;
        open = false;
    }
    if (out.size() > limit) return sl::Error("json.indent: result too large");
  }
  out.append(text.substr(end + 1));
  return out;
}

sl::Result<sl::Value> IndentFn(sl::Thread& t, const sl::Builtin&, sl::Args args) {
  std::string_view text, prefix, indent = "\t";
  if (sl::Status s = sl::UnpackArgs("json.indent", args,
                                    {{"str", &text}, {"prefix?", &prefix}, {"indent?", &indent}});
      !s.ok())
    return s.error();
  std::optional<Validator> validator;
  if (sl::Status s = Parse("json.indent", text, validator); !s.ok()) return s.error();
  sl::Result<std::string> out = Reindent(t, text, prefix, indent);
  if (!out.ok()) return out.error();
  return sl::MakeString(t, *out);
}

}  // namespace

sl::Result<sl::Value> DecodeJson(sl::Thread& t, std::string_view fn, std::string_view text) {
  std::optional<Builder> b;
  if (sl::Status s = Parse(fn, text, b, t); !s.ok()) return s.error();
  return b->result();
}

sl::Value JsonModule() {
  sl::Heap& h = sl::ImmortalHeap();
  auto* m = h.New<sl::Module>("json");
  m->SetMember("encode", sl::NewBuiltin(h, "json.encode", EncodeFn));
  m->SetMember("decode", sl::NewBuiltin(h, "json.decode", DecodeFn));
  m->SetMember("indent", sl::NewBuiltin(h, "json.indent", IndentFn));
  m->Freeze();
  return m;
}

}  // namespace fenra::modules::internal
