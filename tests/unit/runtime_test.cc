// Feature programs end to end through the C++ API: compiling and the handler
// rule, executions and their results, the feature builtins, engines and
// dependency discovery, and one runtime shared by many threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "api/api.h"
#include "base/log.h"
#include "base/time.h"
#include "runtime/internal/internal.h"
#include "runtime/runtime.h"

namespace fenra::runtime {
namespace {

// Records every log entry as "name|level|msg|k=v,..." or "name|error|msg|error|k=v,...".
class CaptureSink : public base::LogSink {
 public:
  // Levels of 0 and below pass, so a script's print, logged at level 0, is kept while levels of 1
  // and up are turned away.
  bool Enabled(int level) const override { return level <= 0; }
  void Info(int level, std::string_view name, std::string_view msg,
            std::span<const base::LogField> fields) override {
    // The level stands where Error writes the word "error", so the second column of an entry tells
    // the two kinds apart.
    entries.push_back(std::string(name) + "|" + std::to_string(level) + "|" + std::string(msg) +
                      Fields(fields));
  }
  void Error(const base::Error* err, std::string_view name, std::string_view msg,
             std::span<const base::LogField> fields) override {
    // A null err is written as <nil> instead of being dereferenced.
    entries.push_back(std::string(name) + "|error|" + std::string(msg) + "|" +
                      (err ? err->message() : "<nil>") + Fields(fields));
  }
  // The separator goes in front of each field, so an empty span adds nothing to the entry. Only
  // string values are rendered: a field of another type shows its key and the equals sign with
  // nothing after them.
  static std::string Fields(std::span<const base::LogField> fields) {
    std::string out;
    for (const base::LogField& f : fields) {
      out += "|" + f.key + "=";
      if (const auto* s = std::get_if<std::string>(&f.value)) out += *s;
    }
    return out;
  }
  // Entries stay in arrival order, which is what lets a test index them. The vector has no lock,
  // so a sink belongs to one executing thread at a time.
  std::vector<std::string> entries;
};

// Compiles a program that is expected to be valid. Fatal gtest assertions cannot be used in a
// function that returns a value, so a failure is recorded with EXPECT_TRUE and the caller gets
// nullptr, which it must not dereference. The default name f.ns matters to some tests: a script
// compiled under it may not read f.ns itself.
std::shared_ptr<const Runtime> MustNew(std::string_view program, std::string_view fqn = "f.ns") {
  auto rt = New(program, fqn);
  EXPECT_TRUE(rt.ok()) << (rt.ok() ? "" : rt.error().message());
  return rt.ok() ? *rt : nullptr;
}

// Parses a time literal of a test. Text that does not parse fails the test and yields the zero
// time, so the caller goes on with a usable value.
base::Time T(std::string_view rfc3339) {
  auto t = base::ParseTime(base::kRFC3339, rfc3339);
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : base::Time();
}

// The table fixes which function becomes the handler: a top-level def named `handler`, or named
// like the part of the feature name before the dot (clicks for clicks.default), that takes **kw
// and no *args. Lambdas and nested functions do not count. Extra named parameters are accepted
// here, since whether they can be bound is only known on execution. Where both f and handler
// qualify, f is expected.
TEST(New, RefusesLoadsAndFindsTheHandler) {
  struct Case {
    const char* fqn;
    const char* program;
    const char* handler;  // null: New fails with `error`
    const char* error;
  } cases[] = {
      {"f.ns", "load('x.star', 'y')\ndef handler(**kw): return 1", nullptr,
       "fenra cannot load files"},
      {"f.ns", "def handler(**kw): pass\ndef g():\n    if False:\n        load('a', 'b')", nullptr,
       ""},  // a load nested in a function is a syntax error, reported by the compiler
      {"f.ns", "def handler(**kw): return 1", "handler", nullptr},
      {"f.ns", "def handler(a, b=1, **kw): return 1", "handler", nullptr},
      {"clicks.default", "def clicks(**kw): return 1", "clicks", nullptr},
      {"clicks", "def clicks(**kw): return 1", "clicks", nullptr},
      {"", "def handler(**kw): return 1", "handler", nullptr},
      {"f.ns", "def handler(*a, **kw): return 1\ndef f(**kw): return 2", "f", nullptr},
      {"f.ns", "def f(**kw): return 2\ndef handler(**kw): return 1", "f", nullptr},
      {"f.ns", "def handler(a): return 1\ndef handler2(**kw): return 1", nullptr,
       "`handler` func or `f` has not declared and is required by the Velor spec"},
      {"clicks.default", "def handler(*a, **kw): return 1", nullptr,
       "`handler` func or `clicks` has not declared and is required by the Velor spec"},
      {".ns", "def ns(**kw): return 1", nullptr,
       "`handler` func or `` has not declared and is required by the Velor spec"},
      {"f.ns", "def outer():\n    def handler(**kw): return 1\n    return handler\nh = outer()",
       nullptr, "`handler` func or `f` has not declared and is required by the Velor spec"},
      {"f.ns", "handler = lambda **kw: 1", nullptr,
       "`handler` func or `f` has not declared and is required by the Velor spec"},
      {"f.ns", "def handler(**kw): return undefined_name", nullptr,
       "<fenra>:1:27: undefined: undefined_name"},
  };
  // Each case compiles its own runtime; a non-null handler is what marks it as one that must
  // succeed.
  for (const Case& c : cases) {
    auto rt = New(c.program, c.fqn);
    if (c.handler != nullptr) {
      ASSERT_TRUE(rt.ok()) << c.program << ": " << rt.error().message();
      // The handler's name is read from the concrete class behind the interface. static_cast
      // checks nothing at run time, so this holds only as long as New returns internal::runtime
      // objects.
      auto* impl = static_cast<const internal::runtime*>(rt->get());
      EXPECT_EQ(impl->handler, c.handler) << c.program;
    } else {
      ASSERT_FALSE(rt.ok()) << c.program;
      // A case with an empty error text asserts only that New fails and leaves the wording open.
      if (*c.error) {
        EXPECT_EQ(rt.error().message(), c.error) << c.program;
      }
    }
  }
}

// The script folds what it received into one string, so a single comparison covers the types, the
// values and the absence of a fifth argument (len(rest) is 0). The request names no entity, which
// is why the handler returns one as its third item.
TEST(Exec, PassesTheFourKeywordArguments) {
  auto rt = MustNew(R"(
def handler(payload, headers, entity_id, timestamp, **rest):
    return (str([type(payload), payload, sorted(headers.items()), entity_id,
                 timestamp.unix, len(rest)]), timestamp, "e1")
)");
  ExecRequest req;
  // The handler sorts the header items before printing them, so the expected text does not depend
  // on the order of the map.
  auto headers = std::make_shared<HeaderMap>();
  (*headers)["X-Id"] = api::Slice<std::string>::Of({"1", "2"});
  (*headers)["Empty"] = api::Slice<std::string>();
  req.Headers = headers;
  // In Unix seconds this is 1614834367, the number the expected text holds for timestamp.unix.
  req.Timestamp = T("2021-03-04T05:06:07Z");
  // The payload was left unset and reaches the script as None, hence NoneType first in the
  // expected text.
  auto resp = rt->Exec(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ((*resp)->Value.string_value(),
            "[\"NoneType\", None, [(\"Empty\", []), (\"X-Id\", [\"1\", \"2\"])], \"\", "
            "1614834367, 0]");
  EXPECT_EQ((*resp)->EntityID, "e1");
  // The script returned the timestamp argument itself as its second item, so a time value survives
  // the trip into the script and back.
  EXPECT_EQ(base::FormatRFC3339((*resp)->Timestamp), "2021-03-04T05:06:07Z");
}

// A handler may return a bare value or a tuple of value, timestamp and entity id. Items after the
// third are ignored and an empty tuple counts as None. Booleans, dicts and tuples inside a list
// become their script text, while lists stay lists. Integers must fit in -2^63 to 2^63-1:
// 18446744073709551621 is 2^64 + 5 and would turn into 5 if it wrapped. The path in such an error
// starts at the value, not at the tuple, so the 1 << 70 in [[1], [2, 1 << 70]] is at [1][1].
TEST(Exec, InterpretsHandlerResults) {
  struct Case {
    const char* ret;
    // The id the request asks for. A returned id has to match it, so 'other' is refused for a
    // request about e; a request without an id needs the program to supply one.
    const char* request_entity;
    const char* want_value;  // JSON of Value, or null when an error is expected
    const char* want_entity;
    // Decides how the case is checked: when it is set, the two wanted fields above are null and
    // must not be read.
    const char* want_error;
  } cases[] = {
      {"None", "e", "null", "", nullptr},
      {"None", "", nullptr, nullptr, "this program must return an entity_id along with the value"},
      {"True", "e", "\"True\"", "", nullptr},
      {"[True, False]", "e", "[\"True\",\"False\"]", "", nullptr},
      {"[]", "e", "null", "", nullptr},
      {"[[1, 2], [3]]", "e", "[[1,2],[3]]", "", nullptr},
      {"[(1, 2)]", "e", "[\"(1, 2)\"]", "", nullptr},
      {"{'a': 1}", "e", "\"{\\\"a\\\": 1}\"", "", nullptr},
      // Integers beyond 64 bits are refused, naming where they are, instead of wrapping.
      {"18446744073709551621", "e", nullptr, nullptr,
       "handler result: integer 18446744073709551621 does not fit in a signed 64-bit integer"},
      {"-18446744073709551621", "e", nullptr, nullptr,
       "handler result: integer -18446744073709551621 does not fit in a signed 64-bit integer"},
      {"9223372036854775808", "e", nullptr, nullptr,
       "handler result: integer 9223372036854775808 does not fit in a signed 64-bit integer"},
      {"([[1], [2, 1 << 70]], '2020-01-02T03:04:05Z')", "e", nullptr, nullptr,
       "handler result[1][1]: integer 1180591620717411303424 does not fit in a signed 64-bit "
       "integer"},
      {"9223372036854775807", "e", "9223372036854775807", "", nullptr},
      {"-9223372036854775808", "e", "-9223372036854775808", "", nullptr},
      {"[(1 << 63) - 1, -(1 << 63)]", "e", "[9223372036854775807,-9223372036854775808]", "",
       nullptr},
      {"[1, 'a']", "e", "[1,\"a\"]", "", nullptr},
      {"(1, '2020-01-02T03:04:05Z')", "e", "1", "", nullptr},
      {"(1, 'yesterday')", "e", nullptr, nullptr,
       "returned timestamp(\"yesterday\") was not Fenra's Time or RFC3339"},
      {"(1, None)", "e", nullptr, nullptr,
       "program returned a tuple with an invalid timestamp: None"},
      {"(1, time.now(), 7)", "e", nullptr, nullptr,
       "program returned a non string value as entity_id (third return tuple item)"},
      {"(1, time.now(), 'other')", "e", nullptr, nullptr,
       "execution returned entity id other, but the request was for entity id e"},
      {"(1, time.now(), 'mine', 'ignored')", "", "1", "mine", nullptr},
      {"(1, time.now(), 'e')", "e", "1", "e", nullptr},
      {"()", "e", "null", "", nullptr},
  };
  for (const Case& c : cases) {
    // The expression becomes the whole body of the handler, so it has to fit on one line.
    auto rt = MustNew(std::string("def handler(**kw):\n    return ") + c.ret);
    ASSERT_NE(rt, nullptr);
    ExecRequest req;
    req.EntityID = c.request_entity;
    req.Timestamp = T("2022-02-02T02:02:02Z");
    auto resp = rt->Exec(req);
    if (c.want_error != nullptr) {
      ASSERT_FALSE(resp.ok()) << c.ret;
      EXPECT_EQ(resp.error().message(), c.want_error) << c.ret;
      // Leaving here keeps the null want_value and want_entity of an error case away from the
      // comparisons below.
      continue;
    }
    ASSERT_TRUE(resp.ok()) << c.ret << ": " << resp.error().message();
    // Comparing JSON lets one text column describe every kind of value and still tell them apart:
    // the number 1 prints as 1, while the boolean True, carried as text, prints with quotes.
    auto json = api::ToJson((*resp)->Value);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*json, c.want_value) << c.ret;
    EXPECT_EQ((*resp)->EntityID, c.want_entity) << c.ret;
  }
}

// One request object is reused, and its payload selects the branch of the script: None gives a
// result without a timestamp, anything else gives one with it.
TEST(Exec, TimestampsComeFromTheRequestOrTheResult) {
  auto rt = MustNew(
      "def handler(**kw):\n"
      "    if kw['payload'] == None:\n"
      "        return None\n"
      "    return (1, '2020-01-02T03:04:05+02:00')");
  ExecRequest req;
  req.EntityID = "e";
  req.Timestamp = T("2022-02-02T02:02:02Z");
  auto r1 = rt->Exec(req);
  ASSERT_TRUE(r1.ok());
  // A result without a timestamp of its own takes the request's.
  EXPECT_EQ(base::FormatRFC3339((*r1)->Timestamp), "2022-02-02T02:02:02Z");
  // A payload that is not None sends the script down its second return, whose timestamp then wins
  // over the request's.
  req.Payload = api::Any::Bool(true);
  auto r2 = rt->Exec(req);
  ASSERT_TRUE(r2.ok());
  // The offset is kept as written; the time is not rewritten to UTC.
  EXPECT_EQ(base::FormatRFC3339((*r2)->Timestamp), "2020-01-02T03:04:05+02:00");
  // The zero time is the current time when the request carries it.
  req.Payload = api::Any();
  req.Timestamp = base::Time();
  auto r3 = rt->Exec(req);
  ASSERT_TRUE(r3.ok());
  EXPECT_TRUE((*r3)->Timestamp.IsZero());
}

// The script appends to the decoded list before printing it, so the expected text also shows that
// containers in the payload can be changed by the script: [1.0, {"b": null}] gains a 2.
TEST(Exec, ConvertsThePayload) {
  auto rt = MustNew(R"(
def handler(payload, **kw):
    payload["a"].append(2)
    return str([payload, type(payload["a"][0]), type(payload["t"]), len(payload["t"])])
)");
  auto payload = api::FromJson(R"({"a": [1.0, {"b": null}], "t": 3})");
  ASSERT_TRUE(payload.ok());
  // A typed list in the payload arrives as a list-like value.
  api::Map m = payload->map();
  // This replaces the 3 that was parsed for "t". The request below is given *payload and not m,
  // yet the script sees [1, 2], so a copied api::Map shares its entries with the map it was copied
  // from.
  m.Set("t", api::Any::FromList(api::List::Of(api::ElemType::Of(api::Kind::Int64),
                                              {api::Any::Int(1), api::Any::Int(2)})));
  ExecRequest req;
  req.EntityID = "e";
  req.Payload = *payload;
  auto resp = rt->Exec(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ((*resp)->Value.string_value(),
            "[{\"a\": [1.0, {\"b\": None}, 2], \"t\": [1, 2]}, \"float\", \"host_list\", 2]");
}

// Failures of the script itself reach both the caller and the log, and they differ in form: the
// caller gets the whole backtrace as the message, while the log entry carries the bare message
// with the backtrace as a field.
TEST(Exec, LogsFailuresWithTheBacktraceAndPrintsUnderProgram) {
  auto rt = MustNew(
      "def handler(**kw):\n"
      "    print('x')\n"
      "    return 1 // 0\n");
  auto sink = std::make_shared<CaptureSink>();
  ExecRequest req;
  req.Logger = base::Logger(sink);
  auto resp = rt->Exec(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(),
            "Traceback (most recent call last):\n"
            "  <fenra>:3:14: in handler\n"
            "Error: integer division by zero");
  // Exactly two entries, in program order: the print that ran first, then the failure.
  ASSERT_EQ(sink->entries.size(), 2u);
  // print goes through a logger named "program" at level 0.
  EXPECT_EQ(sink->entries[0], "program|0|x");
  EXPECT_EQ(sink->entries[1],
            "|error|execution failed|integer division by zero|backtrace=" + resp.error().message());
  // Result errors are returned but not logged.
  auto rt2 = MustNew("def handler(**kw):\n    return None");
  // The sink is shared with the first execution, so its two entries have to go before emptiness
  // can mean anything.
  sink->entries.clear();
  // The request names no entity and the handler returns None, so this fails while the result is
  // interpreted, after the script has ended normally.
  EXPECT_FALSE(rt2->Exec(req).ok());
  EXPECT_TRUE(sink->entries.empty());
}

// New accepts this handler because it takes **kw, but none of the four arguments is called extra.
// The call fails before the first statement of the body, so the backtrace points at the def, 1:1.
// It is logged in the same way as a failure inside the body.
TEST(Exec, AHandlerThatCannotBeBoundFailsWithABacktrace) {
  auto rt = MustNew("def handler(extra, **kw):\n    return 1\n");
  auto sink = std::make_shared<CaptureSink>();
  ExecRequest req;
  req.EntityID = "e";
  req.Logger = base::Logger(sink);
  auto resp = rt->Exec(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(),
            "Traceback (most recent call last):\n"
            "  <fenra>:1:1: in handler\n"
            "Error: handler: missing argument for extra");
  ASSERT_EQ(sink->entries.size(), 1u);
  EXPECT_EQ(sink->entries[0], "|error|execution failed|handler: missing argument for extra"
                              "|backtrace=" + resp.error().message());
}

// JSON has no NaN. The script can still compute one from the text "nan" and Exec still succeeds;
// only encoding the response fails, with an error that says which part is to blame.
TEST(Exec, ResponsesJsonCannotHoldNameTheField) {
  auto rt = MustNew(R"(
def handler(payload, **kw):
    set_feature("a.ns", "e", 1)
    set_feature("b.ns", "e", [1.0, float(payload)])
    return float(payload)
)");
  ExecRequest req;
  req.EntityID = "e";
  req.Payload = api::Any::String("nan");
  auto resp = rt->Exec(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  std::string out;
  base::Status s = AppendJson(out, **resp);
  ASSERT_FALSE(s.ok());
  // The second instruction holds a NaN too, but the response's own Value is the one reported
  // first.
  EXPECT_EQ(s.error().message(), "Value: json: unsupported value: NaN");
  (*resp)->Value = api::Any::Int(1);
  // AppendJson adds to the end of its string, so whatever the failed attempt wrote is dropped
  // before the next one.
  out.clear();
  s = AppendJson(out, **resp);
  ASSERT_FALSE(s.ok());
  // With Value replaced by a plain integer, the error moves on to the instructions. The index
  // counts from zero: a.ns is [0] and b.ns is [1].
  EXPECT_EQ(s.error().message(),
            "Instructions: [1] set b.ns: Value: json: unsupported value: NaN");
}

// Top-level code runs again for each execution, and by the time the handler runs the globals it
// made are frozen. Together these keep one execution from leaving state behind for the next.
TEST(Exec, FreezesGlobalsAndRerunsTopLevelCode) {
  auto rt = MustNew(R"(
seen = []
set_feature("g.ns", "e", len(seen))
def handler(**kw):
    if kw["payload"]:
        seen.append(1)
    return len(seen)
)");
  ExecRequest req;
  req.EntityID = "e";
  // Two runs are needed: the count of 1 on the second shows that the top-level set_feature ran
  // again and that the instruction of the first run was not carried over.
  for (int i = 0; i < 2; ++i) {
    auto resp = rt->Exec(req);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ((*resp)->Instructions.len(), 1);
  }
  // A true payload makes the handler append to the global list, which must fail and not merely be
  // ignored.
  req.Payload = api::Any::Bool(true);
  auto resp = rt->Exec(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("cannot append to frozen list"), std::string::npos);
}

// Calls at the top level and in the handler go into one list in the order they ran. A call that
// gives no timestamp takes the request's, and arguments may be positional or named; the amount of
// incr_feature is named by, not value.
TEST(Builtins, RecordInstructionsInCallOrder) {
  auto rt = MustNew(R"(
set_feature("top.ns", "e0", 0)
def handler(**kw):
    set_feature("a.ns", "e1", 1)
    update_feature("b.ns", "e2", [1.5], time.time(2020, 1, 1))
    append_feature(fqn = "c.ns", entity_id = "e3", value = "x")
    incr_feature("d.ns", "e4", 2)
    incr_feature("d.ns", "e4", by = 3, timestamp = time.time(2021))
    return 1
)");
  ExecRequest req;
  req.EntityID = "e";
  req.Timestamp = T("2022-02-02T02:02:02Z");
  auto resp = rt->Exec(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  const auto& ins = (*resp)->Instructions;
  // One instruction from the top level and five from the handler. The count is fatal because
  // ins[2] and ins[3] are read further down.
  ASSERT_EQ(ins.len(), 6);
  std::vector<std::string> got;
  for (const Instruction& in : ins) {
    // Each instruction becomes one line of operation, feature, entity, time and JSON value, so a
    // mismatch prints the whole sequence.
    got.push_back(String(in.Operation) + " " + in.FQN + " " + in.EntityID + " " +
                  base::FormatRFC3339(in.Timestamp) + " " + api::ToJson(in.Value).value());
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "set top.ns e0 2022-02-02T02:02:02Z 0",
                     "set a.ns e1 2022-02-02T02:02:02Z 1",
                     "update b.ns e2 2020-01-01T00:00:00Z [1.5]",
                     "append c.ns e3 2022-02-02T02:02:02Z \"x\"",
                     "incr d.ns e4 2022-02-02T02:02:02Z 2",
                     "incr d.ns e4 2021-01-01T00:00:00Z 3",
                 }));
  // The numbers are pinned apart from the names, since the texts above would not notice a
  // renumbering: ins[2] is the update and ins[3] the append.
  EXPECT_EQ(static_cast<int64_t>(ins[2].Operation), 4);
  EXPECT_EQ(static_cast<int64_t>(ins[3].Operation), 2);
}

// Each bad call is the first statement of a handler and must end the execution. Errors carry the
// name the script used, so the short form f reports as f and not as get_feature. Passing None as a
// timestamp is refused and is not the same as leaving it out. The cyclic case works because
// MustNew compiles under f.ns by default.
TEST(Builtins, RejectBadArguments) {
  struct Case {
    const char* call;
    const char* error;
  } cases[] = {
      {"incr_feature('a.ns', 'e', value = 1)", "incr_feature: unexpected keyword argument"},
      {"set_feature('a.ns', 'e', 1, '2020-01-01T00:00:00Z')",
       "set_feature: for parameter timestamp: got string, want time.time"},
      {"set_feature(1, 'e', 1)", "set_feature: for parameter fqn: got int, want string"},
      {"append_feature('a.ns', 'e')", "append_feature: missing argument for value"},
      {"get_feature('f.ns', 'e')", "cyclic Get: you tried to fetch the feature your'e in"},
      {"f('x.ns')", "f: missing argument for entity_id"},
      {"get_feature('x.ns', 1)", "get_feature: for parameter entity_id: got int, want string"},
      {"set_feature('a.ns', 2, 1)", "set_feature: for parameter entity_id: got int, want string"},
      {"set_feature('a.ns', 'e', 1, None)",
       "set_feature: for parameter timestamp: got NoneType, want time.time"},
      {"set_feature('a.ns', 'e', 1, time.time(2021), 5)",
       "set_feature: got 5 arguments, want at most 4"},
  };
  for (const Case& c : cases) {
    auto rt = MustNew(std::string("def handler(**kw):\n    ") + c.call + "\n    return 1");
    ExecRequest req;
    req.EntityID = "e";
    auto resp = rt->Exec(req);
    ASSERT_FALSE(resp.ok()) << c.call;
    // The message is a backtrace with positions around the text of interest, so the expected text
    // is searched for, not compared whole.
    EXPECT_NE(resp.error().message().find(c.error), std::string::npos)
        << c.call << " -> " << resp.error().message();
  }
}

// The path in the error starts with the parameter's name and goes on with list indexes: in [1, 2,
// 1 << 64] the third element is value[2].
TEST(Builtins, RefuseValuesBeyond64Bits) {
  struct Case {
    const char* call;
    const char* error;  // the backtrace's last line
  } cases[] = {
      {"set_feature('a.ns', 'e', 1 << 70)",
       "Error in set_feature: value: integer 1180591620717411303424 does not fit in a signed "
       "64-bit integer"},
      {"incr_feature('a.ns', 'e', by = -(1 << 64))",
       "Error in incr_feature: by: integer -18446744073709551616 does not fit in a signed "
       "64-bit integer"},
      {"append_feature('a.ns', 'e', [1, 2, 1 << 64])",
       "Error in append_feature: value[2]: integer 18446744073709551616 does not fit in a "
       "signed 64-bit integer"},
  };
  for (const Case& c : cases) {
    auto rt = MustNew(std::string("def handler(**kw):\n    ") + c.call + "\n    return 1");
    ExecRequest req;
    req.EntityID = "e";
    auto resp = rt->Exec(req);
    ASSERT_FALSE(resp.ok()) << c.call;
    const std::string& msg = resp.error().message();
    // Takes what follows the last newline. With no newline, rfind gives npos, and npos + 1 is 0,
    // so the whole message is compared.
    EXPECT_EQ(msg.substr(msg.rfind('\n') + 1), c.error) << msg;
  }
  // In range, the same builtins record the values unchanged.
  auto rt = MustNew(
      "def handler(**kw):\n"
      "    set_feature('a.ns', 'e', (1 << 63) - 1)\n"
      "    incr_feature('b.ns', 'e', by = -(1 << 63))\n"
      "    return 1");
  ExecRequest req;
  req.EntityID = "e";
  auto resp = rt->Exec(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  ASSERT_EQ((*resp)->Instructions.len(), 2);
  // Both ends of the range are allowed: (1 << 63) - 1 is INT64_MAX, and -(1 << 63) on the next
  // line is INT64_MIN.
  EXPECT_EQ((*resp)->Instructions[0].Value.int_value(), INT64_MAX);
  EXPECT_EQ((*resp)->Instructions[1].Value.int_value(), INT64_MIN);
}

// Feature values that are host lists and maps: the script sees list-like and
// dict-like values that answer every operation as lists and dicts do.
class HostValues : public ::testing::Test {
 protected:
  // Runs `return <expr>` in a handler where l is the host list [1.0, 2.0]
  // (decoded from JSON), t the typed host list of the ints 1 and 2, and m the
  // host map {"a": 1.0, "b": [1.5]}; gives the value as JSON, or the error.
  static std::string Run(const std::string& body) {
    // The body is pasted after the three reads, so its lines must already be indented by four
    // spaces.
    auto rt = MustNew(
        "def handler(**kw):\n"
        "    l, _ = f('l.ns', 'e')\n"
        "    t, _ = f('t.ns', 'e')\n"
        "    m, _ = f('m.ns', 'e')\n" +
        body);
    // A program that does not compile gives a text no case expects, so the comparison fails too
    // and a null runtime is not dereferenced.
    if (rt == nullptr) return "<no runtime>";
    ExecRequest req;
    req.EntityID = "e";
    // The values are built anew on each read, so what one script does to them cannot leak into the
    // next case. Any name other than t.ns and l.ns gets the map.
    req.DependencyGetter = [](std::string_view fqn, std::string_view,
                              const base::Time&) -> base::Result<api::Value> {
      if (fqn == "t.ns") {
        return api::Value{api::Any::FromList(api::List::Of(api::ElemType::Of(api::Kind::Int64),
                                                           {api::Any::Int(1), api::Any::Int(2)})),
                          base::Time(), true};
      }
      auto v = api::FromJson(fqn == "l.ns" ? "[1.0, 2.0]" : R"({"a": 1.0, "b": [1.5]})");
      if (!v.ok()) return v.error();
      return api::Value{*v, base::Time(), true};
    };
    auto resp = rt->Exec(req);
    if (!resp.ok()) {
      const std::string& msg = resp.error().message();
      // Only the last line of a backtrace is kept. The lines before it hold positions, which would
      // differ between two programs that fail alike on different lines.
      return "error: " + msg.substr(msg.rfind('\n') + 1);
    }
    return api::ToJson((*resp)->Value).value();
  }
  // Rendering with str inside the script shows the value as scripts see it, before conversion to a
  // host value can change it: a tuple stays (1, 2) and 1.0 keeps its fraction.
  static std::string Expr(const std::string& expr) { return Run("    return str(" + expr + ")"); }
};

// Comparison goes by elements and treats 1 and 1.0 as equal, but a host list is not equal to a
// tuple, nor a host map to a list. Maps compare without regard to order. Operators that build
// something new, such as l + l, give an ordinary "list" and not another host list.
TEST_F(HostValues, BehaveAsListsAndDicts) {
  struct Case {
    const char* expr;
    const char* want;  // str() of the result
  } cases[] = {
      {"[l == [1.0, 2.0], [1, 2] == l, t == [1, 2], l != [1.0], l == t, l == (1.0, 2.0)]",
       "[True, True, True, True, True, False]"},
      {"[m == {'a': 1.0, 'b': [1.5]}, {'b': [1.5], 'a': 1} == m, m == {'a': 1.0}, m == l]",
       "[True, True, False, False]"},
      {"[l + [3], [0] + l, l + t, t * 2, type(l + l)]",
       "[[1.0, 2.0, 3], [0, 1.0, 2.0], [1.0, 2.0, 1, 2], [1, 2, 1, 2], \"list\"]"},
      {"[list(l), tuple(t), dict(m), type(dict(m)), dict(m, c = 3)]",
       "[[1.0, 2.0], (1, 2), {\"a\": 1.0, \"b\": [1.5]}, \"dict\", "
       "{\"a\": 1.0, \"b\": [1.5], \"c\": 3}]"},
      {"[json.encode(m), json.encode(l), json.encode({'m': m, 't': t})]",
       "[\"{\\\"a\\\":1.0,\\\"b\\\":[1.5]}\", \"[1.0,2.0]\", "
       "\"{\\\"m\\\":{\\\"a\\\":1.0,\\\"b\\\":[1.5]},\\\"t\\\":[1,2]}\"]"},
      {"[2.0 in l, 3 in l, 'a' in m, 'z' in m, 1 in m, 2 in t]",
       "[True, False, True, False, False, True]"},
      {"[[x * 2 for x in l], sorted(m), [k for k in m], list(m.items()), m['b']]",
       "[[2.0, 4.0], [\"a\", \"b\"], [\"a\", \"b\"], [(\"a\", 1.0), (\"b\", [1.5])], [1.5]]"},
      {"[str(l) == str([1.0, 2.0]), str(m) == str({'a': 1.0, 'b': [1.5]}), str(t)]",
       "[True, True, \"[1, 2]\"]"},
      {"[l < [1.0, 3.0], [3] > t, max(t), len(m), bool(l)]", "[True, True, 2, 2, True]"},
      {"struct(**m).a", "1.0"},
  };
  for (const Case& c : cases) {
    std::string want = c.want;
    // The result is a text: its JSON form is quoted.
    std::string got = Expr(c.expr);
    // The wanted text goes through the same JSON encoder as the result, so the quotes inside it
    // are escaped in the same way on both sides.
    EXPECT_EQ(got, api::ToJson(api::Any::String(want)).value()) << c.expr;
  }
}

TEST_F(HostValues, ShareTheListAndDictMethods) {
  // Each call runs once on the host value and once on a script copy of it
  // (x is the receiver): same results, and the same errors.
  struct Case {
    // Must have the exact form "x = " and one letter, because the test reads the letter at index 4
    // to choose the copying function.
    const char* init;  // binds x
    // Most calls are tuples that end in x, so the return values and the final state are compared
    // together. In the first, [1.0, 2.0] becomes [1.0, 2.0, 3], then [9, 1.0, 2.0, 3]; pop(1)
    // returns 1.0, remove(2.0) leaves [9, 3], and index(3) is 1.
    const char* call;
  } cases[] = {
      {"x = l", "(x.append(3), x.insert(0, 9), x.pop(1), x.remove(2.0), x.index(3), x)"},
      {"x = t", "(x.extend([5, 6]), x.pop(), x.clear(), x)"},
      {"x = l", "x.pop(5)"},
      {"x = l", "x.index(7)"},
      {"x = l", "x.remove(7)"},
      {"x = l", "x.insert('a', 1)"},
      {"x = l", "x.extend(1)"},
      {"x = l", "x.append()"},
      {"x = m", "(x.get('a'), x.get('z', 0), x.setdefault('c', 'new'), x.pop('b'), x)"},
      {"x = m", "(x.update([('d', 4)], e = 5), x.popitem(), sorted(x.keys()), x.values())"},
      {"x = m", "(x.clear(), x, len(x))"},
      {"x = m", "x.pop('z')"},
      {"x = m", "x.update(1)"},
      {"x = m", "x.update([1])"},
      {"x = m", "x.get()"},
      {"x = m", "x['z']"},
  };
  for (const Case& c : cases) {
    std::string host = Run(std::string("    ") + c.init + "\n    return str(" + c.call + ")");
    // The copy is made by one extra line, list(x) or dict(x), which turns x into a plain script
    // value. That line shifts the later positions, which is harmless because Run drops the lines
    // that hold them.
    std::string copy = Run(std::string("    ") + c.init + "\n    x = " +
                           (c.init[4] == 'm' ? "dict(x)" : "list(x)") + "\n    return str(" +
                           c.call + ")");
    EXPECT_EQ(host, copy) << c.init << "; " << c.call;
  }
}

// Changes to a host value are checked when the script makes them, not when the value is returned:
// the refusals below come from the changing statement itself.
TEST_F(HostValues, ConvertBackWhenReturnedOrStored) {
  // A returned host list is a list; a host map, like a dict, travels as its text.
  EXPECT_EQ(Run("    return t"), "[1,2]");
  // A host list nested in a script list is converted as well, and whole floats print without a
  // fraction in JSON, so 1.0 shows as 1.
  EXPECT_EQ(Run("    return [l, [3.0]]"), "[[1,2],[3]]");
  // The list decoded from JSON takes elements of mixed kinds, unlike the typed list in the next
  // check, which refuses a string.
  EXPECT_EQ(Run("    l.append('x')\n    return l"), "[1,2,\"x\"]");
  EXPECT_EQ(Run("    t.append('x')\n    return t"),
            "error: Error in append: append: cannot store string \"x\" in a []int64");
  // The 64-bit limit applies to values stored in a host map, even though this script never returns
  // the map.
  EXPECT_EQ(Run("    m['k'] = 1 << 70\n    return 1"),
            "error: Error: integer 1180591620717411303424 does not fit in a signed 64-bit integer");
  // Script dicts may have keys of other types, but a host map takes strings alone.
  EXPECT_EQ(Run("    m[1] = 2\n    return 1"), "error: Error: host_dict key: got int, want string");
  // Appending to the list a loop is walking is an error, so the loop cannot chase its own growth.
  EXPECT_EQ(Run("    for x in l:\n        l.append(x)\n    return 1"),
            "error: Error in append: append: cannot append to host_list during iteration");
}

TEST(HostValuesShared, ChangesStayInTheExecution) {
  // An engine or a batch's features mapping hands every execution the same
  // host list and map; a script's changes must reach neither the holder nor
  // the next execution (nor race with other threads reading them).
  auto rt = MustNew(
      "def handler(**kw):\n"
      "    l, _ = f('l.ns', 'e')\n"
      "    m, _ = f('m.ns', 'e')\n"
      "    seen = str([l, m])\n"
      "    l.append(9.0)\n"
      "    l[0] = 7.0\n"
      "    m['new'] = 1\n"
      "    m.pop('a')\n"
      "    m['b'].append(2.5)\n"
      "    m.clear()\n"
      "    return seen\n");
  ASSERT_NE(rt, nullptr);
  api::Any list = api::FromJson("[1.0, 2.0]").value();
  api::Any map = api::FromJson(R"({"a": 1.0, "b": [1.5]})").value();
  // The texts are taken before the first execution, as the state that both containers must still
  // have at the end.
  const std::string list_json = api::ToJson(list).value();
  const std::string map_json = api::ToJson(map).value();
  ExecRequest req;
  req.EntityID = "e";
  // Unlike the getter of the fixture above, this one captures the containers by reference and
  // hands out the same two on each read, which is what makes a leak possible to see.
  req.DependencyGetter = [&](std::string_view fqn, std::string_view,
                             const base::Time&) -> base::Result<api::Value> {
    return api::Value{fqn == "l.ns" ? list : map, base::Time(), true};
  };
  // The script records what it sees before it changes anything, so a change that survived the
  // first run would show up in the text of the second. The list nested under "b" is changed as
  // well, so isolating the outer map alone would not be enough.
  for (int run = 0; run < 2; ++run) {
    auto resp = rt->Exec(req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ((*resp)->Value.string_value(), R"([[1.0, 2.0], {"a": 1.0, "b": [1.5]}])");
  }
  EXPECT_EQ(api::ToJson(list).value(), list_json);
  EXPECT_EQ(api::ToJson(map).value(), map_json);
}

// get_feature and f behave alike: each asks the getter once per call, in script order, and gives
// the script a pair of value and timestamp.
TEST(Builtins, ReadFeaturesThroughTheGetter) {
  auto rt = MustNew(R"(
def handler(**kw):
    v, ts = get_feature("a.ns", "e7")
    w, wts = f("b.ns", "e7")
    return str([v, ts, w, wts, type(v), time.now()])
)");
  std::vector<std::string> calls;
  ExecRequest req;
  req.EntityID = "e";
  req.Timestamp = T("2022-02-02T02:02:02Z");
  req.DependencyGetter = [&](std::string_view fqn, std::string_view id,
                             const base::Time& ts) -> base::Result<api::Value> {
    // The time passed to the getter is the request's timestamp, not the clock's.
    calls.push_back(std::string(fqn) + " " + std::string(id) + " " + base::FormatRFC3339(ts));
    // A missing value hides its timestamp: although 2001 is supplied here, the script gets None
    // for both w and wts.
    if (fqn == "b.ns") return api::Value{api::Any(), T("2001-01-01T00:00:00Z"), true};
    // The false in the last member does not keep the value or its time from the script. A typed
    // list arrives as a host_list.
    return api::Value{api::Any::FromList(api::List::Of(api::ElemType::Of(api::Kind::Int64),
                                                       {api::Any::Int(4)})),
                      T("2020-05-05T00:00:00Z"), false};
  };
  auto resp = rt->Exec(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(calls, (std::vector<std::string>{"a.ns e7 2022-02-02T02:02:02Z",
                                             "b.ns e7 2022-02-02T02:02:02Z"}));
  // The last element is time.now(), which inside a script is the request's timestamp and so can be
  // compared exactly.
  EXPECT_EQ((*resp)->Value.string_value(),
            "[[4], 2020-05-05 00:00:00 +0000 UTC, None, None, \"host_list\", "
            "2022-02-02 02:02:02 +0000 UTC]");

  // The same request and runtime are used again with a getter that fails; its message must come
  // out with the builtin's name and the builtin's own prefix in front.
  req.DependencyGetter = [](std::string_view, std::string_view,
                            const base::Time&) -> base::Result<api::Value> {
    return base::Error("store is down");
  };
  resp = rt->Exec(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("Error in get_feature: couldn't get feature value: store is down"),
            std::string::npos)
      << resp.error().message();
}

// An engine that records calls and refuses the operations it is told to.
class FakeEngine : public MemoryEngine {
 public:
  // The call is recorded before it may be refused, so a refused append still appears in calls,
  // while nothing is stored for it.
  base::Status Append(const api::Context* ctx, std::string_view fqn, std::string_view id,
                      const api::Any& v, const base::Time& ts) override {
    calls.push_back("append " + std::string(fqn));
    if (refuse_append) return base::Error("disk full");
    return MemoryEngine::Append(ctx, fqn, id, v, ts);
  }
  base::Status Set(const api::Context* ctx, std::string_view fqn, std::string_view id,
                   const api::Any& v, const base::Time& ts) override {
    calls.push_back("set " + std::string(fqn));
    return MemoryEngine::Set(ctx, fqn, id, v, ts);
  }
  base::Result<api::GetResult> Get(const api::Context* ctx, std::string_view fqn,
                                   std::string_view id) override {
    calls.push_back("get " + std::string(fqn));
    return MemoryEngine::Get(ctx, fqn, id);
  }
  // One list for all three operations, so that the order between reads and writes can be checked.
  std::vector<std::string> calls;
  bool refuse_append = false;
};

// Reads go to the engine while the script runs; its instructions are applied afterwards, in script
// order, and only if the script succeeded.
TEST(ExecWithEngine, ReadsFromTheEngineAndAppliesInstructionsInOrder) {
  auto rt = MustNew(R"(
def handler(payload, **kw):
    v, _ = get_feature("src.ns", "e")
    set_feature("a.ns", "e", v)
    append_feature("b.ns", "e", 2)
    set_feature("c.ns", "e", 3)
    if payload:
        fail("boom")
    return v
)");
  FakeEngine engine;
  engine.Put("src.ns", "", api::Value{api::Any::Int(41), T("2020-01-01T00:00:00Z"), true});
  ExecRequest req;
  req.EntityID = "e";
  bool own_getter_called = false;
  // With an engine in charge this getter must not be consulted; the flag would show it if it were.
  req.DependencyGetter = [&](std::string_view, std::string_view,
                             const base::Time&) -> base::Result<api::Value> {
    own_getter_called = true;
    return api::Value{};
  };
  api::Context ctx;
  auto resp = rt->ExecWithEngine(&ctx, req, &engine);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_FALSE(own_getter_called);
  // The read comes first because it happens inside the script. The writes follow in the order of
  // the calls.
  EXPECT_EQ(engine.calls,
            (std::vector<std::string>{"get src.ns", "set a.ns", "append b.ns", "set c.ns"}));
  // 41 was read from src.ns and set on a.ns, so this covers the value's whole way from the engine
  // through the script and back.
  EXPECT_EQ(engine.Lookup("a.ns", "e")->Value.int_value(), 41);

  engine.calls.clear();
  engine.refuse_append = true;
  resp = rt->ExecWithEngine(&ctx, req, &engine);
  ASSERT_FALSE(resp.ok());
  // The message names the operation that was refused, and the engine's own error stays reachable
  // as the cause.
  EXPECT_EQ(resp.error().message(), "failed to execute state instruction append: disk full");
  EXPECT_EQ(resp.error().cause().message(), "disk full");
  // Applying stops at the first refusal: a.ns was already set by then and c.ns is not attempted.
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"get src.ns", "set a.ns", "append b.ns"}));

  engine.calls.clear();
  // A true payload makes the script fail after its three write calls. They were only recorded, so
  // none of them may reach the engine.
  req.Payload = api::Any::Bool(true);
  resp = rt->ExecWithEngine(&ctx, req, &engine);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"get src.ns"}));
}

