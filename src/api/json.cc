// JSON for host values: the exact text of the host's standard writer, and a
// reader (RapidJSON, iterative, with a depth limit) whose errors read like
// that writer's decoder.
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "api/api.h"
#include "base/json.h"

namespace fenra::api {

namespace {

constexpr size_t kMaxDepth = 1000;

void AppendBase64(std::string& out, const List& l) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto byte = [&](int64_t i) { return static_cast<uint32_t>(l[i].uint_value() & 0xff); };
  out += '"';
  int64_t n = l.len(), i = 0;
  for (; i + 2 < n; i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i < n) {
    uint32_t v = byte(i) << 16 | (i + 1 < n ? byte(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

// The time as the layout base::kRFC3339Nano writes it
// ("2006-01-02T15:04:05.999999999Z07:00": the fraction without trailing
// zeros, and none when zero; "Z" for a zero offset, else the offset's sign,
// hours and minutes), for a year in 0..9999, without reading the layout
// each time.
void AppendRFC3339Nano(std::string& out, const base::Civil& c) {
  char buf[40];
  char* p = buf;
  auto digits = [&p](int64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += n;
  };
  digits(c.year, 4);
  *p++ = '-';
  digits(c.month, 2);
  *p++ = '-';
  digits(c.day, 2);
  *p++ = 'T';
  digits(c.hour, 2);
  *p++ = ':';
  digits(c.minute, 2);
  *p++ = ':';
  digits(c.second, 2);
  if (c.nanosecond != 0) {
    *p++ = '.';
    digits(c.nanosecond, 9);
    while (p[-1] == '0') --p;
  }
  int32_t offset = c.zone.offset;
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offset < 0 ? '-' : '+';
    int64_t a = offset < 0 ? -int64_t{offset} : offset;
    digits(a / 3600, 2);
    *p++ = ':';
    digits(a / 60 % 60, 2);
  }
  out.append(buf, static_cast<size_t>(p - buf));
}

base::Status UnsupportedFloat(double d) {
  return base::Error(std::string("json: unsupported value: ") +
                     (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
}

}  // namespace

base::Status AppendJson(std::string& out, const Any& v) {
  switch (v.kind()) {
    case Kind::None:
      out += "null";
      return {};
    case Kind::Bool:
      out += v.bool_value() ? "true" : "false";
      return {};
    case Kind::Int: case Kind::Int8: case Kind::Int16: case Kind::Int32: case Kind::Int64:
      out += std::to_string(v.int_value());
      return {};
    case Kind::Uint: case Kind::Uint8: case Kind::Uint16: case Kind::Uint32: case Kind::Uint64:
      out += std::to_string(v.uint_value());
      return {};
    case Kind::Float32:
      if (!base::AppendJsonFloat32(out, static_cast<float>(v.float_value()))) {
        return UnsupportedFloat(v.float_value());
      }
      return {};
    case Kind::Float64:
      if (!base::AppendJsonFloat(out, v.float_value())) return UnsupportedFloat(v.float_value());
      return {};
    case Kind::String:
      base::AppendJsonString(out, v.string_value());
      return {};
    case Kind::Time: {
      const base::Time& t = v.time_value();
      base::Civil c = t.civil();
      if (c.year < 0 || c.year > 9999) {
        return base::Error(
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside "
            "of range [0,9999]");
      }
      out += '"';
      if (c.zone.offset > -100 * 3600 && c.zone.offset < 100 * 3600) {
        AppendRFC3339Nano(out, c);
      } else {
        out += base::FormatRFC3339Nano(t);
      }
      out += '"';
      return {};
    }
    case Kind::List: {
      const List& l = v.list();
      if (!l.has_buffer()) {
        out += "null";
        return {};
      }
      if (l.elem().kind() == Kind::Uint8) {
        AppendBase64(out, l);
        return {};
      }
      out += '[';
      for (int64_t i = 0; i < l.len(); ++i) {
        if (i > 0) out += ',';
        if (base::Status s = AppendJson(out, l[i]); !s.ok()) return s;
      }
      out += ']';
      return {};
    }
    case Kind::Map: {
      std::vector<const std::pair<std::string, Any>*> sorted;
      for (const auto& e : v.map().entries()) sorted.push_back(&e);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (const auto* e : sorted) {
        if (!first) out += ',';
        first = false;
        base::AppendJsonString(out, e->first);
        out += ':';
        if (base::Status s = AppendJson(out, e->second); !s.ok()) return s;
      }
      out += '}';
      return {};
    }
    case Kind::Proto: {
      if (v.proto() == nullptr) {
        out += "null";
        return {};
      }
      google::protobuf::util::JsonPrintOptions opts;
      opts.preserve_proto_field_names = true;
      std::string text;
      auto st = google::protobuf::util::MessageToJsonString(*v.proto(), &text, opts);
      if (!st.ok()) return base::Error("json: " + std::string(st.message()));
      out += text;
      return {};
    }
    case Kind::Script:
      return base::Error("json: unsupported type: starlark.Value");
  }
  return base::Error("json: unsupported value");
}

base::Result<std::string> ToJson(const Any& v) {
  std::string out;
  if (base::Status s = AppendJson(out, v); !s.ok()) return s.error();
  return out;
}

// Reading -------------------------------------------------------------------

namespace {

// An integer literal that a 64-bit float cannot hold exactly (beyond 2^53,
// such as a long id), as an exact signed or unsigned integer when it fits 64
// bits. Every other number is left to be read as a float.
std::optional<Any> ExactInt(std::string_view text) {
  if (text.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  const char* end = text.data() + text.size();
  int64_t i = 0;
  auto r = std::from_chars(text.data(), end, i);
  if (r.ec == std::errc() && r.ptr == end) {
    double d = static_cast<double>(i);
    // 2^63 is the first double beyond int64; below it the cast back is exact.
    if (d < 9223372036854775808.0 && static_cast<int64_t>(d) == i) return std::nullopt;
    return Any::Int(i);
  }
  if (r.ec != std::errc::result_out_of_range || text[0] == '-') return std::nullopt;
  uint64_t u = 0;
  r = std::from_chars(text.data(), end, u);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  double d = static_cast<double>(u);
  if (d < 18446744073709551616.0 && static_cast<uint64_t>(d) == u) return std::nullopt;
  return Any::Uint(u);
}

// The float nearest to a number literal; Overflow beyond the float range.
JsonNumber ParseFloat(std::string_view literal) {
  double d = 0;
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero or a subnormal; only overflow is an error.
    d = std::strtod(std::string(literal).c_str(), nullptr);
    if (std::isinf(d)) return {JsonNumber::Overflow};
  }
  return {JsonNumber::Float, d};
}

// The four hex digits at text[i..i+4) as a number, or -1.
int Hex4(std::string_view text, size_t i) {
  if (i + 4 > text.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = text[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text with each \u escape of a lone UTF-16 surrogate (one that is not
// half of a pair, as Python's json writes for such strings) replaced by
// \ufffd, so that it reads as one U+FFFD. Lengths and offsets stay the same,
// so the reader's error positions still point into the caller's text. Returns
// text itself when it holds no such escape.
std::string_view ReplaceLoneSurrogates(std::string_view text, std::string& buf) {
  if (text.find('\\') == std::string_view::npos) return text;  // no escapes at all
  bool copied = false;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string || c == '"') {
      if (c == '"') in_string = !in_string;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      ++i;  // a one-character escape
      continue;
    }
    int cp = Hex4(text, i + 2);
    if (cp < 0) continue;  // the reader reports the bad escape
    size_t next = i + 6;
    if (cp >= 0xD800 && cp <= 0xDBFF && next + 1 < text.size() && text[next] == '\\' &&
        text[next + 1] == 'u') {
      int lo = Hex4(text, next + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i = next + 5;  // a whole pair
        continue;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (!copied) {
        buf.assign(text);
        copied = true;
      }
      buf.replace(i + 2, 4, "fffd");
    }
    i += 5;
  }
  return copied ? std::string_view(buf) : text;
}

// Turns the reader's events into sink events under the number, text and
// depth rules of FromJson.
class Adapter : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Adapter> {
 public:
  explicit Adapter(JsonSink& sink) : sink_(sink) {}

  bool Null() { return sink_.Null(); }
  bool Bool(bool b) { return sink_.Bool(b); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    JsonNumber num = ReadJsonNumber(std::string_view(s, n));
    switch (num.kind) {
      case JsonNumber::Float: return sink_.Float(num.f);
      case JsonNumber::Int: return sink_.Int(num.i);
      case JsonNumber::Uint: return sink_.Uint(num.u);
      case JsonNumber::Overflow:
      case JsonNumber::Invalid:  // the reader has checked the grammar
        break;
    }
    error_ = "json: cannot unmarshal number " + std::string(s, n) + " into Go value of type float64";
    return false;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    std::string_view text(s, n);
    if (base::ValidUTF8(text)) return sink_.String(text);
    return sink_.String(Fixed(text));
  }
  bool StartObject() {
    if (depth_ >= kMaxDepth) return TooDeep();
    ++depth_;
    return sink_.StartObject();
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    std::string_view text(s, n);
    if (base::ValidUTF8(text)) return sink_.Key(text);
    return sink_.Key(Fixed(text));
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return sink_.EndObject();
  }
  bool StartArray() {
    if (depth_ >= kMaxDepth) return TooDeep();
    ++depth_;
    return sink_.StartArray();
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    return sink_.EndArray();
  }

  std::string error_;

 private:
  // Invalid UTF-8 with each bad byte replaced by U+FFFD.
  std::string_view Fixed(std::string_view text) {
    fixed_.clear();
    for (size_t i = 0; i < text.size();) base::AppendRune(fixed_, base::DecodeRune(text, i));
    return fixed_;
  }
  bool TooDeep() {
    error_ = "json: exceeded max depth of " + std::to_string(kMaxDepth);
    return false;
  }

  JsonSink& sink_;
  size_t depth_ = 0;
  std::string fixed_;
};

// Builds host values from the events with an explicit stack, so deep
// documents cost no native stack.
class Builder final : public JsonSink {
 public:
  bool Null() override { return Put(Any()); }
  bool Bool(bool b) override { return Put(Any::Bool(b)); }
  bool Int(int64_t i) override { return Put(Any::Int(i)); }
  bool Uint(uint64_t u) override { return Put(Any::Uint(u)); }
  bool Float(double d) override { return Put(Any::Float(d)); }
  bool String(std::string_view s) override { return Put(Any::String(std::string(s))); }
  bool StartObject() override {
    stack_.push_back(Frame{Any::FromMap(Map()), {}, {}});
    return true;
  }
  bool Key(std::string_view k) override {
    stack_.back().key.assign(k);
    return true;
  }
  bool EndObject() override { return Pop(); }
  bool StartArray() override {
    stack_.push_back(Frame{Any(), {}, {}});
    return true;
  }
  bool EndArray() override {
    Frame& f = stack_.back();
    f.value = Any::FromList(List::Of(ElemType(), std::move(f.items)));
    return Pop();
  }

  Any result;

 private:
  struct Frame {
    Any value;  // the map, or none for an array until it ends
    std::vector<Any> items;
    std::string key;
  };

  bool Put(Any v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.kind() == Kind::Map) {
      Map m = f.value.map();
      m.Set(std::move(f.key), std::move(v));
      f.key.clear();
    } else {
      f.items.push_back(std::move(v));
    }
    return true;
  }
  bool Pop() {
    Any v = std::move(stack_.back().value);
    stack_.pop_back();
    return Put(std::move(v));
  }

  std::vector<Frame> stack_;
};

// A character as the decoder's messages show it: 'x', '\'', '"', '\n'.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  switch (c) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        base::AppendRune(out, c);
      }
  }
  out += '\'';
  return out;
}

std::string ReaderMessage(rapidjson::ParseErrorCode code, std::string_view text, size_t offset) {
  using rapidjson::ParseErrorCode;
  if (offset >= text.size() || code == rapidjson::kParseErrorDocumentEmpty) {
    return "unexpected end of JSON input";
  }
  std::string c = QuoteChar(static_cast<unsigned char>(text[offset]));
  switch (code) {
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return "invalid character " + c + " after top-level value";
    case rapidjson::kParseErrorObjectMissName:
      return "invalid character " + c + " looking for beginning of object key string";
    case rapidjson::kParseErrorObjectMissColon:
      return "invalid character " + c + " after object key";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "invalid character " + c + " after object key:value pair";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "invalid character " + c + " after array element";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex: {
      // The reader points at the backslash of the escape (of the first one,
      // for a surrogate pair); the fault is the first byte that is not a hex
      // digit where one is due.
      size_t i = offset;
      while (i + 1 < text.size() && text[i] == '\\' && text[i + 1] == 'u') {
        i += 2;
        size_t digits = 0;
        while (digits < 4 && i < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i]))) {
          ++i;
          ++digits;
        }
        if (digits < 4) break;
      }
      if (i >= text.size()) return "unexpected end of JSON input";
      return "invalid character " + QuoteChar(static_cast<unsigned char>(text[i])) +
             " in \\u hexadecimal character escape";
    }
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "invalid surrogate pair in \\u escape";
    case rapidjson::kParseErrorStringEscapeInvalid:
      // The reader points at the backslash of a bad escape, or at a raw
      // control character inside the string.
      if (text[offset] == '\\' && offset + 1 < text.size()) {
        return "invalid character " + QuoteChar(static_cast<unsigned char>(text[offset + 1])) +
               " in string escape code";
      }
      return "invalid character " + c + " in string literal";
    case rapidjson::kParseErrorNumberTooBig: {
      size_t end = offset;
      while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) !=
                                      std::string_view::npos) {
        ++end;
      }
      return "json: cannot unmarshal number " + std::string(text.substr(offset, end - offset)) +
             " into Go value of type float64";
    }
    case rapidjson::kParseErrorStringInvalidEncoding:
    case rapidjson::kParseErrorStringMissQuotationMark:
      return "invalid character " + c + " in string literal";
    case rapidjson::kParseErrorNumberMissFraction:
      return "invalid character " + c + " after decimal point in numeric literal";
    case rapidjson::kParseErrorNumberMissExponent:
      return "invalid character " + c + " in exponent of numeric literal";
    case rapidjson::kParseErrorValueInvalid:
    default:
      return "invalid character " + c + " looking for beginning of value";
  }
}

}  // namespace

