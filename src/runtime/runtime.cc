// Compiling a feature program, the execution step, and Exec,
// ExecWithEngine and DiscoverDependencies on top of it.
#include "runtime/runtime.h"

#include <mutex>

#include "api/api.h"
#include "base/json.h"
#include "modules/modules.h"
#include "runtime/internal/internal.h"

namespace fenra::runtime {

namespace sl = fenra::starlark;
using internal::runtime;

// The switch has no default, so a compiler that checks enum switches can point out a new
// enumerator left out here. The names serve error messages; the JSON carries the number instead.
std::string String(InstructionOp op) {
  switch (op) {
    case InstructionOp::Set: return "set";
    case InstructionOp::Append: return "append";
    case InstructionOp::Incr: return "incr";
    case InstructionOp::Update: return "update";
  }
  return "unknown";
}

namespace {

// The error of writing `field` as JSON, named by the field: "Value: json:
// unsupported value: NaN".
base::Error InField(std::string_view field, const base::Error& e) {
  // Prefixes add up as the error passes outward. A NaN in the first instruction of a response, a
  // set on a.b, ends up as "Instructions: [0] set a.b: Value: json: unsupported value: NaN".
  return base::Error::Wrap(std::string(field) + ": " + e.message(), e);
}

// Writes times as JSON, keeping the text of the last one: the instructions
// of a response usually carry the response's own time, which then is
// formatted once.
class TimeWriter {
 public:
  base::Status Append(std::string& out, const base::Time& t) {
    // The location is compared too, because one instant written in two zones gives two different
    // texts.
    if (len_ > 0 && t == last_ && t.location() == last_.location()) {
      out.append(text_, len_);
      return {};
    }
    // The buffer already holds earlier JSON, so the new text is found by its offset and copied out
    // from there.
    size_t start = out.size();
    if (base::Status s = api::AppendJson(out, api::Any::Time(t)); !s.ok()) return s;
    size_t n = out.size() - start;
    // A text over 64 bytes is not kept: a length of 0 makes the next call format again. A failed
    // write returns before this point, so the kept text and its time still belong together.
    len_ = n <= sizeof(text_) ? n : 0;
    if (len_ > 0) {
      out.copy(text_, n, start);
      last_ = t;
    }
    return {};
  }