// Answers reads with a script value made on the execution's thread, a host
// value, or nothing, and records what it was asked.
class ScriptReader final : public FeatureReader {
 public:
  // Unlike a getter, a reader is handed the interpreter thread, which lets it build script values
  // in place and return them wrapped in an Any.
  base::Result<api::Value> Read(starlark::Thread& t, std::string_view fqn,
                                std::string_view id) override {
    calls.push_back(std::string(fqn) + " " + std::string(id));
    if (fqn == "s.ns") {
      // The string is made on t, the thread of the execution that asked, so it is a value of that
      // execution.
      return api::Value{api::Any::Script(starlark::MakeString(t, "made on t")),
                        T("2020-01-01T00:00:00Z"), true};
    }
    if (fqn == "h.ns") {
      return api::Value{api::Any::FromList(api::List::Of(api::ElemType(), {api::Any::Int(3)})),
                        T("2021-01-01T00:00:00Z"), true};
    }
    if (fqn == "bad.ns") return base::Error("reader is down");
    // An empty answer with no error means there is no value; the script sees None for both the
    // value and its timestamp.
    return api::Value{};
  }
  std::vector<std::string> calls;
};

// The reader takes over reads only. What it returns reaches the script unchanged when it is a
// script value, and as a host_list when it is a host list.
TEST(ExecWithEngine, AReaderAnswersReadsInPlaceOfTheEngine) {
  auto rt = MustNew(R"(
def handler(payload, **kw):
    s, sts = get_feature("s.ns", "e1")
    h, _ = f("h.ns", "e2")
    n, nts = get_feature("n.ns", "e3")
    set_feature("a.ns", "e", s)
    if payload:
        get_feature("bad.ns", "e")
    return str([s, sts, type(s), h, type(h), n, nts])
)");
  FakeEngine engine;
  ScriptReader reader;
  ExecRequest req;
  req.EntityID = "e";
  // A plain pointer: the reader has to live until the executions that use the request are over.
  req.Reader = &reader;
  api::Context ctx;
  auto resp = rt->ExecWithEngine(&ctx, req, &engine);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ((*resp)->Value.string_value(),
            "[\"made on t\", 2020-01-01 00:00:00 +0000 UTC, \"string\", [3], \"host_list\", None, "
            "None]");
  EXPECT_EQ(reader.calls, (std::vector<std::string>{"s.ns e1", "h.ns e2", "n.ns e3"}));
  // The engine reads nothing and still receives the instructions.
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"set a.ns"}));
  // The script string is looked up after the execution has ended and is an ordinary string value
  // by then.
  EXPECT_EQ(engine.Lookup("a.ns", "e")->Value.string_value(), "made on t");

  // This payload makes the script read bad.ns, whose error is wrapped in the same way as a
  // getter's.
  req.Payload = api::Any::Bool(true);
  resp = rt->ExecWithEngine(&ctx, req, &engine);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("couldn't get feature value: reader is down"),
            std::string::npos)
      << resp.error().message();
}

