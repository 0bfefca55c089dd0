// The C interface driven from several threads at once: one compiled runtime
// executed by every thread on requests built through the bridge, with feature
// reads answered by a host callable, and record, list and header-map handles
// made, read and released concurrently. Run under ThreadSanitizer, it shows
// the registry and the shared runtime free of data races.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fake_python.h"
#include "fenra.h"

namespace {

namespace fp = fenra::fake_python;

// A returned text, freed.
std::string Take(char* s) {
  std::string out = s != nullptr ? s : "";
  std::free(s);
  return out;
}

constexpr const char* kProgram = R"(
def handler(payload, entity_id, headers, **kw):
    base, _ = get_feature("base.ns", entity_id)
    total = base
    for v in payload["xs"]:
        total += int(v)
    set_feature("sum.ns", entity_id, total)
    append_feature("seen.ns", entity_id, headers["X-Run"][0])
    return total
)";

TEST(CapiThreads, HandleTrafficAndExecutionsFromManyThreads) {
  GoPyInit();
  const int64_t start = NumHandles();
  const int64_t rt = fenra_New(kProgram, "sum.ns");
  ASSERT_GT(rt, 0) << fp::TakeError();
  IncRef(rt);

  // Every read answers 10 for the entity, through the PyVal it is given.
  void* host = fp::NewCallable([](const fp::Call& c) {
    if (c.fqn != "base.ns") return fp::Answer{"unexpected feature " + c.fqn, false};
    IncRef(c.pyval);
    fenra_PyVal_Value_Set(c.pyval, "10");
    fenra_PyVal_Fresh_Set(c.pyval, 1);
    DecRef(c.pyval);
    return fp::Answer{};
  });

  constexpr int kThreads = 8, kRuns = 150;
  std::atomic<int> failures{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto fail = [&](std::string what) {
        ++failures;
        if (errors[i].empty()) errors[i] = what + ": " + fp::TakeError();
      };
      for (int j = 0; j < kRuns; ++j) {
        std::string entity = "e" + std::to_string(i);
        std::string payload = "{\"xs\": [" + std::to_string(i) + ", " + std::to_string(j) + "]}";
        int64_t req = fenra_PyExecReq(payload.c_str(), host);
        if (req < 0) {
          fail("request");
          continue;
        }
        IncRef(req);
        fenra_ExecRequest_EntityID_Set(req, entity.c_str());
        int64_t ts = fenra_PyTime("2021-03-04T05:06:07Z", "");
        IncRef(ts);
        fenra_ExecRequest_Timestamp_Set(req, ts);
        int64_t values = Slice_string_CTor();
        IncRef(values);
        Slice_string_append(values, std::to_string(j).c_str());
        int64_t headers = Map_string_Slice_string_CTor();
        IncRef(headers);
        Map_string_Slice_string_set(headers, "X-Run", values);
        fenra_ExecRequest_Headers_Set(req, headers);

        int64_t resp = fenra_Runtime_Exec(rt, req);
        if (resp < 0) {
          fail("exec");
        } else {
          IncRef(resp);
          std::string value = Take(fenra_JsonAny(resp, "Value"));
          if (value != std::to_string(10 + i + j)) fail("value " + value);
          int64_t list = fenra_ExecResponse_Instructions_Get(resp);
          IncRef(list);
          if (Slice_fenra_Instruction_len(list) != 2) fail("instructions");
          int64_t second = Slice_fenra_Instruction_elem(list, 1);
          IncRef(second);
          if (Take(fenra_Instruction_EntityID_Get(second)) != entity) fail("entity");
          if (Take(fenra_JsonAny(second, "Value")) != "\"" + std::to_string(j) + "\"") {
            fail("appended value");
          }
          // Bad handles on the way: each is refused with an error and changes nothing.
          if (Slice_fenra_Instruction_elem(list, 2) != -1 || fp::TakeError().empty()) {
            fail("index out of range");
          }
          if (fenra_Runtime_Exec(resp, req) != -1 || fp::TakeError().empty()) fail("wrong kind");
          DecRef(second);
          DecRef(list);
          DecRef(resp);
        }
        DecRef(headers);
        DecRef(values);
        DecRef(ts);
        DecRef(req);
        DecRef(req);  // below zero: already gone, changes nothing
        if (NumHandles() < 1) fail("count");
      }
    });
  }
  // One more thread only reads the registry while the others write it.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      if (NumHandles() < 1) ++failures;
      std::free(fenra_PyTimeRFC3339(rt));  // a runtime is no time: refused
      fp::TakeError();
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();

  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(failures.load(), 0);
  DecRef(rt);
  EXPECT_EQ(NumHandles(), start);
  fp::Release(host);
  EXPECT_EQ(fp::LiveObjects(), 0);
}

}  // namespace
