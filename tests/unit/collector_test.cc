// The collector: a long execution keeps only what it reaches, values that
// native code holds during a callback are never reclaimed, and a value the
// collector cannot trace makes it keep everything.
#include <gtest/gtest.h>

#include "starlark/starlark.h"

namespace fenra::starlark {
namespace {

// A host type that holds a value and does not say so (no Trace): the
// collector must give up rather than reclaim what only it reaches.
class Box final : public Object {
 public:
  explicit Box(Value v) : Object(ObjKind::Other), value(v) {}
  std::string_view TypeName() const override { return "box"; }
  Value value;
};

Result<Value> BoxFn(Thread& t, const Builtin&, Args args) {
  return Value(t.heap().New<Box>(args.positional[0]));
}

Result<Value> UnboxFn(Thread&, const Builtin&, Args args) {
  return static_cast<Box*>(args.positional[0].object())->value;
}

struct Outcome {
  std::string error;
  std::optional<Value> result;
  uint64_t collections = 0;
  size_t used = 0;
};

// Runs src (which sets `result`) on t with the collector on.
Outcome RunScript(Thread& t, std::string_view src, bool always, size_t first = size_t{1} << 20) {
  static const Predeclared predeclared = {
      {"box", Value(NewBuiltin(ImmortalHeap(), "box", BoxFn))},
      {"unbox", Value(NewBuiltin(ImmortalHeap(), "unbox", UnboxFn))},
  };
  auto p = Program::Compile("gc.star", src, [](std::string_view n) {
    return n == "box" || n == "unbox";
  });
  EXPECT_TRUE(p.ok()) << p.error().message();
  Outcome run;
  if (!p.ok()) return run;
  t.EnableCollection(first, always);
  auto init = (*p)->Init(t, predeclared);
  run.error = init.error.message();
  if (init.globals) run.result = init.globals->Get("result");
  run.collections = t.heap().collections();
  run.used = t.heap().used();
  return run;
}

// Rows made and dropped by the hundred thousand, one in a thousand kept:
// far more than the budget in all, little at any one time.
constexpr std::string_view kChurn = R"(
def work(n):
    keep = {}
    for i in range(n):
        row = {"id": "row-%d" % i, "vals": [i, i + 1, i * 2], "t": (i, str(i)), "big": i * 10000000000000000000000}
        if i % 1000 == 0:
            keep[row["id"]] = row
    total = 0
    for k, v in keep.items():
        total += v["vals"][2] + len(v["t"][1]) + len(k) + v["big"] // 10000000000000000000000
    return total
result = work(N)
)";

int64_t ChurnResult(int n) {
  int64_t total = 0;
  for (int i = 0; i < n; i += 1000) {
    std::string s = std::to_string(i);
    total += 2 * i + static_cast<int64_t>(s.size()) + 4 + static_cast<int64_t>(s.size()) + i;
  }
  return total;
}

TEST(Collector, LongLoopsKeepOnlyWhatTheyReach) {
  struct Case {
    int n;
    bool always;
  } cases[] = {{200000, false}, {5000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::string src(kChurn);
    src.replace(src.find("N)"), 1, std::to_string(c.n));
    // 16 MiB: a few percent of what the loop makes in all.
    Thread t("gc", size_t{16} << 20);
    Outcome run = RunScript(t, src, c.always);
    ASSERT_EQ(run.error, "");
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(run.result->int_value(), ChurnResult(c.n));
    EXPECT_GT(run.collections, c.always ? 1000u : 3u);
    EXPECT_LT(run.used, size_t{16} << 20);
  }

  // Without the collector the same loop runs out of its budget.
  std::string src(kChurn);
  src.replace(src.find("N)"), 1, "200000");
  Thread t("no gc", size_t{16} << 20);
  auto p = Program::Compile("gc.star", src, nullptr);
  ASSERT_TRUE(p.ok());
  auto init = (*p)->Init(t, {});
  EXPECT_NE(init.error.message().find("memory budget"), std::string::npos) << init.error.message();
}

// sorted() keeps the keys it computed in C++ while the key function runs
// loops of its own: no collection may run inside that callback.
TEST(Collector, ValuesNativeCodeHoldsDuringACallbackSurvive) {
  Thread t;
  Outcome run = RunScript(t, R"(
def key(x):
    junk = []
    for i in range(20):
        junk.append(["g" * 40, (i, x)])
    return "k%d" % (20000 - x)

def work():
    out = []
    for rep in range(3):
        out = sorted(list(range(300)), key = key)
    return out

result = work()
)",
                      /*always=*/true);
  ASSERT_EQ(run.error, "");
  ASSERT_TRUE(run.result.has_value());
  const List* l = run.result->as<List>();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->items().size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(l->items()[i].int_value(), 299 - i);
  EXPECT_GT(run.collections, 0u);
}

TEST(Collector, GivesUpWhenAReachableValueCannotBeTraced) {
  Thread t;
  Outcome run = RunScript(t, R"(
def work():
    b = box(["kept-%d" % i for i in range(50)])
    for i in range(2000):
        junk = ["junk-%d" % i, [i] * 10]
    return unbox(b)

result = ",".join(work())
)",
                      /*always=*/true);
  ASSERT_EQ(run.error, "");
  ASSERT_TRUE(run.result.has_value() && run.result->is_string());
  std::string want;
  for (int i = 0; i < 50; ++i) want += (i ? ",kept-" : "kept-") + std::to_string(i);
  EXPECT_EQ(StrView(*run.result), want);
  EXPECT_GT(run.collections, 0u);
}