// Keeps what a sink receives as text, and fails when told to.
class RecordingSink : public InstructionSink {
 public:
  base::Status Emit(InstructionOp op, std::string_view fqn, std::string_view entity_id,
                    const base::Time& ts, api::Any value) override {
    // Recorded before the failure check, so the instruction that is refused is still listed.
    got.push_back(String(op) + " " + std::string(fqn) + " " + std::string(entity_id) + " " +
                  base::FormatRFC3339(ts) + " " + api::ToJson(value).value());
    // Fails on one feature only, so a test can let earlier instructions through and see where the
    // program stops.
    if (fqn == fail_on) return base::Error("the sink is full");
    return {};
  }
  std::vector<std::string> got;
  std::string fail_on;
};

// A request whose instructions go to `sink`, at a fixed time.
ExecRequest SinkRequest(InstructionSink* sink) {
  ExecRequest req;
  req.EntityID = "e";
  req.Timestamp = T("2022-02-02T02:02:02Z");
  // The request holds only the pointer, so the caller keeps the sink alive for as long as it
  // executes with it.
  req.Sink = sink;
  return req;
}

// With a sink, each instruction is delivered as the script issues it and is not collected for
// later. That is why the failure of a sink can stop the script midway.
TEST(ExecWithEngine, ASinkTakesTheInstructionsInPlaceOfTheResponseAndTheEngine) {
  auto rt = MustNew(R"(
def handler(payload, **kw):
    set_feature("a.ns", "e1", [1.5, "k"])
    incr_feature("b.ns", "e2", by = 2, timestamp = time.time(2021))
    append_feature("c.ns", "e3", "x")
    return 7
)");
  FakeEngine engine;
  RecordingSink sink;
  ExecRequest req = SinkRequest(&sink);
  api::Context ctx;
  auto resp = rt->ExecWithEngine(&ctx, req, &engine);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(sink.got, (std::vector<std::string>{
                          "set a.ns e1 2022-02-02T02:02:02Z [1.5,\"k\"]",
                          "incr b.ns e2 2021-01-01T00:00:00Z 2",
                          "append c.ns e3 2022-02-02T02:02:02Z \"x\"",
                      }));
  // Not merely empty: no storage was made for the response's list at all.
  EXPECT_FALSE((*resp)->Instructions.has_buffer());
  // The engine was passed in too, but the sink takes its place for the instructions.
  EXPECT_TRUE(engine.calls.empty());

  // A sink's failure ends the program there, as the program's own error.
  RecordingSink failing;
  failing.fail_on = "b.ns";
  req.Sink = &failing;
  resp = rt->ExecWithEngine(&ctx, req, &engine);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("the sink is full"), std::string::npos)
      << resp.error().message();
  // a.ns went through and b.ns was recorded and then refused. The script ended there, so c.ns is
  // absent.
  EXPECT_EQ(failing.got.size(), 2u);
}

