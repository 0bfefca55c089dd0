// Micro-benchmarks of the interpreter's fixed costs: compiling, starting an
// execution (thread + initialisation), and calling into a program.
#include <benchmark/benchmark.h>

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
    auto* events = t.heap().New<sl::List>();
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

}  // namespace

BENCHMARK_MAIN();
