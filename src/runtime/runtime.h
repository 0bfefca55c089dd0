// Feature programs: compile a program for a feature (New), execute it on a
// request (Exec), against an engine (ExecWithEngine), or to find the features
// it reads (DiscoverDependencies).
#ifndef FENRA_RUNTIME_RUNTIME_H_
#define FENRA_RUNTIME_RUNTIME_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/api.h"
#include "base/base.h"
#include "base/log.h"
#include "base/time.h"
#include "starlark/starlark.h"

namespace fenra::runtime {

// What a state instruction does. Append is 2 and update is 4.
enum class InstructionOp : int64_t { Set = 1, Append = 2, Incr = 3, Update = 4 };
// "set", "append", "incr", "update"; "unknown" for any other number.
std::string String(InstructionOp op);

// One state instruction a program emitted.
struct Instruction {
  InstructionOp Operation{};
  std::string FQN;
  std::string EntityID;
  base::Time Timestamp;
  api::Any Value;
};

// The instructions of one execution, appended under the bag's lock.
struct InstructionsBag {
  void Lock() { mu.lock(); }
  bool TryLock() { return mu.try_lock(); }
  void Unlock() { mu.unlock(); }

  std::mutex mu;
  api::Slice<Instruction> Instructions;
};

// Answers a program's read of another feature: (fqn, entity id, the
// execution's current time) -> the feature's value.
using DependencyGetter =
    std::function<base::Result<api::Value>(std::string_view fqn, std::string_view entity_id,
                                           const base::Time& timestamp)>;

// Answers a program's feature reads on the execution's own thread, for a
// host that holds feature values in objects of its own: the value may be a
// script value made on `t` (api::Any::Script), which reaches the program as
// it is, or any host value, converted as an engine's answer would be. A
// value of None means the feature has no value.
class FeatureReader {
 public:
  virtual ~FeatureReader() = default;
  virtual base::Result<api::Value> Read(starlark::Thread& t, std::string_view fqn,
                                        std::string_view entity_id) = 0;
};

// Receives a program's state instructions as the state builtins emit them,
// in call order, for a host that keeps them in a form of its own instead of
// the response's list. Called on the execution's thread; `value` is the
// host value the list would hold. A failure ends the program with that error.
class InstructionSink {
 public:
  virtual ~InstructionSink() = default;
  virtual base::Status Emit(InstructionOp op, std::string_view fqn, std::string_view entity_id,
                            const base::Time& timestamp, api::Any value) = 0;
  // The same for a value that is still the script's, when the sink takes it
  // as it is (a scalar or a string, say): the outcome, or nullopt when the
  // sink wants the host value through Emit instead (which it then gets, as
  // though this had not been called). The default takes none.
  virtual std::optional<base::Status> EmitScript(InstructionOp /*op*/, std::string_view /*fqn*/,
                                                 std::string_view /*entity_id*/,
                                                 const base::Time& /*timestamp*/,
                                                 starlark::Value /*value*/) {
    return std::nullopt;
  }
};

// Request headers: several values (a list of texts) per name.
using HeaderMap = std::unordered_map<std::string, api::Slice<std::string>>;

// Optional limits of one execution; a zero field sets no limit. Exceeding one
// ends the execution with an error and leaves the runtime usable.
struct ExecLimits {
  uint64_t MaxSteps = 0;                // loop iterations and backward jumps
  size_t MaxMemory = 0;                 // bytes of script values
  std::chrono::nanoseconds Timeout{0};  // wall-clock time from the start
};

// One request. Headers are shared by reference and may be absent.
struct ExecRequest {
  std::shared_ptr<HeaderMap> Headers;
  api::Any Payload;
  // The payload as JSON text, for a caller that holds text: decoded straight
  // into the handler's script values, which are those that Payload =
  // api::FromJson(text) would give, without making the host values. Set at
  // most one of Payload and PayloadJSON. A text that is not JSON fails the
  // execution with "failed to unmarshal payload: <the reader's message>".
  std::shared_ptr<const std::string> PayloadJSON;
  std::string EntityID;
  base::Time Timestamp;
  base::Logger Logger;
  runtime::DependencyGetter DependencyGetter;  // may be empty
  // When set, answers the program's reads in place of the engine and the
  // getter; instructions still go to the engine.
  FeatureReader* Reader = nullptr;
  // When set, receives the program's instructions in place of the response
  // (whose list then has no buffer), and ExecWithEngine applies none of them.
  InstructionSink* Sink = nullptr;
  ExecLimits Limits;  // fields set here take the place of the runtime's
  // When set, makes the payload on the execution's interpreter thread, in
  // place of Payload: a host that holds the payload in objects of its own
  // converts it once, straight to a script value (api::Any::Script, made on
  // that thread). A failure ends the execution before the program runs.
  std::function<base::Result<api::Any>(starlark::Thread&)> MakePayload;
  // When set, called on the execution's thread every few hundred steps of the
  // program (loop iterations and backward jumps) while it runs.
  std::function<void()> Periodic;
};

// The result of one execution.
struct ExecResponse {
  api::Any Value;
  base::Time Timestamp;
  std::string EntityID;
  api::Slice<Instruction> Instructions;
};

// An instruction as JSON: {"Operation":1,"FQN":...,"EntityID":...,
// "Timestamp":"RFC 3339","Value":...}.
base::Status AppendJson(std::string& out, const Instruction& in);
// A list of instructions as a JSON array (null when it has no buffer).
base::Status AppendJson(std::string& out, const api::Slice<Instruction>& list);
// A response as JSON: {"Value":...,"Timestamp":...,"EntityID":...,
// "Instructions":[...]}.
base::Status AppendJson(std::string& out, const ExecResponse& r);

// A compiled feature program. Read-only after New: one Runtime serves any
// number of executions, on any threads at once.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // The FQNs of the features the program reads when run on an empty request
  // (no payload, headers or entity id; the zero time; every read finds no
  // value), each once, in no particular order. A script failure is returned
  // as its backtrace.
  virtual base::Result<std::vector<std::string>> DiscoverDependencies() const = 0;
  // The top-level payload keys the handler reads, when subscripting its
  // `payload` parameter with constant keys is all it does with it (see
  // starlark::ConstantKeysRead), sorted. A host converting a payload dict of
  // its own may then leave the other keys out, the program cannot tell; it
  // still checks their values as it would convert them, so that bad input
  // fails alike. Null when the program may observe the payload whole.
  virtual const std::vector<std::string>* PayloadKeysRead() const = 0;
  // Runs the program on a request and applies the entity-id rules.
  virtual base::Result<std::shared_ptr<ExecResponse>> Exec(ExecRequest req) const = 0;
  // Runs the program with reads answered by `engine`, then applies its
  // instructions to the engine in order, stopping at the first failure.
  // `ctx` (may be null) reaches every engine call unchanged; its deadline and
  // cancellation also bound the program's run.
  virtual base::Result<std::shared_ptr<ExecResponse>> ExecWithEngine(const api::Context* ctx,
                                                                     ExecRequest req,
                                                                     api::Engine* engine) const = 0;
};

