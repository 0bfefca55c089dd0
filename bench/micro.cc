// Micro-benchmarks of the interpreter's fixed costs: compiling, starting an
// execution (thread + initialisation), and calling into a program; and of a
// request's road through the runtime: decoding its payload, and one Exec.
#include <benchmark/benchmark.h>

#include "api/api.h"
#include "runtime/internal/internal.h"
#include "runtime/runtime.h"
#include "starlark/starlark.h"

namespace sl = fenra::starlark;

namespace {

constexpr const char* kFeatureLike = R"(
WEIGHTS = {"click": 1.0, "view": 0.1, "buy": 5.0}

def score(events):
    total = 0.0
    for e in events:
        total += WEIGHTS.get(e["kind"], 0.0) * e.get("count", 1)
    return total

def handler(**req):
    p = req["payload"]
    events = [e for e in p["events"] if e["kind"] != "noise"]
    return {"score": score(events), "n": len(events), "user": p["user"].lower()}
)";

std::shared_ptr<const sl::Program> Compile(const char* src) {
  auto p = sl::Program::Compile("bench.star", src, nullptr, {});
  if (!p.ok()) std::abort();
  return p.value();
}

void BM_Compile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Compile(kFeatureLike));
}
BENCHMARK(BM_Compile);

// One execution's fixed cost: a fresh thread and the program's top level.
void BM_ThreadAndInit(benchmark::State& state) {
  auto prog = Compile(kFeatureLike);
  for (auto _ : state) {
    sl::Thread t("bench");
    auto init = prog->Init(t, {});
    benchmark::DoNotOptimize(init.globals);
  }
}
BENCHMARK(BM_ThreadAndInit);

// A whole request: thread, top level, a payload built in the heap, the handler.
void BM_HandlerCall(benchmark::State& state) {
  auto prog = Compile(kFeatureLike);
  const sl::String* payload_key = sl::String::Intern("payload");
  for (auto _ : state) {
    sl::Thread t("bench");
    auto init = prog->Init(t, {});
    init.globals->Freeze();
    auto* events = t.heap().New<sl::List>(t.heap());
    const char* kinds[] = {"click", "view", "buy", "noise"};
    for (int i = 0; i < 8; ++i) {
      auto* e = t.heap().New<sl::Dict>();
      (void)e->Set(t, sl::MakeString(t, "kind"), sl::MakeString(t, kinds[i % 4]));
      (void)e->Set(t, sl::MakeString(t, "count"), sl::Value::Int(i));
      (void)events->Append(t, e);
    }
    auto* p = t.heap().New<sl::Dict>();
    (void)p->Set(t, sl::MakeString(t, "events"), events);
    (void)p->Set(t, sl::MakeString(t, "user"), sl::MakeString(t, "Alice"));
    sl::Kwarg kw[] = {{payload_key, p}};
    auto r = sl::Call(t, *init.globals->Get("handler"), {}, kw);
    if (!r.ok()) std::abort();
    benchmark::DoNotOptimize(r.value());
  }
}
BENCHMARK(BM_HandlerCall);

// A Starlark-to-Starlark call in a loop.
void BM_FunctionCalls(benchmark::State& state) {
  auto prog = Compile("def add(a, b):\n  return a + b\ndef run(n):\n  s = 0\n  for i in range(n):\n    s = add(s, i)\n  return s\n");
  sl::Thread t("bench");
  auto init = prog->Init(t, {});
  sl::Value run = *init.globals->Get("run");
  sl::Value n[] = {sl::Value::Int(1000)};
  for (auto _ : state) {
    auto r = sl::Call(t, run, n);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_FunctionCalls);

// Payloads: 1,000 floats, and a typical order (records with repeated keys).
std::string FloatsPayload() {
  std::string s = "{\"values\": [";
  for (int i = 0; i < 1000; ++i) s += (i ? ", " : "") + std::to_string(i * 1.37 + 0.25);
  return s + "]}";
}

std::string OrderPayload() {
  std::string s = "{\"country\": \"de\", \"items\": [";
  for (int i = 0; i < 8; ++i) {
    s += std::string(i ? ", " : "") + "{\"name\": \" Item " + std::to_string(i) +
         " \", \"category\": \"books\", \"qty\": " + std::to_string(i + 1) +
         ", \"price\": " + std::to_string(i * 2.5 + 0.75) + "}";
  }
  return s + "]}";
}

// JSON text -> host values -> script values, as a payload held as host values travels.
void BM_PayloadViaHostValues(benchmark::State& state, std::string text) {
  fenra::runtime::Init();
  sl::Thread t("bench");
  for (auto _ : state) {
    auto any = fenra::api::FromJson(text);
    auto v = fenra::runtime::internal::recursiveToValue(t, *any);
    benchmark::DoNotOptimize(v.ok());
    t.Reset("bench", sl::Heap::kDefaultBudget);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK_CAPTURE(BM_PayloadViaHostValues, floats, FloatsPayload());
BENCHMARK_CAPTURE(BM_PayloadViaHostValues, order, OrderPayload());

// JSON text straight into script values.
void BM_PayloadDirect(benchmark::State& state, std::string text) {
  fenra::runtime::Init();
  sl::Thread t("bench");
  for (auto _ : state) {
    auto v = fenra::runtime::internal::jsonToValue(t, text);
    benchmark::DoNotOptimize(v.ok());
    t.Reset("bench", sl::Heap::kDefaultBudget);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK_CAPTURE(BM_PayloadDirect, floats, FloatsPayload());
BENCHMARK_CAPTURE(BM_PayloadDirect, order, OrderPayload());

// One Exec of the smallest program: the fixed cost of a request, with the
// program's globals shared (a def only) or run per execution (a dict at top).
void BM_ExecFixedCost(benchmark::State& state, const char* top) {
  std::string program = std::string(top) + "def handler(payload, **kw):\n    return payload[\"value\"]\n";
  auto rt = fenra::runtime::New(program, "trivial.shop");
  if (!rt.ok()) std::abort();
  auto text = std::make_shared<const std::string>("{\"value\": 42}");
  for (auto _ : state) {
    fenra::runtime::ExecRequest req;
    req.PayloadJSON = text;
    req.EntityID = "u1";
    auto resp = (*rt)->Exec(std::move(req));
    if (!resp.ok()) std::abort();
    benchmark::DoNotOptimize(resp->get());
  }
}
BENCHMARK_CAPTURE(BM_ExecFixedCost, shared_globals, "");
BENCHMARK_CAPTURE(BM_ExecFixedCost, top_level_per_execution, "W = {\"a\": 1}\n");

}  // namespace

BENCHMARK_MAIN();