// A sink taking script values as they are gets the ones it accepts that way, and the host
// value of every other through Emit, in the program's order; its failure is the program's.
TEST(ExecWithEngine, ASinkMayTakeScriptValuesAsTheyAre) {
  class StringsAsTheyAre : public RecordingSink {
   public:
    // The result has three outcomes: nullopt declines the value, which then comes through Emit in
    // converted form; a good status means it was taken; an error means it was taken and failed.
    std::optional<base::Status> EmitScript(InstructionOp op, std::string_view fqn,
                                           std::string_view, const base::Time&,
                                           starlark::Value v) override {
      // Only strings are taken directly, so the boolean in the program below has to go the other
      // way.
      if (!v.is_string()) return std::nullopt;
      // The word script stands where Emit writes the entity and time, so the recorded lines show
      // which of the two ways each value came.
      got.push_back(String(op) + " " + std::string(fqn) + " script " + v.Repr());
      if (fqn == fail_on) return base::Error("the sink is full");
      return base::Status();
    }
  };
  auto rt = MustNew(R"(
def handler(payload, **kw):
    set_feature("a.ns", "e1", "text")
    set_feature("b.ns", "e1", True)
    append_feature("c.ns", "e1", "more")
    return 1
)");
  StringsAsTheyAre sink;
  ExecRequest req = SinkRequest(&sink);
  api::Context ctx;
  // No engine is needed here: the script reads nothing and the sink takes each instruction.
  auto resp = rt->ExecWithEngine(&ctx, req, nullptr);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  // The middle line came through Emit, where True has already become the text "True". Its place
  // between the others shows that the two ways keep one order.
  EXPECT_EQ(sink.got, (std::vector<std::string>{
                          "set a.ns script \"text\"",
                          "set b.ns e1 2022-02-02T02:02:02Z \"True\"",
                          "append c.ns script \"more\"",
                      }));
  StringsAsTheyAre failing;
  // c.ns gets a string, so this failure arises in EmitScript and not in Emit.
  failing.fail_on = "c.ns";
  req.Sink = &failing;
  resp = rt->ExecWithEngine(&ctx, req, nullptr);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("the sink is full"), std::string::npos);
}

