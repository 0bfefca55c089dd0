// Bad input through the C++ API: malformed and deeply nested payloads,
// programs that nest, grow or recurse without bound, values that cannot
// cross back to the host, and dependency getters that fail. Each ends in a
// clear error, and the runtime serves the next request normally.
#include <gtest/gtest.h>

#include <string>

#include "api/api.h"
#include "runtime/runtime.h"

namespace fenra::runtime {
namespace {

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

ExecRequest Request(api::Any payload = {}) {
  ExecRequest req;
  req.EntityID = "e";
  req.Payload = std::move(payload);
  return req;
}

// Runs `rt` on a plain request and expects it to answer "ok", showing that a
// failed execution left it usable.
void ExpectUsable(const Runtime& rt) {
  auto resp = rt.Exec(Request(api::Any::String("ok")));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ((*resp)->Value.string_value(), "ok");
}

TEST(BadInput, MalformedAndDeepPayloadJsonIsRefusedBeforeExec) {
  struct Case {
    std::string json;
    const char* error;  // null: decodes, and the program measures its depth
    int depth;
  } cases[] = {
      {"{\"a\": [1, 2", "unexpected end of JSON input", 0},
      {"[1, 2,]", "invalid character ']' looking for beginning of value", 0},
      {"\"\\uZZZZ\"", "invalid character 'Z' in \\u hexadecimal character escape", 0},
      {"[\"\\ud800\\u12x4\"]", "invalid character 'x' in \\u hexadecimal character escape", 0},
      {"\"\\u12", "unexpected end of JSON input", 0},
      {"\"\xff\xfe\"", nullptr, 0},  // invalid UTF-8 in a string reads as U+FFFD
      {Repeat("[", 100000), "exceeded max depth", 0},
      {Repeat("{\"a\":", 100000), "exceeded max depth", 0},
      {Repeat("[", 1000) + Repeat("]", 1000), nullptr, 1000},
      {Repeat("{\"a\":", 1000) + "1" + Repeat("}", 1000), nullptr, 1000},
      {Repeat("[", 1001) + Repeat("]", 1001), "exceeded max depth", 0},
  };
  auto rt = New(R"(
def handler(payload, **kw):
    if payload == "ok":
        return "ok"
    depth = 0
    for i in range(100000):
        if type(payload) == "list" and payload:
            payload = payload[0]
        elif type(payload) == "dict" and payload:
            payload = payload.values()[0]
        elif type(payload) in ("list", "dict"):
            return depth + 1
        else:
            return depth
        depth += 1
)",
                "f.ns");
  ASSERT_TRUE(rt.ok()) << rt.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 40));
    auto payload = api::FromJson(c.json);
    if (c.error != nullptr) {
      ASSERT_FALSE(payload.ok());
      EXPECT_NE(payload.error().message().find(c.error), std::string::npos)
          << payload.error().message();
      continue;
    }
    ASSERT_TRUE(payload.ok()) << payload.error().message();
    auto resp = (*rt)->Exec(Request(*payload));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    if (c.depth > 0) {
      EXPECT_EQ((*resp)->Value.int_value(), c.depth);
    }
  }
  ExpectUsable(**rt);
}

TEST(BadInput, ExtremeProgramsEndInClearErrors) {
  struct Case {
    std::string program;  // the handler's body, or a whole program
    const char* error;
  } cases[] = {
      // Nesting the parser refuses.
      {"return " + Repeat("(", 100000) + "1" + Repeat(")", 100000), "nesting too deep"},
      {"return " + Repeat("[", 100000) + Repeat("]", 100000), "nesting too deep"},
      {"return 1" + Repeat(" + 1", 100000), "expression nested too deeply"},
      {"return " + Repeat("-", 100000) + "1", "nesting too deep"},
      // Huge literals compile; what is done with them has limits.
      {"s = \"" + std::string(8 << 20, 'x') + "\"\n    return len(s * 1000000)", "too large"},
      {"return " + std::string(200000, '9') + " << 100000000000", "too large"},
      // Repetition and growth.
      {"return len(\"x\" * (1 << 62))", "too large"},
      {"return len([0] * (1 << 40))", "too large"},
      {"xs = [\"0123456789\"]\n    for i in range(64):\n        xs = xs + xs\n    return len(xs)",
       "memory"},
      {"s = \"ab\"\n    for i in range(64):\n        s = s + s\n    return len(s)", "memory"},
      {"d = {}\n    for i in range(1 << 40):\n        d[i] = str(i) * 100\n    return len(d)",
       "memory"},
      {"return len(list(range(1 << 50)))", "too"},
      {"x = 3\n    for i in range(64):\n        x = x * x\n    return x", "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.substr(0, 60));
    std::string program =
        "def handler(payload, **kw):\n    if payload == \"ok\":\n        return "
        "\"ok\"\n    " +
        c.program + "\n";
    // Growth stops at a small memory budget here, as it would at the default
    // one, only sooner.
    auto rt = New(program, "f.ns", ExecLimits{0, size_t{256} << 20, {}});
    if (!rt.ok()) {
      EXPECT_NE(rt.error().message().find(c.error), std::string::npos) << rt.error().message();
      continue;
    }
    auto resp = (*rt)->Exec(Request());
    ASSERT_FALSE(resp.ok());
    EXPECT_NE(resp.error().message().find(c.error), std::string::npos) << resp.error().message();
    ExpectUsable(**rt);
  }
}

TEST(BadInput, ResultsThatCannotCrossBackToTheHostFail) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      // A list holding itself, as the result and as an instruction's value.
      {"x = []\n    x.append(x)\n    return x", "nested too deeply"},
      {"x = [1]\n    x.append([x])\n    set_feature(\"a.ns\", \"e\", x)", "nested too deeply"},
      // Deep nesting without a cycle.
      {"x = []\n    for i in range(100000):\n        x = [x]\n    return x", "nested too deeply"},
      {"x = []\n    for i in range(100000):\n        x = [x]\n    append_feature(\"a.ns\", \"e\", "
       "x)",
       "nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto rt = New(std::string("def handler(payload, **kw):\n    if payload == \"ok\":\n        "
                              "return \"ok\"\n    ") +
                      c.body + "\n",
                  "f.ns");
    ASSERT_TRUE(rt.ok()) << rt.error().message();
    auto resp = (*rt)->Exec(Request());
    ASSERT_FALSE(resp.ok());
    EXPECT_NE(resp.error().message().find(c.error), std::string::npos) << resp.error().message();
    ExpectUsable(**rt);
  }
  // Nesting well inside the bound crosses unchanged.
  auto rt = New(
      "def handler(**kw):\n    x = [1]\n    for i in range(100):\n        x = [x]\n    return x\n",
      "f.ns");
  ASSERT_TRUE(rt.ok());
  auto resp = (*rt)->Exec(Request());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  auto json = api::ToJson((*resp)->Value);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, Repeat("[", 101) + "1" + Repeat("]", 101));
}

