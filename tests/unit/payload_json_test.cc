// The two readers of a JSON payload: the fast one (simdjson) and the
// reference one (api::ReadJson) give the same script values and the same
// errors for every text, and the fast one really takes the ordinary payloads
// and leaves the rest to the reference reader.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <random>
#include <thread>

#include "runtime/internal/internal.h"
#include "value_shape.h"

namespace fenra::runtime {
namespace {

namespace sl = fenra::starlark;

using testutil::Shape;

std::string Reference(std::string_view text) {
  sl::Thread t;
  base::Result<sl::Value> v = internal::jsonToValueReference(t, text);
  return v.ok() ? Shape(*v) : "error: " + v.error().message();
}

std::string Decoded(std::string_view text) {
  sl::Thread t;
  base::Result<sl::Value> v = internal::jsonToValue(t, text);
  return v.ok() ? Shape(*v) : "error: " + v.error().message();
}

bool FastTakes(std::string_view text) {
  sl::Thread t;
  return internal::jsonToValueFast(t, text).has_value();
}

std::string Nested(int depth, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += i % 2 == 0 ? "[" : "{\"k\":";
  s += inner;
  for (int i = depth - 1; i >= 0; --i) s += i % 2 == 0 ? "]" : "}";
  return s;
}

// A payload of n records, each with the same keys, in about 60 bytes apiece.
std::string Records(int n) {
  std::string s = "{\"rows\": [";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ",\n  ";
    s += "{\"id\": " + std::to_string(i) + ", \"name\": \"row " + std::to_string(i) +
         "\", \"score\": " + std::to_string(i) + ".25, \"ok\": " + (i % 3 ? "true" : "null") + "}";
  }
  return s + "]}";
}

struct Case {
  std::string text;
  bool fast;  // whether the fast reader takes it
};

std::vector<Case> Cases() {
  std::string big_text(5 << 20, 'x');  // beyond what the fast reader takes
  return {
      // scalars at the top, with and without whitespace around them
      {"null", true}, {"true", true}, {"false", true}, {" \t\r\n 7 \n", true}, {"\"s\" ", true},
      {"[]", true}, {"{}", true}, {" [ ] ", true}, {"{ }\n", true}, {"[[], {}, [{}]]", true},
      // numbers: short integers are floats, long ones exact when a float is not
      {"0", true}, {"-0", true}, {"[-0, 0, -0.0, 0.0, 0e0, -0E-0]", true},
      {"[1, -1, 42, 999999999999999, -999999999999999, 1000000000000000]", true},
      {"[9007199254740992, 9007199254740993, -9007199254740993]", true},
      {"[9223372036854775807, -9223372036854775808, -9223372036854775807]", true},
      {"[9223372036854775808, 12345678901234567890, 18446744073709551615]", true},
      {"[18446744073709551616, 99999999999999999999, -99999999999999999999]", true},
      {"[123456789012345678901234567890, 0.1, 2.50, 1E2, 1e+2, 1e-2, 1.5e300]", true},
      {"[1e-400, -1e-400, 4.9e-324, 2.2250738585072014e-308, 1.7976931348623157e308]", true},
      {"[0.30000000000000004, 3.141592653589793238462643383279, 100000000000000000000.0]", true},
      {"1e400", false}, {"[-1e400]", false}, {"{\"a\": 1.8e308}", false},
      {"[01]", false}, {"[1.]", false}, {"[.5]", false}, {"[1e]", false}, {"[-]", false},
      {"[+1]", false}, {"[1-2]", false}, {"[0x10]", false}, {"[1.5e+]", false}, {"-", false},
      {"[NaN]", false}, {"[Infinity]", false}, {"1 2", false},
      // strings: escapes, pairs, lone surrogates, control bytes, invalid UTF-8
      {R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20ac\u0000x", "\ud83d\ude00", "é€😀"])", true},
      {R"({"\u0061": "\u0041", "\n": "", "": ""})", true},
      {"[\"\xed\x9f\xbf Korean \xed\x95\x9c\"]", true},
      {R"("\ud800")", false}, {R"(["x\udc00y"])", false}, {R"(["\ud800\u0041"])", false},
      {R"(["\ud83d"])", false}, {R"(["\ude00\ud83d"])", false}, {R"({"\udfff": 1})", false},
      {"\"\xff\xfe ok \xc3\"", false}, {"{\"\xff\": 1, \"\xef\xbf\xbd\": 2}", false},
      {"[\"\xed\xa0\x80\"]", false}, {"[\"\xc0\xaf\"]", false},
      {R"(["\x"])", false}, {R"(["\u12g4"])", false}, {R"(["\u12"])", false},
      {"\"a\nb\"", false}, {"[\"a\tb\"]", false}, {"\"abc", false}, {"[\"\x01\"]", false},
      // objects: duplicate keys keep the first position and the last value
      {R"({"a": 1, "b": 2, "a": 3})", true},
      {R"({"a": {"x": [1, 2]}, "b": null, "a": [true], "c": {"a": 1, "a": {}}})", true},
      {R"([{"id": 1, "tag": "x"}, {"tag": "y", "id": 2}, {"id": 3, "id": 4}])", true},
      // nesting: the fast reader's own limit, the reference reader's limit
      {Nested(64), true}, {Nested(65), false}, {Nested(1000), false}, {Nested(1001), false},
      {Nested(1001, "[") , false},
      // syntax errors and trailing content
      {"", false}, {"   ", false}, {"{", false}, {"[1,]", false}, {"[,1]", false},
      {R"({"a" 1})", false}, {R"({"a":})", false}, {R"({"a":1,})", false}, {R"({,})", false},
      {R"({1: 2})", false}, {"{'a': 1}", false}, {"tru", false}, {"nul", false}, {"[truex]", false},
      {"[nulll]", false}, {"[1] x", false}, {"[1]]", false}, {R"({"a":1}})", false},
      {"[1, 2", false}, {"[1 2]", false}, {"[1}", false}, {"{\"a\":1]", false},
      {"[1] // c", false}, {std::string("1\0" "2", 3), false}, {std::string("[1]\0", 4), false},
      {std::string("\"a\0b\"", 5), false}, {"\xef\xbb\xbf[1]", false},
      // large documents: one kept by the thread's parser, one that is released after
      // use, one the fast reader leaves alone
      {Records(100), true}, {Records(6000), true}, {"\"" + big_text + "\"", false},
  };
}

TEST(PayloadJsonReaders, AgreeOnEveryText) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text);
    std::string want = Reference(c.text);
    EXPECT_EQ(Decoded(c.text), want);
    EXPECT_EQ(FastTakes(c.text), c.fast) << want;
  }
}