// Discovery runs the program on a request with nothing in it and answers each read with None,
// collecting the names. It finds only the reads on the path such a run takes, so hidden.ns, read
// when there is a payload, is not reported. A program that cannot cope with None fails: f('a.ns',
// 'x')[0] + 1 ends in NoneType + int.
TEST(DiscoverDependencies, FindsReadsOnAnEmptyRequest) {
  struct Case {
    const char* body;
    // Has to be written in sorted order and without repeats: b.ns is read for two entities but
    // listed once.
    std::vector<std::string> want;
    const char* error;
  } cases[] = {
      {"get_feature('a.ns', 'x')\n    f('b.ns', 'x')\n    f('b.ns', 'y')\n    return None",
       {"a.ns", "b.ns"}, nullptr},
      {"return 1", {}, nullptr},
      // The current time and the request's timestamp are the zero time.
      {"if time.now().unix != -62135596800 or kw['timestamp'].unix != -62135596800:\n"
       "        fail('not the zero time')\n    return None",
       {}, nullptr},
      {"if kw['payload'] != None:\n        f('hidden.ns', 'x')\n    return None", {}, nullptr},
      {"v, ts = f('a.ns', 'x')\n    return str([v, ts, time.now(), kw['timestamp'], kw['headers'], "
       "kw['entity_id']])",
       {"a.ns"}, nullptr},
      {"f('f.ns', 'x')", {}, "cyclic Get: you tried to fetch the feature your'e in"},
      {"return f('a.ns', 'x')[0] + 1", {}, "unknown binary op: NoneType + int"},
      // Failures read as the script's backtrace, with positions.
      {"return kw['payload']['n']", {},
       "Traceback (most recent call last):\n  <fenra>:2:25: in handler\nError: "},
  };
  for (const Case& c : cases) {
    auto rt = MustNew(std::string("def handler(**kw):\n    ") + c.body);
    auto deps = rt->DiscoverDependencies();
    if (c.error != nullptr) {
      ASSERT_FALSE(deps.ok()) << c.body;
      EXPECT_NE(deps.error().message().find(c.error), std::string::npos) << deps.error().message();
      continue;
    }
    ASSERT_TRUE(deps.ok()) << c.body << ": " << deps.error().message();
    std::vector<std::string> got = *deps;
    // The order in which names are reported is not part of the check, so they are sorted before
    // the comparison.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.body;
  }
}

