// The feature model: host values (slices, maps, normalisation), their JSON
// text, primitive types, aggregation functions and window validity.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/api.h"
#include "base/time.h"

namespace fenra::api {
namespace {

// Pins down the observable behaviour of host values and feature metadata, largely through tables
// of inputs with the exact text or kind expected. Short builders make the values, and one helper
// folds a JSON result or its error message into a single string, so success and failure cases can
// share a table. Tests share no mutable state and can run in any order. Several expectations are
// exact bytes, so a change in number formatting, key order or error wording fails here.
Any I(int64_t i) { return Any::Int(i); }
Any S(const char* s) { return Any::String(s); }
// The default element type leaves the list untyped, which gives NormalizeAny something to work
// out.
Any L(std::vector<Any> items) { return Any::FromList(List::Of(ElemType(), std::move(items))); }

// An error becomes "error: " plus its message, so a table row can expect a failure as ordinary
// text.
std::string Json(const Any& v) {
  auto r = ToJson(v);
  return r.ok() ? *r : "error: " + r.error().message();
}

TEST(Slice, SharesBuffersLikeAHostSlice) {
  Slice<int64_t> a;
  EXPECT_EQ(a.len(), 0);
  EXPECT_FALSE(a.has_buffer());
  for (int64_t i = 1; i <= 4; ++i) a.Append(i);
  ASSERT_EQ(a.len(), 4);
  // The steps below rely on a full buffer: four elements with capacity exactly 4.
  ASSERT_EQ(a.cap(), 4);
  EXPECT_EQ((std::vector<int64_t>(a.begin(), a.end())), (std::vector<int64_t>{1, 2, 3, 4}));
  // A subslice shares the buffer: writes show through, and appending within
  // the capacity overwrites what the first view sees.
  ASSERT_TRUE(a.ValidSubslice(1, 3));
  Slice<int64_t> b = a.Subslice(1, 3);
  EXPECT_EQ(b.len(), 2);
  // The capacity runs from the subslice's start to the end of the buffer: 4 - 1 = 3, although only
  // two elements are visible.
  EXPECT_EQ(b.cap(), 3);
  b[0] = 20;
  EXPECT_EQ(a[1], 20);
  // b has length 2 and capacity 3, so the new element lands in the shared slot that a sees as
  // index 3.
  b.Append(30);
  EXPECT_EQ(a[3], 30);
  // Beyond the capacity the appending view moves to a buffer of its own.
  b.Append(40);
  b[0] = 99;
  EXPECT_EQ(a[1], 20);
  EXPECT_EQ(b.len(), 4);
  // Bounds are half-open, so an empty range at the very end is valid. An end of 5 past the
  // capacity of 4, a reversed range and a negative start are refused.
  EXPECT_TRUE(a.ValidSubslice(4, 4));
  EXPECT_EQ(a.Subslice(4, 4).len(), 0);
  EXPECT_FALSE(a.ValidSubslice(2, 5));
  EXPECT_FALSE(a.ValidSubslice(3, 2));
  EXPECT_FALSE(a.ValidSubslice(-1, 2));
  EXPECT_TRUE(Slice<int64_t>().ValidSubslice(0, 0));
  // An element reference keeps naming the old buffer after a move.
  std::shared_ptr<int64_t> ref = a.Ref(0);
  *ref = 7;
  // a itself has not moved since the reference was taken, so the write shows in the slice too.
  EXPECT_EQ(a[0], 7);
}

TEST(Map, KeepsInsertionOrderAndIsSharedByReference) {
  Map m;
  for (int i = 0; i < 20; ++i) m.Set("k" + std::to_string(i), I(i));  // past the linear size
  // Setting an existing key replaces the value in place: the size stays 20 and k3 is still the
  // fourth entry.
  m.Set("k3", I(33));
  EXPECT_EQ(m.size(), 20u);
  EXPECT_EQ(m.entries()[3].first, "k3");
  EXPECT_EQ(m.Find("k3")->int_value(), 33);
  EXPECT_EQ(m.Find("k19")->int_value(), 19);
  EXPECT_EQ(m.Find("nope"), nullptr);
  // Copying a Map copies the handle, not the entries, so the erase through alias must be visible
  // through m.
  Map alias = m;
  EXPECT_TRUE(alias.Erase("k0"));
  EXPECT_FALSE(alias.Erase("k0"));
  EXPECT_EQ(m.size(), 19u);
  // Removing the first key must not upset the lookup of the last one.
  EXPECT_EQ(m.Find("k19")->int_value(), 19);
  // Removes k1 to k14, so of the 19 keys left the five from k15 to k19 remain, and lookups must
  // still work after shrinking.
  for (int i = 1; i < 15; ++i) m.Erase("k" + std::to_string(i));  // back below it
  EXPECT_EQ(m.size(), 5u);
  EXPECT_EQ(m.Find("k17")->int_value(), 17);
  // SameAs asks whether both handles name the same map, not whether the contents are equal.
  EXPECT_TRUE(m.SameAs(alias));
  EXPECT_FALSE(m.SameAs(Map()));
}

// A list gets a typed form only when its elements all share one type. An int beside a float is not
// widened, and a none in any position keeps the list untyped. Nested lists are normalised first by
// the cases themselves, so [[1, 2], [3]] becomes [][]int64.
TEST(NormalizeAny, TypesUniformListsAndKeepsTheRest) {
  struct Case {
    Any in;
    std::string list_name;  // "" when the result is not a list
    bool none;
  } cases[] = {
      {L({}), "", true},
      {L({I(1), I(2)}), "[]int64", false},
      {L({S("a")}), "[]string", false},
      {L({Any::Float(1.5)}), "[]float64", false},
      {L({Any::Time(base::Time())}), "[]time.Time", false},
      {L({NormalizeAny(L({I(1), I(2)})), NormalizeAny(L({I(3)}))}), "[][]int64", false},
      // No typed form: the list stays untyped.
      {L({I(1), S("a")}), "[]any", false},
      {L({I(1), Any::Float(2)}), "[]any", false},
      {L({Any(), I(1)}), "[]any", false},
      {L({I(1), Any()}), "[]any", false},
      {L({NormalizeAny(L({I(1)})), NormalizeAny(L({S("x")}))}), "[]any", false},
      {I(5), "", false},
  };
  for (const Case& c : cases) {
    Any out = NormalizeAny(c.in);
    // An empty list offers no element to take a type from and turns into none.
    EXPECT_EQ(out.is_none(), c.none);
    if (!c.list_name.empty()) {
      ASSERT_EQ(out.kind(), Kind::List);
      EXPECT_EQ(out.list().elem().ListName(), c.list_name);
      // Normalising changes the element type but must not drop or add elements.
      EXPECT_EQ(out.list().len(), c.in.list().len());
    }
  }
}

TEST(Json, WritesLikeTheStandardWriter) {
  Map m;
  // Keys go in as b, a, <&> and are expected back in byte order, so the writer sorts them instead
  // of keeping insertion order.
  m.Set("b", I(1));
  m.Set("a", L({Any::Bool(true), Any()}));
  // The key checks that HTML characters are escaped, and 1e21 is large enough to be written with
  // an exponent.
  m.Set("<&>", Any::Float(1e21));
  // The fraction .120 must come back as .12, with the +02:00 offset kept and not converted to UTC.
  auto t = base::ParseTime(base::kRFC3339Nano, "2021-03-04T05:06:07.120+02:00");
  ASSERT_TRUE(t.ok());
  struct Case {
    Any in;
    const char* out;
  } cases[] = {
      {Any(), "null"},
      {Any::FromMap(m), R"({"\u003c\u0026\u003e":1e+21,"a":[true,null],"b":1})"},
      {Any::Uint(18446744073709551615u), "18446744073709551615"},
      {Any::Int(-5, Kind::Int8), "-5"},
      {Any::Float(0.1, Kind::Float32), "0.1"},
      {Any::Float(1e-7), "1e-7"},
      {Any::Time(*t), R"("2021-03-04T05:06:07.12+02:00")"},
      {Any::Time(base::Time()), R"("0001-01-01T00:00:00Z")"},
      {Any::FromList(List(ElemType::Of(Kind::Int64))), "null"},
      {Any::FromList(List::Of(ElemType::Of(Kind::Int64), {})), "[]"},
      {Any::FromList(List::Of(ElemType::Of(Kind::Uint8),
                              {Any::Uint(0x66, Kind::Uint8), Any::Uint(0x6f, Kind::Uint8)})),
       R"("Zm8=")"},
      {S("line\u2028sep"), R"("line\u2028sep")"},
      {Any::Float(std::nan("")), "error: json: unsupported value: NaN"},
      {Any::Float(-std::numeric_limits<double>::infinity()), "error: json: unsupported value: -Inf"},
      {L({I(1), Any::Float(std::numeric_limits<double>::infinity())}),
       "error: json: unsupported value: +Inf"},
  };
  // The table also separates a list without a buffer, written as null, from an empty one, written
  // as [], and expects uint8 lists as base64: bytes 0x66 0x6f give Zm8=.
  for (const Case& c : cases) EXPECT_EQ(Json(c.in), c.out);
}

TEST(Json, ReadsPayloads) {
  // The stray x after the last number must fail the whole document; no partial value is returned.
  auto v = FromJson(R"( {"a": [1, 2.5, "x", true, null], "b": {"c": -0}, "a2": 1e400x} )");
  EXPECT_FALSE(v.ok());
  v = FromJson(R"( {"a": [1, 2.5, "x", true, null], "b": {"c": -0}, "a": 3, "u": "\u00e9\ud83d\ude00"} )");
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_EQ(v->kind(), Kind::Map);
  EXPECT_EQ(v->map().entries()[0].first, "a");  // a repeated key keeps its place, last value wins
  EXPECT_EQ(v->map().Find("a")->float_value(), 3.0);
  // The minus sign of -0 survives because it is read as a float, and the escaped characters are
  // written back as plain UTF-8.
  EXPECT_EQ(Json(*v), R"({"a":3,"b":{"c":-0},"u":"é😀"})");
  auto l = FromJson("[1, 3.0, 1e-400]");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->list()[1].kind(), Kind::Float64);  // every number is a float
  // A number too small for a double quietly becomes zero, whereas one too large is an error, as
  // the 1e400 case further down shows.
  EXPECT_EQ(l->list()[2].float_value(), 0.0);
  // The invalid byte is replaced by U+FFFD, three bytes in UTF-8, and the text around it is kept.
  EXPECT_EQ(FromJson("\"bad \xff byte\"")->string_value(), "bad \xef\xbf\xbd byte");
}

// Between 2^53 and 2^54 doubles are 2 apart, so 9007199254740993 would round to a neighbour and is
// kept as Int64, while 9007199254740994 is exact and stays a float. 2^64 - 1 exceeds int64 and
// needs Uint64.
TEST(Json, KeepsIntegersAFloatCannotHold) {
  // Integer literals beyond 2^53 that a double would round stay exact
  // integers; every other number is a float, as before.
  struct Case {
    const char* in;
    Kind kind;
    // Shows the precision lost where a float is chosen: 2^64 + 1 comes back as 2^64, and
    // 12345678901234567.0 ends in 8 because its decimal point rules out the integer form.
    const char* json;  // the value written back
  } cases[] = {
      {"9007199254740993", Kind::Int64, "9007199254740993"},
      {"12345678901234567", Kind::Int64, "12345678901234567"},
      {"-9007199254740993", Kind::Int64, "-9007199254740993"},
      {"9223372036854775807", Kind::Int64, "9223372036854775807"},
      {"-9223372036854775807", Kind::Int64, "-9223372036854775807"},
      {"18446744073709551615", Kind::Uint64, "18446744073709551615"},
      {"9007199254740992", Kind::Float64, "9007199254740992"},     // 2^53, exact as a float
      {"9007199254740994", Kind::Float64, "9007199254740994"},     // even: a float holds it
      {"-9223372036854775808", Kind::Float64, "-9223372036854775808"},  // -2^63, exact
      {"18446744073709551617", Kind::Float64, "18446744073709551616"},  // beyond 64 bits
      {"12345678901234567.0", Kind::Float64, "12345678901234568"},
      {"1e17", Kind::Float64, "100000000000000000"},
      {"42", Kind::Float64, "42"},
  };
  for (const Case& c : cases) {
    auto v = FromJson(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->kind(), c.kind) << c.in;
    EXPECT_EQ(Json(*v), c.json) << c.in;
  }
  auto l = FromJson(R"({"ids": [12345678901234567, 1.5]})");
  ASSERT_TRUE(l.ok());
  // The rule applies to each number separately: the 1.5 beside it does not turn the large id into
  // a float.
  EXPECT_EQ(l->map().Find("ids")->list()[0].int_value(), 12345678901234567);
}

TEST(Json, ReadsLoneSurrogatesAsOneReplacementCharacter) {
  struct Case {
    const char* in;
    // Some literals are split after \xbd because a following b or A would be read as a further hex
    // digit.
    const char* want;
  } cases[] = {
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("a\udc00b")", "a\xef\xbf\xbd" "b"},
      {R"("\uDBFF\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain text
      {R"("\"\ud800")", "\"\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    auto v = FromJson(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->string_value(), c.want) << c.in;
  }
  // Object keys and strings nested in lists must get the same replacement as a top-level string.
  auto m = FromJson(R"({"k\udfff": ["\ud800"]})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(Json(*m), "{\"k\xef\xbf\xbd\":[\"\xef\xbf\xbd\"]}");
  // A bad escape is still the reader's error, at the same place.
  auto bad = FromJson(R"(["\ud800", "\u12x4"])");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid character 'x' in \\u hexadecimal character escape");
}

// Each message names the first character that cannot continue the text, so 01 reads as a complete
// 0 followed by a stray 1. 1e400 is well formed and fails only for its range.
TEST(Json, ReportsErrorsLikeTheStandardReader) {
  struct Case {
    std::string in;
    const char* error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\": 1", "unexpected end of JSON input"},
      {"[1, 2", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"{1: 2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\": 1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"\"a\\qb\"", "invalid character 'q' in string escape code"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"01", "invalid character '1' after top-level value"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {std::string(5000, '[') + std::string(5000, ']'), "json: exceeded max depth of 1000"},
  };
  for (const Case& c : cases) {
    auto r = FromJson(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    // Shows just the start of the input, since the nested case is 10000 characters long.
    EXPECT_EQ(r.error().message(), c.error) << c.in.substr(0, 40);
  }
}

TEST(FeatureModel, PrimitiveTypes) {
  struct Case {
    // A plain integer, so the table can also cast values that name no type, such as 10 and -3.
    int64_t p;
    const char* name;
    bool scalar;
    // Scalars and lists map onto each other, as int 3 and []int 5 do in both directions. Headless
    // and unknown values map to themselves.
    int64_t singular, plural;
    // The empty value of the type; for headless and unknown numbers it is the number itself, so 9
    // gives 9.
    const char* zero_json;
  } cases[] = {
      {0, "(unknown)", true, 0, 0, "0"},
      {1, "string", true, 1, 7, "\"\""},
      {2, "timestamp", true, 2, 8, "\"0001-01-01T00:00:00Z\""},
      {3, "int", true, 3, 5, "0"},
      {4, "float", true, 4, 6, "0"},
      {5, "[]int", false, 3, 5, "[]"},
      {6, "[]float", false, 4, 6, "[]"},
      {7, "[]string", false, 1, 7, "[]"},
      {8, "[]timestamp", false, 2, 8, "[]"},
      {9, "headless", true, 9, 9, "9"},
      {10, "(unknown)", true, 10, 10, "10"},
      {-3, "(unknown)", true, -3, -3, "-3"},
  };
  for (const Case& c : cases) {
    auto p = static_cast<PrimitiveType>(c.p);
    EXPECT_EQ(String(p), c.name);
    EXPECT_EQ(Scalar(p), c.scalar) << c.p;
    EXPECT_EQ(static_cast<int64_t>(Singular(p)), c.singular) << c.p;
    EXPECT_EQ(static_cast<int64_t>(Plural(p)), c.plural) << c.p;
    EXPECT_EQ(Json(Interface(p)), c.zero_json) << c.p;
  }
  // The JSON text [] hides the element type, so the empty lists are checked for it here.
  EXPECT_EQ(Interface(PrimitiveType::StringList).list().elem().ListName(), "[]string");
  EXPECT_EQ(Interface(PrimitiveType::TimestampList).list().elem().ListName(), "[]time.Time");
  // Indexed by the function's number: 1 to 5 have names, and the values just outside that range
  // read as unknown.
  const char* fns[] = {"unknown", "sum", "avg", "max", "min", "count", "unknown"};
  for (int64_t w = 0; w <= 6; ++w) EXPECT_EQ(String(static_cast<WindowFn>(w)), fns[w]);
}

TEST(FeatureModel, ValidWindowAndMetadataJson) {
  auto meta = [](int64_t fresh, int64_t stale, std::vector<WindowFn> aggr, PrimitiveType p) {
    Metadata m;
    m.FQN = "clicks.default";
    m.Freshness = fresh;
    m.Staleness = stale;
    m.Aggr = std::move(aggr);
    m.Primitive = p;
    return m;
  };
  // A window needs a freshness above zero, a staleness no smaller than it, at least one
  // aggregation and a scalar int or float primitive. Equal values of 1 are the smallest accepted
  // pair; each rejected case breaks one of these conditions.
  EXPECT_TRUE(ValidWindow(meta(1, 1, {WindowFn::Sum}, PrimitiveType::Int)));
  EXPECT_TRUE(ValidWindow(meta(5, 9, {WindowFn::Avg}, PrimitiveType::Float)));
  EXPECT_FALSE(ValidWindow(meta(0, 1, {WindowFn::Sum}, PrimitiveType::Int)));
  EXPECT_FALSE(ValidWindow(meta(-1, 1, {WindowFn::Sum}, PrimitiveType::Int)));
  EXPECT_FALSE(ValidWindow(meta(5, 4, {WindowFn::Sum}, PrimitiveType::Int)));
  EXPECT_FALSE(ValidWindow(meta(1, 1, {}, PrimitiveType::Int)));
  EXPECT_FALSE(ValidWindow(meta(1, 1, {WindowFn::Sum}, PrimitiveType::IntList)));
  EXPECT_FALSE(ValidWindow(meta(1, 1, {WindowFn::Sum}, PrimitiveType::String)));

  Metadata m = meta(60000000000, 120000000000, {WindowFn::Sum, WindowFn::Count}, PrimitiveType::Int);
  m.Builder = "fenra";
  m.DataConnector = "kafka";
  std::string out;
  AppendJson(out, m);
  // Enums are written as numbers: Sum and Count give [1,5], and Int gives 3.
  EXPECT_EQ(out,
            R"({"FQN":"clicks.default","primitive":3,"aggr":[1,5],"freshness":60000000000,)"
            R"("staleness":120000000000,"timeout":0,"builder":"fenra","connector":"kafka"})");
  // AppendJson adds to the string it is given, so the earlier text must be cleared first.
  out.clear();
  AppendJson(out, Metadata{});
  // Empty fields are written out, not omitted, and an aggregation list without elements becomes
  // null.
  EXPECT_EQ(out, R"({"FQN":"","primitive":0,"aggr":null,"freshness":0,"staleness":0,)"
                 R"("timeout":0,"builder":"","connector":""})");
  out.clear();
  ASSERT_TRUE(AppendJson(out, Value{I(3), base::Time(), true}).ok());
  EXPECT_EQ(out, R"({"value":3,"timestamp":"0001-01-01T00:00:00Z","fresh":true})");
}

TEST(FeatureModel, SharedErrorsAreDistinctValues) {
  const base::Error* errs[] = {&ErrUnsupportedPrimitive(), &ErrUnsupportedAggr(),
                               &ErrFeatureNotFound(), &ErrFeatureAlreadyExists(),
                               &ErrInvalidPipelineContext()};
  const char* msgs[] = {"unsupported primitive", "unsupported aggr", "feature not found",
                        "feature already exists", "invalid pipeline context"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(errs[i]->message(), msgs[i]);
    // Each error must match itself and none of the other four, so callers can tell them apart with
    // Is.
    for (int j = 0; j < 5; ++j) EXPECT_EQ(errs[i]->Is(*errs[j]), i == j);
    // Adding context must not hide which shared error lies underneath.
    EXPECT_TRUE(base::Error::Wrap("context", *errs[i]).Is(*errs[i]));
  }
}

}  // namespace
}  // namespace fenra::api
