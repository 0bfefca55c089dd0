// The runtime's inner steps, shared by its files and reachable by tests.
#ifndef FENRA_RUNTIME_INTERNAL_INTERNAL_H_
#define FENRA_RUNTIME_INTERNAL_INTERNAL_H_

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "starlark/starlark.h"

namespace fenra::runtime::internal {

// Thread-local keys of an execution.
inline constexpr std::string_view kNowKey = "now";
inline constexpr std::string_view kInstructionsKey = "engine.instructions";
inline constexpr std::string_view kGetterKey = "dependency_getter";
inline constexpr std::string_view kDiscoverKey = "discover_dependencies";

// The FQNs read during dependency discovery.
using DiscoveredDependencies = std::set<std::string, std::less<>>;

// The compiled program of one feature: the only Runtime implementation.
// Interpreter threads kept between the executions of one runtime, so that an
// execution reuses a thread's heap chunk and stacks instead of mapping new
// memory. A thread is reset before it is handed out again.
class ThreadPool {
 public:
  // A reset thread: an idle one, or a new one when none is idle.
  std::unique_ptr<starlark::Thread> Take(const std::string& name, size_t heap_budget);
  // Keeps t for a later execution, or drops it when enough are idle.
  void Give(std::unique_ptr<starlark::Thread> t);

 private:
  // One per executing OS thread is enough; more would only hold memory.
  static constexpr size_t kMaxIdle = 16;
  std::mutex mu_;
  std::vector<std::unique_ptr<starlark::Thread>> idle_;
};

// Returns an execution's thread to its pool when the outcome is destroyed.
struct ThreadReturn {
  std::shared_ptr<ThreadPool> pool;
  void operator()(starlark::Thread* t) const;
};
using PooledThread = std::unique_ptr<starlark::Thread, ThreadReturn>;

class runtime final : public Runtime, public std::enable_shared_from_this<runtime> {
 public:
  base::Result<std::vector<std::string>> DiscoverDependencies() const override;
  base::Result<std::shared_ptr<ExecResponse>> Exec(ExecRequest req) const override;
  // Exec bounded by ctx's deadline and cancellation.
  base::Result<std::shared_ptr<ExecResponse>> ExecIn(const api::Context* ctx,
                                                     ExecRequest req) const;
  base::Result<std::shared_ptr<ExecResponse>> ExecWithEngine(const api::Context* ctx,
                                                             ExecRequest req,
                                                             api::Engine* engine) const override;

  std::shared_ptr<const starlark::Program> program;
  starlark::Predeclared builtins;  // the feature builtins, in table order
  std::string fqn;
  std::string handler;
  ExecLimits limits;
  starlark::Heap builtins_heap;  // holds the builtins bound to this runtime
  std::shared_ptr<ThreadPool> threads = std::make_shared<ThreadPool>();
};

// What the shared execution step gives back: the handler's result, the
// thread (also on failure, once it exists) and the error.
struct ExecOutcome {
  // Destroyed last: the globals and the result live in the thread's heap.
  PooledThread thread;
  std::unique_ptr<starlark::Globals> globals;  // keeps the globals' table alive
  starlark::Value result;
  base::Error error;  // empty on success
};

// The execution step shared by Exec and DiscoverDependencies.
// `ctx`, when given, bounds the run with its deadline and cancellation.
ExecOutcome exec(const runtime& rt, const ExecRequest& req, bool discover,
                 const api::Context* ctx = nullptr);

// The handler's four keyword arguments: payload, headers, entity_id, timestamp.
base::Result<std::vector<starlark::Kwarg>> requestToKwargs(starlark::Thread& t,
                                                           const ExecRequest& req);

// What parseHandlerResults makes of the handler's result.
struct HandlerResult {
  api::Any value;
  base::Time timestamp;
  std::string entity_id;
};
base::Result<HandlerResult> parseHandlerResults(starlark::Value v, starlark::Thread& t);

// The execution's current time: the thread-local "now", else the wall clock.
base::Time nowf(starlark::Thread& t);

// Conversions -----------------------------------------------------------------

// Script value -> host value. Ints stay ints (one beyond 64 bits is an error
// that names `field` and the position inside it); lists, and list-like values
// when a thread is given to read them, convert element by element and
// normalise; times stay times; everything else becomes its str.
base::Result<api::Any> starToGo(starlark::Value v, starlark::Thread* t = nullptr,
                                std::string_view field = {});
// Payload conversion: maps to dicts, untyped lists to lists, messages through
// protoToMap, the rest through the generic conversion.
base::Result<starlark::Value> recursiveToValue(starlark::Thread& t, const api::Any& v);
// A message value as a dict of its fields and "descriptor".
base::Result<starlark::Value> protoToMap(starlark::Thread& t, starlark::Value msg);
// Headers as a dict of lists of strings; absent headers give an empty dict.
starlark::Value headersToStarDict(starlark::Thread& t, const HeaderMap* headers);
// The generic host-to-script conversion: scalars as script scalars, lists and
// maps as list-like and dict-like values over the host ones, a time as an
// object over the host time, a message as a message value.
base::Result<starlark::Value> ToStarlark(starlark::Thread& t, const api::Any& v);
// A message value over a host message.
starlark::Value NewMessageValue(starlark::Thread& t,
                                std::shared_ptr<const google::protobuf::Message> m);
// The host message behind a message value, or null.
const std::shared_ptr<const google::protobuf::Message>* AsMessage(starlark::Value v);

// Builtins --------------------------------------------------------------------

// Fills rt.builtins with f, get_feature, set_feature, update_feature,
// append_feature and incr_feature.
void InstallFeatureBuiltins(runtime& rt);
// The `now` builtin that serves time.now: the execution's current time.
starlark::Value NowBuiltin();

}  // namespace fenra::runtime::internal

#endif  // FENRA_RUNTIME_INTERNAL_INTERNAL_H_