JsonNumber ReadJsonNumber(std::string_view literal) {
  // One pass over the literal checks its grammar,
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, and gathers its first
  // digits as an integer.
  const char* s = literal.data();
  const char* end = s + literal.size();
  const char* p = s;
  auto digit = [&p, end] { return p < end && *p >= '0' && *p <= '9'; };
  bool neg = p < end && *p == '-';
  if (neg) ++p;
  if (!digit()) return {JsonNumber::Invalid};
  const char* digits = p;
  uint64_t v = 0;
  if (*p == '0') {
    ++p;
  } else {
    for (; digit(); ++p) v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  ptrdiff_t int_digits = p - digits;
  if (p == end) {
    // An integer of at most 15 digits is a float that holds it exactly ("-0"
    // is negative zero); a longer one may be exact only as an int.
    if (int_digits <= 15) {
      double d = static_cast<double>(v);
      return {JsonNumber::Float, neg ? -d : d};
    }
    if (std::optional<Any> i = ExactInt(literal)) {
      if (i->is_signed()) return {JsonNumber::Int, 0, i->int_value()};
      return {JsonNumber::Uint, 0, 0, i->uint_value()};
    }
    return ParseFloat(literal);
  }
  ptrdiff_t frac_digits = 0;
  if (*p == '.') {
    ++p;
    const char* from = p;
    for (; digit(); ++p) v = v * 10 + static_cast<uint64_t>(*p - '0');
    frac_digits = p - from;
    if (frac_digits == 0) return {JsonNumber::Invalid};
  }
  int64_t exp = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_neg = p < end && *p == '-';
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (!digit()) return {JsonNumber::Invalid};
    for (; digit(); ++p) exp = std::min<int64_t>(exp * 10 + (*p - '0'), 1 << 20);
    if (exp_neg) exp = -exp;
  }
  if (p != end) return {JsonNumber::Invalid};
  // With at most 15 digits the integer v holds them exactly, and so does a
  // float; so does a power of ten up to 1e22. One multiplication or
  // division of the two is then correctly rounded: the nearest float, which
  // is what the general reading below finds too.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  int64_t e10 = exp - frac_digits;
  if (int_digits + frac_digits <= 15 && e10 >= -22 && e10 <= 22) {
    double d = static_cast<double>(v);
    d = e10 < 0 ? d / kPow10[-e10] : d * kPow10[e10];
    return {JsonNumber::Float, neg ? -d : d};
  }
  return ParseFloat(literal);
}