// A few of the values themselves, so that agreement is not agreement on
// something wrong.
TEST(PayloadJsonReaders, GiveTheDecoderValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"-0", "float(-0.0)"},
      {"1e-400", "float(0.0)"},
      {"[12345678901234567890, 99999999999999999999]",
       "list[int(12345678901234567890),float(1e+20),]"},
      {"9007199254740993", "int(9007199254740993)"},
      {"1e400", "error: json: cannot unmarshal number 1e400 into Go value of type float64"},
      {R"({"a": 1, "b": 2, "a": 3})", R"(dict{string("a"):float(3.0),string("b"):float(2.0),})"},
      {R"(["\ud83d\ude00", "\ud800!"])", "list[string(\"😀\"),string(\"\xef\xbf\xbd!\"),]"},
      {"\"\xff\"", "string(\"\xef\xbf\xbd\")"},
      {Nested(1001), "error: json: exceeded max depth of 1000"},
      {"[1] x", "error: invalid character 'x' after top-level value"},
      {"", "error: unexpected end of JSON input"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_EQ(Decoded(text), want);
  }
}

// Texts near valid ones, made by cutting, doubling and changing bytes of a
// few payloads: whichever reader ends up reading them, the result is the
// reference reader's.
TEST(PayloadJsonReaders, AgreeOnDamagedTexts) {
  const std::string seeds[] = {
      R"({"user": {"id": 12345678901234567890, "tags": ["a\"b", "\u00e9"], "score": -0.5e-3},)"
      R"( "items": [[], {}, [[1.25, null, true, false]]], "n": -0, "s": "\ud83d\ude00"})",
      R"([1, 2.5, "x", {"k": [3, {"j": "v"}]}, 1e10, 123456789012345678])",
  };
  const std::string inserts[] = {"\\", "\"", "{", "}", "[", "]", ",", ":", " ", "-", "0", "e",
                                 ".", "\\u", "\\ud800", "\xff", "\xc3", std::string(1, '\0'),
                                 "\n", "n", "1e999"};
  std::mt19937 rng(12);
  int fast = 0, total = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = seeds[round % 2];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % (text.size() + 1);
      switch (rng() % 4) {
        case 0: text.insert(at, inserts[rng() % std::size(inserts)]); break;
        case 1: text.erase(at, 1 + rng() % 3); break;
        case 2: if (at < text.size()) text[at] = static_cast<char>(rng() % 256); break;
        case 3: text.resize(at); break;
      }
    }
    SCOPED_TRACE(text);
    ASSERT_EQ(Decoded(text), Reference(text));
    ++total;
    fast += FastTakes(text) ? 1 : 0;
  }
  // Some damage leaves valid JSON (a changed digit or letter in a string).
  EXPECT_GT(fast, total / 20);
}