// Each case breaks one limit, then uses the same runtime twice more: once within the same limits,
// and once without limits.
TEST(Limits, EndRunawayExecutionsAndLeaveTheRuntimeUsable) {
  auto rt = MustNew(R"(
def handler(payload, **kw):
    if payload == "loop":
        n = 0
        for i in range(100000000):
            n += i
        return n
    if payload == "grow":
        xs = []
        for i in range(100000000):
            xs.append("x" * 100)
        return len(xs)
    if payload == "count":
        n = 0
        for i in range(5000):
            n += 1
        return str(n)
    return "ok"
)");
  struct Case {
    const char* payload;
    // In order: steps, bytes of memory, time. Zero, or an empty duration, leaves that limit off,
    // so each case can hit only the one it sets.
    ExecLimits limits;
    const char* error;
  } cases[] = {
      {"loop", {1000, 0, {}}, "execution exceeded its budget of 1000 steps"},
      {"grow", {0, 1 << 20, {}}, "out of memory: execution exceeded its memory budget"},
      {"loop", {0, 0, std::chrono::milliseconds(20)}, "execution exceeded its deadline"},
  };
  for (const Case& c : cases) {
    ExecRequest req;
    req.EntityID = "e";
    req.Payload = api::Any::String(c.payload);
    req.Limits = c.limits;
    auto resp = rt->Exec(req);
    ASSERT_FALSE(resp.ok()) << c.error;
    EXPECT_NE(resp.error().message().find(c.error), std::string::npos) << resp.error().message();
    // The same runtime runs the next request normally.
    ExecRequest ok;
    ok.EntityID = "e";
    // The same limits are kept on purpose: a request that does little must pass under them, so
    // nothing used up by the failed run may be charged to it.
    ok.Limits = c.limits;
    auto again = rt->Exec(ok);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ((*again)->Value.string_value(), "ok");
    // Executions reuse interpreter threads: a later request without limits
    // keeps none of the step, memory or time limits of an earlier one.
    ExecRequest unlimited;
    unlimited.EntityID = "e";
    // Counting to 5000 takes more than the 1000 steps of the first case, so a budget left over
    // from it would end this run early.
    unlimited.Payload = api::Any::String("count");
    auto counted = rt->Exec(unlimited);
    ASSERT_TRUE(counted.ok()) << counted.error().message();
    EXPECT_EQ((*counted)->Value.string_value(), "5000");
  }
  // Limits given to New apply to every execution; a context cancels.
  auto limited = New("def handler(**kw):\n    for i in range(10000000):\n        pass\n", "f.ns",
                     ExecLimits{500, 0, {}});
  ASSERT_TRUE(limited.ok());
  // This request sets no limits of its own, so the 500 steps given to New are what ends it.
  ExecRequest req;
  req.EntityID = "e";
  auto resp = (*limited)->Exec(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("budget of 500 steps"), std::string::npos);
  std::stop_source stop;
  // Stopped before the execution starts, so the result does not depend on timing between threads.
  stop.request_stop();
  api::Context ctx{stop.get_token(), std::nullopt};
  MemoryEngine engine;
  req.Payload = api::Any::String("loop");
  // rt was made without limits and the request sets none, so only the context can end the long
  // loop.
  resp = rt->ExecWithEngine(&ctx, req, &engine);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("execution cancelled"), std::string::npos);
}