base::Status ReadJson(std::string_view text, JsonSink& sink) {
  std::string fixed;
  text = ReplaceLoneSurrogates(text, fixed);
  Adapter a(sink);
  // The reader keeps a stack of its own; one per OS thread, kept between
  // documents, saves allocating it for every payload. A sink that reads
  // another document while called gets a fresh reader.
  thread_local rapidjson::Reader kept;
  thread_local bool kept_busy = false;
  std::optional<rapidjson::Reader> fresh;
  rapidjson::Reader* reader = &kept;
  if (kept_busy) reader = &fresh.emplace();
  bool owns_kept = reader == &kept;
  if (owns_kept) kept_busy = true;
  rapidjson::MemoryStream ms(text.data(), text.size());
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult r = reader->Parse<kFlags>(ms, a);
  if (owns_kept) kept_busy = false;
  if (!r) {
    if (!a.error_.empty()) return base::Error(a.error_);
    if (!sink.error.empty()) return sink.error;
    return base::Error(ReaderMessage(r.Code(), text, r.Offset()));
  }
  return {};
}

base::Result<Any> FromJson(std::string_view text) {
  Builder b;
  if (base::Status s = ReadJson(text, b); !s.ok()) return s.error();
  return std::move(b.result);
}

}  // namespace fenra::api
