// Compiles an arbitrary program with New and executes it on an arbitrary
// JSON payload, under execution limits so that no input loops forever or
// exhausts memory. Input: PROGRAM, a line "#payload", then the payload JSON.
// Feature reads are answered by an in-memory engine; dependency discovery
// runs as well.
#include <chrono>

#include "api/api.h"
#include "fuzz/fuzz.h"
#include "runtime/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenra;
  auto [program, payload] = fuzz::Split(fuzz::Text(data, size), "\n#payload\n");
  runtime::ExecLimits limits;
  limits.MaxSteps = 100000;
  limits.MaxMemory = size_t{64} << 20;
  limits.Timeout = std::chrono::seconds(2);
  auto rt = runtime::New(program, "f.ns", limits);
  if (!rt.ok()) {
    fuzz::Report("new", rt.error().message());
    return 0;
  }

  runtime::ExecRequest req;
  if (auto p = api::FromJson(payload); p.ok()) req.Payload = *std::move(p);
  req.EntityID = "e1";
  req.Headers = std::make_shared<runtime::HeaderMap>();
  (*req.Headers)["X-Kind"] = api::Slice<std::string>::Of({"a", "b"});
  if (auto t = base::ParseTime(base::kRFC3339, "2024-02-29T12:00:00Z"); t.ok()) {
    req.Timestamp = *t;
  }
  runtime::MemoryEngine engine;
  engine.Put("a.ns", "", api::Value{api::Any::Float(1.5), req.Timestamp, true});
  engine.Put("b.ns", "e1", api::Value{api::Any::String("x"), req.Timestamp, true});

  auto resp = (*rt)->ExecWithEngine(nullptr, req, &engine);
  if (resp.ok()) {
    std::string out;
    (void)runtime::AppendJson(out, **resp);
    fuzz::Report("exec", out);
  } else {
    fuzz::Report("exec error", resp.error().message());
  }
  (void)(*rt)->DiscoverDependencies();
  return 0;
}