// Appends give the list a rebuild from scratch would (element type
// included), whether they land in place or not, and never change a list a
// reader took earlier or a list a caller stored.
TEST(MemoryEngineAppend, GivesTheRebuiltListAndLeavesOtherListsAlone) {
  using api::Any;
  // Writes the element type before the elements, since two lists may hold the same elements and
  // still differ in type: 1 and 2 may sit in an []int64 or in an []any.
  auto texts = [](const Any& v) {
    std::string out = v.kind() == api::Kind::List ? v.list().elem().ListName() + ":" : "";
    if (v.kind() != api::Kind::List) return out + "not a list";
    for (const Any& e : v.list()) out += (e.is_none() ? std::string("None") : *api::ToJson(e)) + ",";
    return out;
  };
  auto list = [](std::vector<Any> items) {
    return Any::FromList(api::List::Of(api::ElemType(), std::move(items)));
  };
  struct Case {
    const char* name;
    std::vector<Any> appends;
    std::string want;
  } cases[] = {
      {"texts stay typed", {Any::String("a"), Any::String("b"), Any::String("c"), Any::String("d"),
                            Any::String("e")}, "[]string:\"a\",\"b\",\"c\",\"d\",\"e\","},
      {"a float among ints makes it mixed",
       {Any::Int(1), Any::Int(2), Any::Float(2.5), Any::Int(3)}, "[]any:1,2,2.5,3,"},
      {"a list value adds each element",
       {Any::Int(1), list({Any::Int(2), Any::Int(3)}), Any::Int(4)}, "[]int64:1,2,3,4,"},
      {"none in a typed list", {Any::Int(1), Any(), Any::Int(2)}, "[]any:1,None,2,"},
  };
  base::Time ts = base::Time::FromUnix(1700000000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryEngine engine;
    std::vector<std::pair<std::string, api::Value>> seen;  // each read, with what it showed then
    // Each append is followed by a read that is kept, so after n appends there are n reads, and
    // each may share storage with the list that keeps growing.
    for (const Any& v : c.appends) {
      ASSERT_TRUE(engine.Append(nullptr, "f.ns", "e", v, ts).ok());
      std::optional<api::Value> now = engine.Lookup("f.ns", "e");
      ASSERT_TRUE(now.has_value());
      // The text is made at the time of the read; the value kept beside it is rendered again only
      // after the last append.
      seen.emplace_back(texts(now->Value), *now);
    }
    EXPECT_EQ(seen.back().first, c.want);
    // In the case with the float, the second read showed []int64:1,2, and must still do so after
    // the list has become []any:1,2,2.5,3. Neither added elements nor the change of type may reach
    // it.
    for (const auto& [then, read] : seen) EXPECT_EQ(texts(read.Value), then);
  }

  // A caller's list with room to spare is stored as given; appends must not
  // write into its buffer.
  api::List mine = api::List::Of(api::ElemType::Of(api::Kind::Int64), {Any::Int(1)});
  mine.Append(Any::Int(2));  // capacity now exceeds length
  MemoryEngine engine;
  ASSERT_TRUE(engine.Set(nullptr, "f.ns", "e", Any::FromList(mine), ts).ok());
  // The stored list is [1, 2] with a free slot behind it that belongs to mine. This append has to
  // move to a buffer of the engine's own; the one after it may then use that buffer.
  ASSERT_TRUE(engine.Append(nullptr, "f.ns", "e", Any::Int(3), ts).ok());
  ASSERT_TRUE(engine.Append(nullptr, "f.ns", "e", Any::Int(4), ts).ok());
  EXPECT_EQ(texts(engine.Lookup("f.ns", "e")->Value), "[]int64:1,2,3,4,");
  // The caller now fills its own third slot. With a shared buffer, 99 would replace the engine's
  // 3, or the engine's 3 would have been in the caller's way.
  mine.Append(Any::Int(99));
  // The caller's list has its own two elements and the 99, with no trace of the 3 and 4 the engine
  // added.
  EXPECT_EQ(texts(Any::FromList(mine)), "[]int64:1,2,99,");
  EXPECT_EQ(texts(engine.Lookup("f.ns", "e")->Value), "[]int64:1,2,3,4,");
}