TEST(BadInput, HostPayloadsNestedTooDeeplyAreRefused) {
  // Hosts can build values deeper than any JSON text decodes to.
  api::Any deep = api::Any::Int(1);
  for (int i = 0; i < 5000; ++i) {
    api::Map m;
    m.Set("a", deep);
    deep = api::Any::FromMap(m);
  }
  auto rt =
      New("def handler(payload, **kw):\n    return \"ok\" if payload == \"ok\" else 1\n", "f.ns");
  ASSERT_TRUE(rt.ok());
  auto resp = (*rt)->Exec(Request(deep));
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("nested too deeply"), std::string::npos)
      << resp.error().message();
  ExpectUsable(**rt);
}

TEST(BadInput, FailingDependencyGettersEndTheExecutionWithTheirError) {
  auto rt = New(R"(
def handler(payload, **kw):
    if payload == "ok":
        return "ok"
    v, ts = get_feature("a.ns", "e")
    return v
)",
                "f.ns");
  ASSERT_TRUE(rt.ok());
  ExecRequest req = Request();
  req.DependencyGetter = [](std::string_view fqn, std::string_view,
                            const base::Time&) -> base::Result<api::Value> {
    return base::Error("store unavailable for " + std::string(fqn));
  };
  auto resp = (*rt)->Exec(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("store unavailable for a.ns"), std::string::npos)
      << resp.error().message();
  ExpectUsable(**rt);
}

// Inputs the fuzz targets found, each once a crash or undefined behaviour.
TEST(FuzzFindings, RunCleanly) {
  struct Case {
    const char* body;
    const char* value;  // the str of the handler's result, or
    const char* error;  // the error it fails with
  } cases[] = {
      // A zero with a large exponent took RapidJSON through clz(0).
      {"return geo.parseGeoJSON('{\"type\": \"Point\", \"coordinates\": [0e-40, -0e100]}')",
       "Point(0.0, -0.0)", nullptr},
      {"return geo.parseGeoJSON('{\"type\": \"MultiPolygon\", \"coordinates\": "
       "[[0e-40, [1,0],[11e-,[3,2]]]]}')",
       nullptr, "invalid JSON at line 1, column 61 (offset 60)"},
      // Numbers read from their text keep their values, as json.decode gives them.
      {"return geo.parseGeoJSON('{\"type\": \"Feature\", \"geometry\": null, \"properties\": "
       "{\"a\": [-0e-50, 1e-400, 1.5e-320, 18446744073709551615, 18446744073709551616, "
       "0.1e1]}}')[\"properties\"]",
       "{\"a\": [-0.0, 0.0, 1.5e-320, 18446744073709551615, 18446744073709551616, 1.0]}", nullptr},
      {"return geo.parseGeoJSON('{\"type\": \"Point\", \"coordinates\": [1, 2e308]}')", nullptr,
       "geo.parseGeoJSON: coordinates: coordinate out of range"},
      // A list holding itself went through the conversion without end.
      {"x = [1]\n    x.append(x)\n    return x", nullptr, "value nested too deeply to convert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto rt = New(std::string("def handler(**kw):\n    ") + c.body + "\n", "f.ns");
    ASSERT_TRUE(rt.ok()) << rt.error().message();
    auto resp = (*rt)->Exec(Request());
    if (c.error != nullptr) {
      ASSERT_FALSE(resp.ok());
      EXPECT_NE(resp.error().message().find(c.error), std::string::npos) << resp.error().message();
      continue;
    }
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ((*resp)->Value.string_value(), c.value);
  }
}

}  // namespace
}  // namespace fenra::runtime
