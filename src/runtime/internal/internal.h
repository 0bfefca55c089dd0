// The runtime's inner steps, shared by its files and reachable by tests.
#ifndef FENRA_RUNTIME_INTERNAL_INTERNAL_H_
#define FENRA_RUNTIME_INTERNAL_INTERNAL_H_

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "starlark/starlark.h"

namespace fenra::runtime::internal {

// The FQNs read during dependency discovery.
using DiscoveredDependencies = std::set<std::string, std::less<>>;

// The state of one execution that the feature builtins and `now` reach
// through the interpreter thread: the thread-local values of an execution,
// typed, so that a builtin reading the wrong kind of value does not compile.
struct ExecContext final : starlark::Thread::HostContext {
  ExecContext() { tag = &kTag; }
  ExecContext(const ExecContext&) = delete;
  ExecContext& operator=(const ExecContext&) = delete;

  // The context the thread carries, or null (a thread outside an execution,
  // such as a plain script run).
  static ExecContext* Of(const starlark::Thread& t) {
    starlark::Thread::HostContext* c = t.host_context;
    return c != nullptr && c->tag == &kTag ? static_cast<ExecContext*>(c) : nullptr;
  }

  // "now": the request's time, the execution's current time.
  base::Time now;
  // "engine.instructions": what the state builtins emit, in call order.
  InstructionsBag instructions;
  // "dependency_getter": answers get_feature in a normal execution (may be
  // empty, or null in discovery).
  const DependencyGetter* dependency_getter = nullptr;
  // When set, reads go straight to this engine instead of the getter.
  api::Engine* engine = nullptr;
  // When set, reads go to this reader instead of the engine or the getter.
  FeatureReader* reader = nullptr;
  // When set, the state builtins hand their instructions here instead.
  InstructionSink* sink = nullptr;
  const api::Context* engine_ctx = nullptr;
  // "discover_dependencies": set only in discovery mode; collects the FQNs read.
  std::optional<DiscoveredDependencies> discover_dependencies;

 private:
  static inline const char kTag = 0;
};

// Interpreter threads kept between executions, so that an execution reuses a
// thread's heap chunk and stacks instead of mapping new memory. Each OS thread
// keeps its own few (executions nest when a read runs another program): no
// lock, no shared counter, and a thread's memory stays in its core's caches.
// A kept thread is reset, so it holds no request data and serves any runtime.
std::unique_ptr<starlark::Thread> TakeThread(const std::string& name, size_t heap_budget);
void GiveThread(std::unique_ptr<starlark::Thread> t);

// Gives an execution's thread back when the outcome is destroyed.
struct ThreadReturn {
  void operator()(starlark::Thread* t) const;
};
using PooledThread = std::unique_ptr<starlark::Thread, ThreadReturn>;

// The compiled program of one feature: the only Runtime implementation.
class runtime final : public Runtime, public std::enable_shared_from_this<runtime> {
 public:
  base::Result<std::vector<std::string>> DiscoverDependencies() const override;
  const std::vector<std::string>* PayloadKeysRead() const override {
    return payload_keys ? &*payload_keys : nullptr;
  }
  base::Result<std::shared_ptr<ExecResponse>> Exec(ExecRequest req) const override;
  // Exec bounded by ctx's deadline and cancellation. The request is the
  // caller's, read in place (its logger too).
  base::Result<std::shared_ptr<ExecResponse>> ExecIn(const api::Context* ctx,
                                                     const ExecRequest& req,
                                                     api::Engine* engine = nullptr) const;
  base::Result<std::shared_ptr<ExecResponse>> ExecWithEngine(const api::Context* ctx,
                                                             ExecRequest req,
                                                             api::Engine* engine) const override;

  std::shared_ptr<const starlark::Program> program;
  starlark::Predeclared builtins;  // the feature builtins, in table order
  std::string fqn;
  std::string handler;
  ExecLimits limits;
  starlark::Heap builtins_heap;  // holds the builtins bound to this runtime

  // When the program's top level only binds functions and constants, it runs
  // once, in New, and every execution calls the handler of these frozen
  // globals instead of running the top level again. Nothing an execution does
  // writes to them: frozen values are immutable and their memory belongs to
  // `shared_thread`'s heap, which lives as long as the runtime. Unset (null
  // handler) when the top level must run per execution.
  std::unique_ptr<starlark::Thread> shared_thread;
  std::unique_ptr<starlark::Globals> shared_globals;
  starlark::Value shared_handler;
  bool reuses_globals() const { return shared_globals != nullptr; }
  // What PayloadKeysRead answers, found from the shared handler's code.
  std::optional<std::vector<std::string>> payload_keys;
};

// Runs the top level of rt's program once and keeps its frozen globals for
// every execution. Call only when the program's top level only binds
// functions and constants; leaves rt unchanged when the run fails.
void ShareGlobals(runtime& rt);

// What the shared execution step gives back: the handler's result, the
// thread (also on failure, once it exists) and the error.
struct ExecOutcome {
  // Destroyed last: the globals and the result live in the thread's heap.
  PooledThread thread;
  // What the builtins reach through the thread, once it has one. Held in
  // place: the thread points to it, so an outcome is filled where it stays.
  ExecContext context;
  std::unique_ptr<starlark::Globals> globals;  // this execution's own globals, if it ran them
  starlark::Value result;
  base::Error error;  // empty on success
};

// The execution step shared by Exec and DiscoverDependencies.
// `ctx`, when given, bounds the run with its deadline and cancellation.
// `engine`, when given, answers the program's reads instead of the
// request's getter.
void exec(ExecOutcome& out, const runtime& rt, const ExecRequest& req, bool discover,
          const api::Context* ctx = nullptr, api::Engine* engine = nullptr);

// The handler's four keyword arguments: payload, headers, entity_id, timestamp.
using Kwargs = std::array<starlark::Kwarg, 4>;
base::Result<Kwargs> requestToKwargs(starlark::Thread& t, const ExecRequest& req);

// What parseHandlerResults makes of the handler's result.
struct HandlerResult {
  api::Any value;
  base::Time timestamp;
  std::string entity_id;
};
base::Result<HandlerResult> parseHandlerResults(starlark::Value v, starlark::Thread& t);

// The execution's current time: the context's "now", else the wall clock.
base::Time nowf(const starlark::Thread& t);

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
// A JSON text as script values: what api::FromJson followed by
// recursiveToValue gives, decoded straight onto t's heap. Fails with
// FromJson's message.
base::Result<starlark::Value> jsonToValue(starlark::Thread& t, std::string_view text);
// The two readers behind jsonToValue, for tests. The reference reader
// (api::ReadJson) takes every text; the fast one gives nothing for a text it
// leaves to the reference reader, and otherwise the same values.
base::Result<starlark::Value> jsonToValueReference(starlark::Thread& t, std::string_view text);
std::optional<starlark::Value> jsonToValueFast(starlark::Thread& t, std::string_view text);
// The text capacity the calling thread's fast reader keeps between payloads.
size_t jsonFastReaderKept();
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
