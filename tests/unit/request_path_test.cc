// The road of one request: a JSON payload decoded straight into script
// values, the decision to share one frozen run of a constant top level, and
// executions of such a runtime from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/api.h"
#include "base/time.h"
#include "runtime/internal/internal.h"
#include "runtime/runtime.h"
#include "value_shape.h"

namespace fenra::runtime {
namespace {

namespace sl = fenra::starlark;

std::string Shape(sl::Value v) { return testutil::Shape(v, true); }

// Decoding through host values and decoding straight into script values
// agree on every value and every error.
TEST(PayloadJson, SameValuesAsDecodingThroughHostValues) {
  std::string deep_ok(1000, '['), deep_bad(1001, '[');
  deep_ok += std::string(1000, ']');
  deep_bad += std::string(1001, ']');
  std::string many_keys = "{";
  for (int i = 0; i < 12; ++i) many_keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many_keys += "\"k3\":\"again\",\"k11\":[1]}";
  const std::string cases[] = {
      "null", "true", "false", "0", "-0", "3", "3.0", "-0.0", "1.5e3", "1e-400",
      "[]", "{}", "\"\"", "\"plain\"",
      // exact 64-bit ints beyond a float's reach, floats beyond 64 bits
      "9007199254740993", "-9007199254740993", "9223372036854775807", "-9223372036854775808",
      "9223372036854775808", "18446744073709551615", "18446744073709551616",
      "123456789012345678901234567890", "9007199254740992", "1e2", "100000000000000000000.0",
      // texts: escapes, pairs, lone surrogates, invalid bytes in values and keys
      R"("a\"b\\c\/d\b\f\n\r\t\u00e9\u20ac")", R"("\ud83d\ude00")", R"("\ud800")",
      R"("x\udc00y\ud800")", R"(["\ud800\u0041"])", "\"\xff\xfe ok \xc3\"",
      "{\"\xff\": 1, \"\xef\xbf\xbd\": 2}",
      // duplicate keys: first position, last value
      R"({"a": 1, "b": 2, "a": 3})", R"({"a": {"x": [1, 2]}, "a": [true]})", many_keys,
      // nesting and mixtures
      R"({"user": {"id": 7, "tags": ["x", "y"], "score": 0.5, "n": null}, "items": [[], {}, [[1.25]]]})",
      deep_ok,
      // failures
      "", "   ", "{", "[1,]", R"({"a" 1})", R"({"a":})", "\"abc", "tru", "[1] x", "01", "1.",
      "1e", "-", R"("\x")", R"("\u12g4")", "\"a\nb\"", "1e400", "-1e400", R"({"a":1}})", deep_bad,
      "[1, 2", "nul",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.size() > 80 ? text.substr(0, 80) + "..." : text);
    sl::Thread t1, t2;
    std::string via_host, direct;
    base::Result<api::Any> host = api::FromJson(text);
    if (host.ok()) {
      base::Result<sl::Value> v = internal::recursiveToValue(t1, *host);
      ASSERT_TRUE(v.ok()) << v.error().message();
      via_host = Shape(*v);
    } else {
      via_host = "error: " + host.error().message();
    }
    base::Result<sl::Value> v = internal::jsonToValue(t2, text);
    direct = v.ok() ? Shape(*v) : "error: " + v.error().message();
    EXPECT_EQ(direct, via_host);
  }
}