// The threads share one runtime, including its global WEIGHTS, which the handler only reads. Each
// execution has its own request, and its result depends on both the thread and the round.
TEST(Runtime, ServesManyThreadsAtOnce) {
  auto rt = MustNew(R"(
WEIGHTS = {"a": 2, "b": 3}
def handler(payload, entity_id, **kw):
    total = 0
    for k, v in payload.items():
        total += WEIGHTS.get(k, 1) * int(v)
    set_feature("sum.ns", entity_id, total)
    return total
)");
  constexpr int kThreads = 8, kRuns = 200;
  std::vector<std::thread> threads;
  // The workers only count, and the check is made once on the main thread. The counter is atomic
  // because all of them may add to it.
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    // i is copied because the loop goes on changing it while the thread runs; the rest is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      for (int j = 0; j < kRuns; ++j) {
        ExecRequest req;
        req.EntityID = "e" + std::to_string(i);
        api::Map m;
        // The numbers go in as floats and the script applies int() to them, so the total is an
        // integer: for i = 7 and j = 199 it is 2 * 7 + 3 * 199 = 611.
        m.Set("a", api::Any::Float(i));
        m.Set("b", api::Any::Float(j));
        req.Payload = api::Any::FromMap(m);
        auto resp = rt->Exec(req);
        // The order of the tests matters: the response is touched only if the execution succeeded,
        // and the first instruction only if there is exactly one. The entity id differs per
        // thread, so an instruction that strayed from another thread's execution would be noticed.
        if (!resp.ok() || (*resp)->Value.int_value() != 2 * i + 3 * j ||
            (*resp)->Instructions.len() != 1 || (*resp)->Instructions[0].EntityID != req.EntityID) {
          ++failures;
        }
      }
    });
  }
  // Every thread must be joined before the count is read, and before the locals they refer to go
  // away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace fenra::runtime