// Compiles `program` for the feature `fqn` and finds its handler. Call
// Init() first, once per process.
base::Result<std::shared_ptr<const Runtime>> New(std::string_view program, std::string_view fqn);
// The same with limits for every execution of the runtime (a request's own
// limits take precedence field by field).
base::Result<std::shared_ptr<const Runtime>> New(std::string_view program, std::string_view fqn,
                                                 const ExecLimits& limits);
// The same with the program named `source_name` instead of "<fenra>" in the
// positions of compile errors and backtraces (a tool names the file it read).
base::Result<std::shared_ptr<const Runtime>> New(std::string_view program, std::string_view fqn,
                                                 const ExecLimits& limits,
                                                 std::string_view source_name);

// Applies instructions to `engine` in order, stopping at the first failure
// ("failed to execute state instruction <op>: <cause>"), as ExecWithEngine
// does after the execution. `ctx` (may be null) reaches every engine call.
base::Status ApplyInstructions(const api::Context* ctx, const api::Slice<Instruction>& list,
                               api::Engine* engine);

// Installs the script environment (the universal modules, with time.now
// served by the execution's current time) and the shared errors. Runs once;
// later calls do nothing.
void Init();

// The feature builtins outside a compiled program, for an interactive
// session that compiles and runs inputs on a thread of its own: the names a
// feature program sees (beside the universal ones), and an execution context
// that answers get_feature through `getter` and collects what the state
// builtins emit. A thread attached to the session must not outlive it.
class Session {
 public:
  Session(std::string fqn, DependencyGetter getter);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The feature builtins, to predeclare for each input.
  const starlark::Predeclared& Builtins() const;
  // Makes the feature builtins called on `t` use this session, with `now` as
  // the execution's current time.
  void Attach(starlark::Thread& t, base::Time now);
  // The instructions emitted since the last call, in order.
  api::Slice<Instruction> TakeInstructions();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An engine that keeps features in memory, for local runs and tests.
// Thread-safe. Set stores the value; Update replaces the value of a stored
// feature and fails when there is none; Append adds the value to the
// feature's list (a new list when absent); Incr adds a number to the stored
// number (starting from zero). Each write stamps the instruction's time.
class MemoryEngine : public api::Engine {
 public:
  MemoryEngine();
  ~MemoryEngine() override;

  // Seeds a feature value for every entity (entity id "") or one entity.
  void Put(std::string_view fqn, std::string_view entity_id, api::Value v);
  // Declares a feature's metadata.
  void PutMetadata(api::Metadata m);
  // The stored value, if any (the entity's own, else the all-entity one).
  std::optional<api::Value> Lookup(std::string_view fqn, std::string_view entity_id) const;

  base::Status Append(const api::Context* ctx, std::string_view fqn, std::string_view entity_id,
                      const api::Any& value, const base::Time& ts) override;
  base::Result<api::GetResult> Get(const api::Context* ctx, std::string_view fqn,
                                   std::string_view entity_id) override;
  base::Status Incr(const api::Context* ctx, std::string_view fqn, std::string_view entity_id,
                    const api::Any& value, const base::Time& ts) override;
  base::Result<api::Metadata> Metadata(const api::Context* ctx, std::string_view fqn) override;
  base::Status Set(const api::Context* ctx, std::string_view fqn, std::string_view entity_id,
                   const api::Any& value, const base::Time& ts) override;
  base::Status Update(const api::Context* ctx, std::string_view fqn, std::string_view entity_id,
                      const api::Any& value, const base::Time& ts) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fenra::runtime

#endif  // FENRA_RUNTIME_RUNTIME_H_