// Responses and instructions write their times as the RFC 3339 layout with
// nanoseconds does.
TEST(ResponseJson, TimesReadAsTheLayoutWritesThem) {
  const base::Location zones[] = {
      base::Location(), base::Location::Fixed("X", 5 * 3600 + 30 * 60),
      base::Location::Fixed("Y", -(3 * 3600 + 15 * 60 + 7)), base::Location::Fixed("Z", -30),
      base::Location::Fixed("W", 14 * 3600), base::Location::Fixed("V", 120 * 3600)};
  const int64_t secs[] = {-62135596800, -62135596800 + 86400 * 400, 0, 1700000000, 253402300799,
                          -1};
  const int32_t nanos[] = {0, 1, 10, 500000000, 123456789, 999999999, 120000000};
  for (const base::Location& z : zones) {
    for (int64_t s : secs) {
      for (int32_t n : nanos) {
        base::Time t = base::Time::FromUnix(s, n, z);
        std::string got;
        base::Status st = api::AppendJson(got, api::Any::Time(t));
        if (t.Year() < 0 || t.Year() > 9999) {
          EXPECT_FALSE(st.ok()) << got;
          continue;
        }
        ASSERT_TRUE(st.ok()) << st.error().message();
        EXPECT_EQ(got, "\"" + base::FormatRFC3339Nano(t) + "\"");
      }
    }
  }
  // One response: its time and its instructions' times, equal or not.
  ExecResponse r;
  r.Timestamp = base::Time::FromUnix(1700000000, 5, base::Location::Fixed("X", 3600));
  r.EntityID = "e";
  r.Instructions.Append(Instruction{InstructionOp::Set, "a.ns", "e", r.Timestamp, api::Any()});
  r.Instructions.Append(
      Instruction{InstructionOp::Incr, "b.ns", "e", r.Timestamp.UTC(), api::Any::Int(1)});
  r.Instructions.Append(Instruction{InstructionOp::Set, "c.ns", "e", r.Timestamp, api::Any()});
  std::string out;
  ASSERT_TRUE(AppendJson(out, r).ok());
  EXPECT_EQ(out,
            R"({"Value":null,"Timestamp":"2023-11-14T23:13:20.000000005+01:00","EntityID":"e",)"
            R"("Instructions":[{"Operation":1,"FQN":"a.ns","EntityID":"e",)"
            R"("Timestamp":"2023-11-14T23:13:20.000000005+01:00","Value":null},)"
            R"({"Operation":3,"FQN":"b.ns","EntityID":"e",)"
            R"("Timestamp":"2023-11-14T22:13:20.000000005Z","Value":1},)"
            R"({"Operation":1,"FQN":"c.ns","EntityID":"e",)"
            R"("Timestamp":"2023-11-14T23:13:20.000000005+01:00","Value":null}]})");
}

// The number rules themselves, as scripts see them.
TEST(PayloadJson, NumbersFollowTheDecoderRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "float(0.0)"},
      {"-0", "float(-0.0)"},
      {"42", "float(42.0)"},
      {"-999999999999999", "float(-9.99999999999999e+14)"},
      {"1000000000000000", "float(1e+15)"},
      {"9007199254740993", "int(9007199254740993)"},
      {"-9223372036854775808", "float(-9.223372036854776e+18)"},
      {"-9223372036854775807", "int(-9223372036854775807)"},
      {"18446744073709551615", "int(18446744073709551615) frozen"},
      {"18446744073709551616", "float(1.8446744073709552e+19)"},
      {"2.50", "float(2.5)"},
      {"1E2", "float(100.0)"},
  };
  for (const auto& [text, want] : cases) {
    sl::Thread t;
    base::Result<sl::Value> v = internal::jsonToValue(t, text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(Shape(*v), want) << text;
  }
}

std::shared_ptr<const Runtime> MustNew(std::string_view program, std::string_view fqn = "f.ns") {
  auto rt = New(program, fqn);
  EXPECT_TRUE(rt.ok()) << (rt.ok() ? "" : rt.error().message());
  return rt.ok() ? *rt : nullptr;
}

std::string ResponseJson(base::Result<std::shared_ptr<ExecResponse>> r) {
  if (!r.ok()) return "error: " + r.error().message();
  std::string out;
  base::Status s = AppendJson(out, **r);
  return s.ok() ? out : "unwritable: " + s.error().message();
}