 private:
  base::Time last_;
  char text_[64];
  size_t len_ = 0;  // 0: nothing kept
};

// One writer is passed through all the instructions of a list so that the kept time text carries
// over. On an error `out` keeps what was written so far; the caller must discard it or cut it
// back.
base::Status AppendInstruction(std::string& out, const Instruction& in, TimeWriter& times) {
  out += "{\"Operation\":";
  out += std::to_string(static_cast<int64_t>(in.Operation));
  out += ",\"FQN\":";
  base::AppendJsonString(out, in.FQN);
  out += ",\"EntityID\":";
  base::AppendJsonString(out, in.EntityID);
  out += ",\"Timestamp\":";
  if (base::Status s = times.Append(out, in.Timestamp); !s.ok()) {
    return InField("Timestamp", s.error());
  }
  out += ",\"Value\":";
  if (base::Status s = api::AppendJson(out, in.Value); !s.ok()) return InField("Value", s.error());
  out += '}';
  return {};
}

base::Status AppendInstructions(std::string& out, const api::Slice<Instruction>& list,
                                TimeWriter& times) {
  // A list that has a buffer but no elements is written as [], so the two kinds of empty stay
  // distinct in the JSON.
  if (!list.has_buffer()) {
    out += "null";
    return {};
  }
  out += '[';
  for (int64_t i = 0; i < list.len(); ++i) {
    if (i > 0) out += ',';
    if (base::Status s = AppendInstruction(out, list[i], times); !s.ok()) {
      return base::Error::Wrap(base::Format("[%lld] %s %s: %s", static_cast<long long>(i),
                                            String(list[i].Operation).c_str(),
                                            list[i].FQN.c_str(), s.error().message().c_str()),
                               s.error());
    }
  }
  out += ']';
  return {};
}

}  // namespace

base::Status AppendJson(std::string& out, const Instruction& in) {
  TimeWriter times;
  return AppendInstruction(out, in, times);
}

base::Status AppendJson(std::string& out, const api::Slice<Instruction>& list) {
  TimeWriter times;
  return AppendInstructions(out, list, times);
}

base::Status AppendJson(std::string& out, const ExecResponse& r) {
  TimeWriter times;
  // An estimate to avoid repeated growth, not a bound: three instructions reserve 128 + 480 = 608
  // bytes beyond the present size, and longer values still grow the string.
  out.reserve(out.size() + 128 + 160 * static_cast<size_t>(r.Instructions.len()));
  out += "{\"Value\":";
  if (base::Status s = api::AppendJson(out, r.Value); !s.ok()) return InField("Value", s.error());
  out += ",\"Timestamp\":";
  // This fills the writer with the response's time, so instructions that carry the same time copy
  // its text.
  if (base::Status s = times.Append(out, r.Timestamp); !s.ok()) {
    return InField("Timestamp", s.error());
  }
  out += ",\"EntityID\":";
  base::AppendJsonString(out, r.EntityID);
  out += ",\"Instructions\":";
  if (base::Status s = AppendInstructions(out, r.Instructions, times); !s.ok()) {
    return InField("Instructions", s.error());
  }
  out += '}';
  return {};
}

void Init() {
  static std::once_flag once;
  // Concurrent first callers wait here until the installation has finished, so none goes on with a
  // partly installed environment. New calls Init as well, which makes repeated calls normal.
  std::call_once(once, [] {
    api::ErrUnsupportedPrimitive();
    api::ErrUnsupportedAggr();
    api::ErrFeatureNotFound();
    api::ErrFeatureAlreadyExists();
    api::ErrInvalidPipelineContext();
    modules::InstallUniverse(internal::NowBuiltin());
  });
}

namespace {

// The handler rule: the first top-level def named "handler" or like the
// FQN's first part that collects keyword arguments and no positional ones.
std::optional<std::string> programHandler(const sl::Program& p, std::string_view first_part) {
  // Source order decides, not the name. For the FQN "clicks.daily", a `def clicks(**kw)` above a
  // `def handler(**kw)` is chosen.
  for (const sl::TopLevelStmt& s : p.TopLevel()) {
    if (s.kind != sl::TopLevelStmt::Kind::Def) continue;
    // Without the emptiness check, an FQN that is empty or begins with a dot would be compared by
    // an empty name; with it, only "handler" can match.
    bool candidate = s.name == "handler" || (!first_part.empty() && s.name == first_part);
    // A def with the right name but the wrong parameters is passed over and the search goes on, so
    // a later def can still qualify.
    if (candidate && s.has_kwargs && !s.has_varargs) return s.name;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::shared_ptr<const Runtime>> New(std::string_view program, std::string_view fqn) {
  return New(program, fqn, ExecLimits{});
}

base::Result<std::shared_ptr<const Runtime>> New(std::string_view program, std::string_view fqn,
                                                 const ExecLimits& limits) {
  return New(program, fqn, limits, "<fenra>");
}

base::Result<std::shared_ptr<const Runtime>> New(std::string_view program, std::string_view fqn,
                                                 const ExecLimits& limits,
                                                 std::string_view source_name) {
  Init();
  auto rt = std::make_shared<runtime>();
  rt->limits = limits;
  rt->fqn = std::string(fqn);
  // The builtins must be in place before compiling, because the compiler asks is_predeclared which
  // free names they provide.
  internal::InstallFeatureBuiltins(*rt);

  const sl::Predeclared& names = rt->builtins;
  auto is_predeclared = [&names](std::string_view name) {
    for (const auto& [n, v] : names)
      if (n == name) return true;
    return false;
  };
  auto compiled = sl::Program::Compile(source_name, program, is_predeclared);
  if (!compiled.ok()) return compiled.error();
  if ((*compiled)->HasLoad()) return base::Error("fenra cannot load files");

  // With no dot, find gives npos and substr keeps the whole FQN: "clicks.daily" and "clicks" both
  // yield "clicks".
  std::string_view first_part = fqn.substr(0, fqn.find('.'));
  std::optional<std::string> handler = programHandler(**compiled, first_part);
  if (!handler) {
    return base::Error(base::Format(
        "`%s` func or `%s` has not declared and is required by the Velor spec", "handler",
        std::string(first_part).c_str()));
  }
  rt->handler = *handler;
  // ShareGlobals reads both the handler name and the program, so they are stored first. The
  // payload keys come last because they are worked out from the handler value that ShareGlobals
  // may have set.
  rt->program = *std::move(compiled);
  if (rt->program->ReusableGlobals()) internal::ShareGlobals(*rt);
  if (rt->reuses_globals()) rt->payload_keys = sl::ConstantKeysRead(rt->shared_handler, "payload");
  return std::shared_ptr<const Runtime>(std::move(rt));
}

namespace internal {

// Runs the top level once, at compile time, and keeps its globals for all executions. Each early
// return leaves the shared fields unset, and exec then runs the top level itself every time.
void ShareGlobals(runtime& rt) {
  // A constant top level is small; one that is not (a huge string built by
  // an operator) keeps running per execution, under the execution's budget.
  constexpr size_t kSharedBudget = 1 << 20;
  // The smaller limit wins: a MaxMemory of 256 KiB gives 256 KiB, 8 MiB gives 1 MiB, and 0 (not
  // set) gives 1 MiB.
  size_t budget = rt.limits.MaxMemory ? std::min(rt.limits.MaxMemory, kSharedBudget)
                                      : kSharedBudget;
  auto t = std::make_unique<sl::Thread>(rt.fqn, budget);
  sl::Program::InitResult init = rt.program->Init(*t, rt.builtins);
  // A top level that fails, or outgrows the budget, fails the same way in
  // every execution, which reports it there.
  if (!init.error.empty() || init.globals == nullptr || t->heap().exhausted()) return;
  // Executions on several OS threads read these globals at once, so they must be immutable before
  // they are shared.
  init.globals->Freeze();
  std::optional<sl::Value> fn = init.globals->Get(rt.handler);
  if (!fn) return;
  rt.shared_handler = *fn;
  rt.shared_globals = std::move(init.globals);
  // The globals and the handler were made on this thread's heap, so the runtime keeps the thread
  // for as long as it uses them.
  rt.shared_thread = std::move(t);
}

namespace {

// A few idle threads per OS thread; more would only hold memory.
constexpr size_t kKeptThreads = 4;
// Being thread_local, the list needs no lock. A script thread joins the list of the OS thread that
// gives it back, which need not be the one that took it.
thread_local std::vector<std::unique_ptr<sl::Thread>> kept_threads;

}  // namespace

std::unique_ptr<sl::Thread> TakeThread(const std::string& name, size_t heap_budget) {
  std::vector<std::unique_ptr<sl::Thread>>& kept = kept_threads;
  if (kept.empty()) return std::make_unique<sl::Thread>(name, heap_budget);
  std::unique_ptr<sl::Thread> t = std::move(kept.back());
  kept.pop_back();
  // An idle thread has an empty name and the default budget, so both must be set for the new
  // execution.
  t->Rename(name, heap_budget);  // GiveThread reset it
  return t;
}

void GiveThread(std::unique_ptr<sl::Thread> t) {
  // Release the execution's values now, so an idle thread holds no request
  // data and at most one kept chunk.
  t->Reset(std::string(), sl::Heap::kDefaultBudget);
  std::vector<std::unique_ptr<sl::Thread>>& kept = kept_threads;
  // When the list is full, the pointer still owns the thread and destroys it on return.
  if (kept.size() < kKeptThreads) kept.push_back(std::move(t));
}

// Takes ownership back from the raw pointer, so dropping a pooled pointer returns the thread to
// the list instead of deleting it outright.
void ThreadReturn::operator()(sl::Thread* t) const { GiveThread(std::unique_ptr<sl::Thread>(t)); }

// Within an execution the current time is the request's timestamp, fixed for the whole run, so the
// same request gets the same default time again. The wall clock serves only threads without an
// execution context.
base::Time nowf(const sl::Thread& t) {
  if (const ExecContext* c = ExecContext::Of(t)) return c->now;
  return base::Time::Now();
}

// Builds the handler's four keyword arguments on the execution's thread. All four are passed on
// every call, even when the request leaves them empty.
base::Result<Kwargs> requestToKwargs(sl::Thread& t, const ExecRequest& req) {
  static const sl::String* const kPayload = sl::String::Intern("payload");
  static const sl::String* const kHeaders = sl::String::Intern("headers");
  static const sl::String* const kEntityId = sl::String::Intern("entity_id");
  static const sl::String* const kTimestamp = sl::String::Intern("timestamp");
  sl::Value payload;
  const api::Any* host = &req.Payload;
  api::Any made;
  // MakePayload takes precedence over Payload. Its result is held in `made`, which outlives the
  // conversion below that reads it through `host`.
  if (req.MakePayload) {
    base::Result<api::Any> m = req.MakePayload(t);
    if (!m.ok()) return m.error();
    made = *std::move(m);
    host = &made;
  }
  if (req.PayloadJSON != nullptr) {
    // The check is on the value chosen above, so a payload text also conflicts with a MakePayload
    // that returned something other than None.
    if (!host->is_none()) {
      return base::Error("the request has both a payload and a payload text");
    }
    base::Result<sl::Value> p = jsonToValue(t, *req.PayloadJSON);
    if (!p.ok()) {
      return base::Error::Wrap("failed to unmarshal payload: " + p.error().message(), p.error());
    }
    payload = *p;
  } else if (!host->is_none()) {
    base::Result<sl::Value> p = recursiveToValue(t, *host);
    if (!p.ok()) return p.error();
    payload = *p;
  }
  return Kwargs{{
      {kPayload, payload},
      {kHeaders, headersToStarDict(t, req.Headers.get())},
      {kEntityId, sl::MakeString(t, req.EntityID)},
      {kTimestamp, modules::NewTime(t.heap(), req.Timestamp)},
  }};
}

// Runs one execution and leaves its outcome in `out`: an empty error means the result is set. The
// caller owns `out` because the thread keeps a pointer to out.context; `out` must stay in place
// while the thread is in use, and `req` must outlive the run.
void exec(ExecOutcome& out, const runtime& rt, const ExecRequest& req, bool discover,
          const api::Context* ctx, api::Engine* engine) {
  const ExecLimits& own = req.Limits;
  // Each limit is chosen separately, and a request may raise one as well as lower it: with 1000
  // steps on the runtime, a request's 500 gives 500, 5000 gives 5000 and 0 gives 1000.
  uint64_t max_steps = own.MaxSteps ? own.MaxSteps : rt.limits.MaxSteps;
  size_t max_memory = own.MaxMemory ? own.MaxMemory : rt.limits.MaxMemory;
  auto timeout = own.Timeout.count() ? own.Timeout : rt.limits.Timeout;
  PooledThread thread(
      TakeThread(rt.fqn, max_memory ? max_memory : sl::Heap::kDefaultBudget).release());
  thread->max_steps = max_steps;
  // The runtime holds no script values across the handler's call other than
  // its arguments, so a long execution may collect its garbage.
  thread->EnableCollection();
  // The clock starts before the arguments are built, so converting a large payload uses up part of
  // the timeout.
  if (timeout.count() > 0) {
    thread->deadline = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  }
  if (ctx != nullptr) {
    // The earlier deadline wins: with a timeout of 50 ms and a context that ends in 20 ms, the run
    // gets 20 ms.
    if (ctx->deadline && (!thread->deadline || *ctx->deadline < *thread->deadline)) {
      thread->deadline = ctx->deadline;
    }
    thread->stop = ctx->stop;
  }
  // Installed only when set, since calling an empty std::function throws.
  if (req.Periodic) thread->on_check = [&req](sl::Thread&) { req.Periodic(); };
  base::Result<Kwargs> kwargs = requestToKwargs(*thread, req);
  if (!kwargs.ok()) {
    // The arguments come before the execution proper: no thread is handed out.
    out.error = kwargs.error();
    return;
  }
  sl::Thread& t = *thread;
  // The result lives on this thread's heap, so the thread goes to the caller along with it. `t`
  // stays valid, as only the owning pointer moves.
  out.thread = std::move(thread);

  t.print = [logger = &req.Logger](sl::Thread&, std::string_view text) {
    logger->WithName("program").Info(text);
  };
  ExecContext& c = out.context;
  c.now = req.Timestamp;
  // Discovery only records the names read. The getter, engine, reader and sink stay unset, so the
  // run cannot reach the host's data through them.
  if (discover) {
    c.discover_dependencies.emplace();
  } else {
    c.dependency_getter = &req.DependencyGetter;
    c.engine = engine;
    c.engine_ctx = ctx;
    c.reader = req.Reader;
    c.sink = req.Sink;
  }
  t.host_context = &c;

  sl::Value fn = rt.shared_handler;
  if (!rt.reuses_globals()) {
    sl::Program::InitResult init = rt.program->Init(t, rt.builtins);
    if (init.globals) init.globals->Freeze();
    // Handed over before the error check and the call, so the globals last as long as the outcome
    // that may refer to them.
    out.globals = std::move(init.globals);
    if (!init.error.empty()) {
      out.error = init.error;
      return;
    }
    std::optional<sl::Value> f = out.globals->Get(rt.handler);
    if (!f) {
      out.error = base::Error("handler " + rt.handler + " is not defined");
      return;
    }
    fn = *f;
  }
  // Everything goes by keyword. A `def handler(payload, **kwargs)` gets the payload by name and
  // finds headers, entity_id and timestamp in kwargs; this is why a handler must collect keyword
  // arguments.
  base::Result<sl::Value> r = sl::Call(t, fn, {}, *kwargs);
  if (!r.ok()) {
    out.error = r.error();
    return;
  }
  out.result = *r;
}

// Reads the handler's return as value, timestamp and entity id, each optional from the right.
// `return 5` gives the value 5 at the current time with no id; `return 5, ts, "u1"` sets all
// three. None and an empty tuple give no value at the current time.
base::Result<HandlerResult> parseHandlerResults(sl::Value v, sl::Thread& t) {
  HandlerResult hr;
  if (v.is_none()) {
    hr.timestamp = nowf(t);
    return hr;
  }
  const sl::Tuple* tuple = v.as<sl::Tuple>();
  // Only a tuple is taken apart; a list or dict is the value as a whole.
  if (tuple == nullptr) {
    base::Result<api::Any> a = starToGo(v, &t, "handler result");
    if (!a.ok()) return a.error();
    hr.value = *std::move(a);
    hr.timestamp = nowf(t);
    return hr;
  }
  if (tuple->size() >= 1) {
    base::Result<api::Any> a = starToGo((*tuple)[0], &t, "handler result");
    if (!a.ok()) return a.error();
    hr.value = *std::move(a);
  }
  if (tuple->size() >= 2) {
    sl::Value ts = (*tuple)[1];
    // A second item must be a time or an RFC 3339 string. None is refused, so a program that
    // returns an id has to give a timestamp too.
    if (ts.is_string()) {
      base::Result<base::Time> parsed = base::ParseTime(base::kRFC3339, sl::StrView(ts));
      if (!parsed.ok()) {
        return base::Error("returned timestamp(" + ts.Repr() +
                           ") was not Fenra's Time or RFC3339");
      }
      hr.timestamp = *parsed;
    } else if (const base::Time* time = modules::AsTime(ts)) {
      hr.timestamp = *time;
    } else {
      return base::Error("program returned a tuple with an invalid timestamp: " + ts.Repr());
    }
  } else {
    hr.timestamp = nowf(t);
  }
  if (tuple->size() >= 3) {
    sl::Value id = (*tuple)[2];
    if (!id.is_string()) {
      return base::Error(
          "program returned a non string value as entity_id (third return tuple item)");
    }
    hr.entity_id = std::string(sl::StrView(id));
  }
  return hr;
}

base::Result<std::shared_ptr<ExecResponse>> runtime::Exec(ExecRequest req) const {
  return ExecIn(nullptr, req);
}

base::Result<std::shared_ptr<ExecResponse>> runtime::ExecIn(const api::Context* ctx,
                                                            const ExecRequest& req,
                                                            api::Engine* engine) const {
  ExecOutcome out;
  exec(out, *this, req, false, ctx, engine);
  // This check must come before the thread is used: when building the arguments failed, out.thread
  // is null.
  if (!out.error.empty()) {
    if (const sl::EvalErrorData* ev = sl::AsEvalError(out.error)) {
      std::string bt = ev->Backtrace();
      req.Logger.Error(out.error, "execution failed", {{"backtrace", bt}});
      return base::Error::Wrap(bt, out.error);
    }
    req.Logger.Error(out.error, "execution failed");
    return out.error;
  }
  base::Result<HandlerResult> hr = parseHandlerResults(out.result, *out.thread);
  if (!hr.ok()) return hr.error();
  const std::string& r = req.EntityID;
  const std::string& p = hr->entity_id;
  // An id from either side is enough. Request "u1" with no returned id passes, as does an empty
  // request id with a returned "u2"; "u1" against "u2" fails here, and two empty ids fail below.
  if (!r.empty() && !p.empty() && r != p) {
    return base::Error(base::Format("execution returned entity id %s, but the request was for "
                                    "entity id %s",
                                    p.c_str(), r.c_str()));
  }
  if (r.empty() && p.empty()) {
    return base::Error("this program must return an entity_id along with the value");
  }
  auto resp = std::make_shared<ExecResponse>();
  resp->Value = std::move(hr->value);
  resp->Timestamp = hr->timestamp;
  // This move empties the string that `p` refers to, so it has to follow the id checks.
  resp->EntityID = std::move(hr->entity_id);
  InstructionsBag& bag = out.context.instructions;
  {
    std::lock_guard<std::mutex> lock(bag.mu);
    resp->Instructions = std::move(bag.Instructions);
  }
  return resp;
}

base::Result<std::shared_ptr<ExecResponse>> runtime::ExecWithEngine(const api::Context* ctx,
                                                                    ExecRequest req,
                                                                    api::Engine* engine) const {
  // `req` is this method's own copy, so replacing its getter does not touch the caller's request.
  // A program that neither reads features nor emits instructions still succeeds without an engine.
  if (engine == nullptr) {
    req.DependencyGetter = [](std::string_view fqn, std::string_view,
                              const base::Time&) -> base::Result<api::Value> {
      return base::Error("no engine to read feature " + std::string(fqn));
    };
  }
  base::Result<std::shared_ptr<ExecResponse>> resp = ExecIn(ctx, req, engine);
  if (!resp.ok()) return resp;
  // Instructions are applied only after the run and the id checks have succeeded, so a failing
  // program writes nothing through this path. If applying fails, the caller gets the error and no
  // response.
  if (base::Status s = ApplyInstructions(ctx, (*resp)->Instructions, engine); !s.ok()) {
    return s.error();
  }
  return resp;
}

base::Result<std::vector<std::string>> runtime::DiscoverDependencies() const {
  ExecRequest empty;
  ExecOutcome out;
  // Only reads reached with an empty request are recorded: one behind a branch that needs a
  // payload key does not show up.
  exec(out, *this, empty, true);
  if (!out.error.empty()) {
    // A script failure reads as its backtrace, as it does for Exec.
    if (const sl::EvalErrorData* ev = sl::AsEvalError(out.error)) {
      return base::Error::Wrap(ev->Backtrace(), out.error);
    }
    return out.error;
  }
  // The set exists because exec was called with discover true; other runs leave it unset.
  const DiscoveredDependencies& set = *out.context.discover_dependencies;
  return std::vector<std::string>(set.begin(), set.end());
}

}  // namespace internal

base::Status ApplyInstructions(const api::Context* ctx, const api::Slice<Instruction>& list,
                               api::Engine* engine) {
  // Nothing is rolled back. If the second of three instructions fails, the first stays applied and
  // the third is not tried.
  for (const Instruction& in : list) {
    base::Status s;
    // Checked per instruction, so an empty list succeeds even with no engine.
    if (engine == nullptr) {
      s = base::Error("no engine to apply the instruction to");
    } else {
      switch (in.Operation) {
        case InstructionOp::Set:
          s = engine->Set(ctx, in.FQN, in.EntityID, in.Value, in.Timestamp);
          break;
        case InstructionOp::Append:
          s = engine->Append(ctx, in.FQN, in.EntityID, in.Value, in.Timestamp);
          break;
        case InstructionOp::Incr:
          s = engine->Incr(ctx, in.FQN, in.EntityID, in.Value, in.Timestamp);
          break;
        case InstructionOp::Update:
          s = engine->Update(ctx, in.FQN, in.EntityID, in.Value, in.Timestamp);
          break;
        // The enum can hold any int64 number. An operation of 9 ends as "failed to execute state
        // instruction unknown: unknown operation".
        default:
          s = base::Error("unknown operation");
      }
    }
    if (!s.ok()) {
      return base::Error::Wrap(base::Format("failed to execute state instruction %s: %s",
                                            String(in.Operation).c_str(),
                                            s.error().message().c_str()),
                               s.error());
    }
  }
  return {};
}

}  // namespace fenra::runtime