// The number rule both readers share: short decimals are read by one exact
// multiplication or division, which must give the float nearest to the
// literal, as the general reading does; texts outside the grammar are
// Invalid.
TEST(PayloadJsonReaders, NumbersReadAsTheNearestFloat) {
  auto nearest = [](const std::string& lit) {
    double d = 0;
    std::from_chars(lit.data(), lit.data() + lit.size(), d);
    return d;
  };
  std::vector<std::string> lits = {"0.1", "0.3", "1e22", "1e23", "-1e-22", "123456789012345e-22",
                                   "999999999999999e22", "0.000000000000001", "1.7976931348623157e308",
                                   "4.9e-324", "9007199254740993.0", "2.2250738585072011e-308",
                                   "-0.0", "0e999", "-0E-999", "46.162", "1.5e3"};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 50000; ++i) {
    std::string digits = std::to_string(rng() % 1000000000000000ULL);
    int point = static_cast<int>(rng() % (digits.size() + 1));
    std::string lit = (rng() % 2 ? "-" : "") + digits.substr(0, std::max(point, 1));
    if (static_cast<size_t>(point) < digits.size() && point > 0) lit += "." + digits.substr(point);
    if (rng() % 2) lit += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
    lits.push_back(lit);
  }
  for (const std::string& lit : lits) {
    SCOPED_TRACE(lit);
    api::JsonNumber n = api::ReadJsonNumber(lit);
    bool integer = lit.find_first_of(".eE") == std::string::npos;
    if (integer && n.kind != api::JsonNumber::Float) continue;  // a long exact integer
    ASSERT_EQ(n.kind, api::JsonNumber::Float);
    double want = nearest(lit);
    ASSERT_EQ(std::memcmp(&n.f, &want, sizeof want), 0) << n.f << " != " << want;
  }
  for (const char* bad : {"", "-", "01", "-01", "1.", ".5", "+1", "1e", "1e+", "1.e5", "0x1", "1 ",
                          " 1", "1_0", "--1", "1e5.0", "Infinity", "NaN"}) {
    EXPECT_EQ(api::ReadJsonNumber(bad).kind, api::JsonNumber::Invalid) << bad;
  }
  EXPECT_EQ(api::ReadJsonNumber("1e400").kind, api::JsonNumber::Overflow);
  EXPECT_EQ(api::ReadJsonNumber("-1e400").kind, api::JsonNumber::Overflow);
}

// A thread keeps its fast reader's parser and buffer for the next payload,
// but not at the size one large payload grew them to.
TEST(PayloadJsonReaders, ALargePayloadDoesNotStayInMemory) {
  std::thread([] {
    ASSERT_TRUE(FastTakes(Records(100)));
    size_t small = internal::jsonFastReaderKept();
    EXPECT_GT(small, 0u);
    std::string large = Records(40000);  // about 2.5 MB
    ASSERT_TRUE(FastTakes(large));
    EXPECT_LE(internal::jsonFastReaderKept(), size_t{512} << 10);
    ASSERT_TRUE(FastTakes(Records(100)));
    EXPECT_LE(internal::jsonFastReaderKept(), std::max(small, size_t{512} << 10));
  }).join();
}

// Each OS thread has its own parser: threads decoding at once get their own
// values.
TEST(PayloadJsonReaders, ThreadsDecodeIndependently) {
  std::vector<std::string> texts = {Records(50), Records(3000), R"({"a": [1, "x"]})",
                                    Nested(40)};
  std::vector<std::string> want;
  for (const std::string& t : texts) want.push_back(Reference(t));
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        size_t k = static_cast<size_t>(i + round) % texts.size();
        if (Decoded(texts[k]) != want[k]) ++bad[static_cast<size_t>(i)];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace fenra::runtime