// Through Exec, a payload text gives the response a decoded payload gives;
// the handler owns the values it receives; a text that is not JSON fails
// the execution with the decoder's message, logged once.
TEST(PayloadJson, ExecGivesTheSameResponseAsADecodedPayload) {
  auto rt = MustNew(R"(
def handler(payload, **kw):
    if type(payload) == "dict":
        payload["seen"] = True
        payload.setdefault("l", []).append(1)
    set_feature("x.ns", "e", str(payload))
    return str(payload), "2024-01-02T03:04:05Z", "e"
)");
  ASSERT_NE(rt, nullptr);
  for (const char* text : {R"({"a": 1.0, "b": [1, "x", null], "a": 9007199254740993})", "[1, 2]",
                           "null", R"("\ud800")", R"({"l": [0.5]})"}) {
    SCOPED_TRACE(text);
    ExecRequest decoded;
    decoded.Payload = api::FromJson(text).value();
    ExecRequest raw;
    raw.PayloadJSON = std::make_shared<const std::string>(text);
    std::string want = ResponseJson(rt->Exec(decoded));
    EXPECT_EQ(ResponseJson(rt->Exec(raw)), want);
    EXPECT_EQ(want.find("error"), std::string::npos) << want;
  }

  std::vector<std::string> logged;
  class Sink : public base::LogSink {
   public:
    explicit Sink(std::vector<std::string>& out) : out_(out) {}
    bool Enabled(int) const override { return true; }
    void Info(int, std::string_view, std::string_view, std::span<const base::LogField>) override {}
    void Error(const base::Error*, std::string_view, std::string_view msg,
               std::span<const base::LogField>) override {
      out_.push_back(std::string(msg));
    }

   private:
    std::vector<std::string>& out_;
  };
  ExecRequest bad;
  bad.PayloadJSON = std::make_shared<const std::string>("{\"a\": }");
  bad.Logger = base::Logger(std::make_shared<Sink>(logged), 0);
  EXPECT_EQ(ResponseJson(rt->Exec(bad)),
            "error: failed to unmarshal payload: invalid character '}' looking for beginning of "
            "value");
  EXPECT_EQ(logged, std::vector<std::string>{"execution failed"});

  ExecRequest both;
  both.Payload = api::Any::Float(1);
  both.PayloadJSON = std::make_shared<const std::string>("1");
  EXPECT_FALSE(rt->Exec(both).ok());
}

// A long handler reclaims its temporaries as it runs: a loop that makes many
// times its memory limit in values it drops succeeds, and the same limit
// still stops one that keeps them.
TEST(LongExecution, StaysWithinItsMemoryLimitByCollecting) {
  auto rt = MustNew(R"(
def handler(payload, **kw):
    n, keep = int(payload["n"]), payload["keep"]
    kept = []
    total = 0
    for i in range(n):
        row = {"id": "r%d" % i, "vals": [i] * 8, "name": ("x" * 20) + str(i)}
        total += len(row["vals"]) + len(row["name"])
        if keep:
            kept.append(row)
    return total, "2024-01-02T03:04:05Z", "e"
)");
  ASSERT_NE(rt, nullptr);
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    ExecRequest req;
    req.PayloadJSON = std::make_shared<const std::string>(
        std::string(R"({"n": 120000, "keep": )") + (keep ? "true" : "false") + "}");
    req.Limits.MaxMemory = size_t{12} << 20;
    std::string got = ResponseJson(rt->Exec(std::move(req)));
    if (keep) {
      EXPECT_NE(got.find("memory budget"), std::string::npos) << got;
    } else {
      int64_t want = 0;
      for (int i = 0; i < 120000; ++i) want += 8 + 20 + static_cast<int64_t>(std::to_string(i).size());
      EXPECT_NE(got.find(std::to_string(want)), std::string::npos) << got;
    }
  }
}