// Closures, cells, defaults, globals and iterators over dicts, sets and
// strings all stay intact across collections at every loop iteration.
constexpr std::string_view kRoots = R"(
TABLE = {"a": [1, 2], "b": "bee"}

def make(n, suffix = "-" + "x" * 3):
    count = [0]
    def inc(k):
        count[0] += k
        return str(count[0]) + suffix
    return inc

def work():
    fns = [make(i) for i in range(5)]
    out = []
    d = {"k%d" % i: [i] for i in range(20)}
    for k in d:
        for ch in "ab".elems():
            out.append(fns[len(out) % 5](len(k)) + ch + str(TABLE[ch]))
    s = set([("s", i) for i in range(30)])
    for e in s:
        out.append(e[0] + str(e[1]))
    return out

result = "|".join(work())
)";

TEST(Collector, EveryKindOfRootSurvives) {
  Thread t;
  Outcome run = RunScript(t, kRoots, /*always=*/true);
  ASSERT_EQ(run.error, "");
  ASSERT_TRUE(run.result.has_value() && run.result->is_string());
  // The same program without the collector gives the reference answer.
  Thread plain;
  auto p = Program::Compile("gc.star", kRoots, nullptr);
  ASSERT_TRUE(p.ok());
  auto init = (*p)->Init(plain, {});
  ASSERT_TRUE(init.error.empty()) << init.error.message();
  EXPECT_EQ(StrView(*run.result), StrView(*init.globals->Get("result")));
  EXPECT_GT(run.collections, 50u);
}

// A small dict's first storage lies in the heap's arena and needs no
// destructor; once the dict grows, its storage is malloc'd and its destructor
// must run. A dict made before recording began that grows while the collector
// runs, and dicts made and grown while recording, keep their entries, and
// (under the leak checker) nothing they malloc'd outlives the heap.
constexpr std::string_view kGrowing = R"(
def work():
    early = {"k%d" % i: [i] for i in range(4)}
    for i in range(20000):
        row = {"a": i, "b": [i]}
        if i % 100 == 0:
            early["x%d" % i] = row["b"]
            more = {str(j): j for j in range(i % 700)}
            early["m%d" % i] = [len(more)]
    total = 0
    for k, v in early.items():
        total += v[0] + len(k)
    return "%d/%d" % (len(early), total)

result = work()
)";

// Runs src (which sets `result` to a string) with the collector on, once
// per (always, first) case on a thread of the given budget, and expects what
// the program gives without the collector, after at least one collection.
void ExpectSameWithCollector(std::string_view src, size_t budget,
                             std::initializer_list<std::pair<bool, size_t>> cases) {
  Thread plain;
  auto p = Program::Compile("gc.star", src, nullptr);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto init = (*p)->Init(plain, {});
  ASSERT_TRUE(init.error.empty()) << init.error.message();
  std::string want(StrView(*init.globals->Get("result")));
  for (auto [always, first] : cases) {
    SCOPED_TRACE(testing::Message() << "always " << always << ", first " << first);
    Thread t("gc", budget);
    Outcome run = RunScript(t, src, always, first);
    ASSERT_EQ(run.error, "");
    ASSERT_TRUE(run.result.has_value() && run.result->is_string());
    EXPECT_EQ(StrView(*run.result), want);
    EXPECT_GT(run.collections, 0u);
  }
}

TEST(Collector, DictsGrowingOutOfTheArenaKeepTheirEntries) {
  // Recording from 64 KiB, and recording throughout with a collection at
  // every safe point.
  ExpectSameWithCollector(kGrowing, Heap::kDefaultBudget, {{false, 64 * 1024}, {true, 0}});
}

// A list's elements live in its heap: small blocks in the arena, reused
// through the free lists once the heap records, big ones allocations of
// their own. Lists made before recording that keep growing, lists made,
// grown, cut and dropped while recording, and lists of many elements keep
// their elements; the storage of dropped lists comes back (the churn is many
// times the budget); under the leak checker no big block outlives the heap.
constexpr std::string_view kListsGrowing = R"(
def work():
    early = [0, 1]
    keep = []
    total = 0
    for i in range(12000):
        row = [i] * (i % 600)
        row.append(i)
        window = row[1:] + [i, i]
        if i % 50 == 0:
            early.append(len(window))
            early.extend(range(i % 7))
        if i % 3000 == 0:
            keep.append(list(range(i)))
        total += window[-1] + len(row)
        if len(row) > 4:
            row.pop()
            total += row.pop(0)
    for k in keep:
        total += len(k) + (k[-1] if k else 0)
    for e in early:
        total += e
    return "%d/%d" % (len(early), total)

result = work()
)";

TEST(Collector, ListsKeepTheirElementsAndGiveTheirStorageBack) {
  // The rows alone come to about 120 MB over the run, against a budget of 16 MiB.
  ExpectSameWithCollector(kListsGrowing, size_t{16} << 20,
                          {{false, 64 * 1024}, {false, 1 << 20}, {true, 0}});
}

}  // namespace
}  // namespace fenra::starlark