// Eight threads collect at once in executions of one runtime whose frozen
// globals they share: each collection marks only its own heap's values.
TEST(LongExecution, ConcurrentCollectionsStayIndependent) {
  auto rt = MustNew(R"(
PREFIX = ("row-", ("a", "b"))
def handler(payload, **kw):
    n = int(payload["n"])
    kept = []
    for i in range(n):
        row = {"id": PREFIX[0] + str(i), "tags": PREFIX[1], "vals": [i] * 6}
        if i % 5000 == 0:
            kept.append(row)
    return ",".join([r["id"] + r["tags"][1] for r in kept]), "2024-01-02T03:04:05Z", "e"
)");
  ASSERT_NE(rt, nullptr);
  ASSERT_TRUE(static_cast<const internal::runtime&>(*rt).reuses_globals());
  constexpr int kThreads = 8, kRows = 40000;
  std::string want;
  for (int i = 0; i < kRows; i += 5000) want += (i ? ",row-" : "row-") + std::to_string(i) + "b";
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ExecRequest req;
      req.PayloadJSON = std::make_shared<const std::string>("{\"n\": " + std::to_string(kRows) + "}");
      // Small enough that only collecting keeps the execution within it.
      req.Limits.MaxMemory = size_t{8} << 20;
      auto resp = rt->Exec(req);
      if (!resp.ok() || (*resp)->Value.string_value() != want) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Which top levels run once, in New, and which run again in every execution.
TEST(SharedGlobals, OnlyAConstantTopLevelIsShared) {
  struct Case {
    const char* top;  // the top level before the handler
    bool shared;
  } cases[] = {
      {"", true},
      {"\"\"\"Docstring.\"\"\"\npass", true},
      {"N = 3\nS = 'a' + 'b' * N\nT = (1, (2.5, None), True, b'x')\nU = -N if N > 2 else ~N", true},
      {"A, B = 1, 2\n[C, D] = 'c', 'd'\nE = A + B", true},
      {"N = 2\ndef g(x, y=N, z=(1, 'a')): return x", true},
      {"K = lambda x, y=1: x + y", true},
      {"X = 1 // 0", false},  // constant, but fails: every execution reports it
      {"print('hi')", false},
      {"L = [1, 2]", false},
      {"D = {'a': 1}", false},
      {"C = [x for x in (1, 2)]", false},
      {"N = len('abc')", false},
      {"S = 'abc'[0]", false},
      {"J = json.encode", false},
      {"F = get_feature", false},
      {"def g(x=[]): return x", false},
      {"def g(x=len('a')): return x", false},
      {"K = lambda x=[]: x", false},
      {"set_feature('x.ns', 'e', 1)", false},
      {"N = 1\nN2 = N + 1\nM = [N2]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top);
    std::string program = std::string(c.top) + "\ndef handler(**kw):\n    return 1, None, 'e'\n";
    base::Result<std::shared_ptr<const Runtime>> rt = New(program, "f.ns");
    ASSERT_TRUE(rt.ok()) << rt.error().message();
    const auto& impl = static_cast<const internal::runtime&>(**rt);
    EXPECT_EQ(impl.reuses_globals(), c.shared);
  }

  // A shared top level behaves as a re-run one: its globals are frozen, and
  // a failing constant fails every execution with its backtrace.
  auto frozen = MustNew("T = (1, 2)\ndef handler(**kw):\n    T.append(3)\n    return 1, None, 'e'");
  ASSERT_NE(frozen, nullptr);
  EXPECT_TRUE(static_cast<const internal::runtime&>(*frozen).reuses_globals());
  auto r = frozen->Exec(ExecRequest{});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("has no .append field or method"), std::string::npos)
      << r.error().message();
  auto failing = MustNew("X = 1 // 0\ndef handler(**kw):\n    return X, None, 'e'");
  ASSERT_NE(failing, nullptr);
  for (int i = 0; i < 2; ++i) {
    auto f = failing->Exec(ExecRequest{});
    ASSERT_FALSE(f.ok());
    EXPECT_NE(f.error().message().find("division by zero"), std::string::npos)
        << f.error().message();
  }
}

// Many threads execute one runtime whose globals are shared: each gets its
// own arguments, results and instructions, and the shared functions and
// constants serve them all unchanged.
TEST(SharedGlobals, ConcurrentExecutionsStayIndependent) {
  auto rt = MustNew(R"(
SCALE = 10
NAMES = ("a", "b")
def score(d, k=SCALE):
    total = 0
    for n in NAMES:
        total += d.get(n, 0)
    return total * k
def handler(payload, entity_id, **kw):
    s = score(payload)
    parts = sorted(["%s=%d" % (n, payload.get(n, 0)) for n in NAMES])
    set_feature("score.ns", entity_id, s)
    incr_feature("count.ns", entity_id, 1)
    payload["a"] = -1
    return "%d|%s" % (s, ",".join(parts))
)");
  ASSERT_NE(rt, nullptr);
  ASSERT_TRUE(static_cast<const internal::runtime&>(*rt).reuses_globals());
  constexpr int kThreads = 8, kRuns = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kRuns; ++j) {
        ExecRequest req;
        req.EntityID = "e" + std::to_string(i);
        req.PayloadJSON = std::make_shared<const std::string>(
            "{\"a\": " + std::to_string(i) + ", \"b\": " + std::to_string(j) + "}");
        auto resp = rt->Exec(req);
        std::string want = std::to_string((i + j) * 10) + "|a=" + std::to_string(i) +
                           ",b=" + std::to_string(j);
        if (!resp.ok() || (*resp)->Value.string_value() != want ||
            (*resp)->Instructions.len() != 2 ||
            (*resp)->Instructions[0].EntityID != req.EntityID ||
            (*resp)->Instructions[0].Value.float_value() != (i + j) * 10.0) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace fenra::runtime
