// The feature builtins: reads of other features (get_feature, f), the four
// state builtins that record instructions, and now.
#include "modules/modules.h"
#include "runtime/internal/internal.h"

namespace fenra::runtime::internal {

namespace sl = fenra::starlark;

namespace {

// Unpacks a time-module time value, or names the type wanted.
const char* TimeParam(sl::Value v, void* target) {
  const base::Time* t = modules::AsTime(v);
  // A non-null result is the wanted type's name, for the binding error; null means the time was
  // stored in `target`.
  if (t == nullptr) return "time.time";
  *static_cast<base::Time*>(target) = *t;
  return nullptr;
}

}  // namespace

// A state builtin's call, handed to basicOp.
struct BasicOp {
  InstructionOp op;
  sl::Thread* thread;
  const sl::Builtin* builtin;
  sl::Args args;
  std::string_view valueField;  // empty means "value"
};

// Binds the arguments, then offers the instruction to the sink as a script value, to the sink as a
// host value, and last to the context's own bag. The first that takes it ends the call, and
// success returns None to the script.
sl::Result<sl::Value> basicOp(const BasicOp& b) {
  // This name is both the keyword the script may use and the start of starToGo's error path: in
  // incr_feature, a list whose second element exceeds 64 bits is reported as "by[1]: integer ...".
  std::string_view value_param = b.valueField.empty() ? "value" : b.valueField;
  base::Time ts;
  std::string_view fqn, entity_id;
  sl::Value value;
  // The usual call, all positional and of the right types, binds directly;
  // any other goes through the general binding, which also words the errors.
  std::span<const sl::Value> pos = b.args.positional;
  // The size test must come first, as pos[3] exists only with four arguments. A fourth argument
  // that is not a time leaves `given` null, so the call falls to the general binding, where
  // TimeParam rejects it.
  const base::Time* given = pos.size() == 4 ? modules::AsTime(pos[3]) : nullptr;
  if (b.args.keywords.empty() && (pos.size() == 3 || given != nullptr) && pos[0].is_string() &&
      pos[1].is_string()) {
    fqn = sl::StrView(pos[0]);
    entity_id = sl::StrView(pos[1]);
    value = pos[2];
    ts = given != nullptr ? *given : nowf(*b.thread);
  } else {
    // Set before unpacking, so that a call without the optional timestamp keeps the execution's
    // time.
    ts = nowf(*b.thread);
    base::Status s = sl::UnpackArgs(b.builtin->name(), b.args,
                                    {{"fqn", &fqn},
                                     {"entity_id", &entity_id},
                                     {value_param, &value},
                                     {"timestamp?", &ts, TimeParam}});
    if (!s.ok()) return s.error();
  }
  ExecContext* c = ExecContext::Of(*b.thread);
  if (c != nullptr && c->sink != nullptr) {
    // A sink that takes the value as it is needs no host value made of it.
    if (std::optional<base::Status> s = c->sink->EmitScript(b.op, fqn, entity_id, ts, value)) {
      // An engaged status is final, error or not; only nullopt goes on to the conversion below.
      if (!s->ok()) return s->error();
      return sl::Value();
    }
  }
  base::Result<api::Any> host = starToGo(value, b.thread, value_param);
  if (!host.ok()) return host.error();
  if (c == nullptr) return base::Error("no instructions bag in this thread");
  if (c->sink != nullptr) {
    if (base::Status s = c->sink->Emit(b.op, fqn, entity_id, ts, *std::move(host)); !s.ok()) {
      return s.error();
    }
    return sl::Value();
  }
  // The lock covers just the append, since the value is already converted. The instruction gets
  // its own strings because `fqn` and `entity_id` are views of script strings.
  InstructionsBag& bag = c->instructions;
  std::lock_guard<std::mutex> lock(bag.mu);
  bag.Instructions.Append(Instruction{b.op, std::string(fqn), std::string(entity_id), ts,
                                          *std::move(host)});
  return sl::Value();
}

namespace {

// One instantiation per operation gives the table below plain function pointers with the operation
// built in.
template <InstructionOp kOp>
sl::Result<sl::Value> StateBuiltin(sl::Thread& t, const sl::Builtin& self, sl::Args args) {
  return basicOp(
      BasicOp{kOp, &t, &self, args, kOp == InstructionOp::Incr ? std::string_view("by") : ""});
}

// A feature read of a normal execution: through the host's reader when the
// request has one, else the engine when the execution has one, else the
// request's dependency getter (which the caller has checked).
base::Result<api::Value> Read(sl::Thread& t, const ExecContext& c, std::string_view fqn,
                              std::string_view entity_id, const base::Time& now) {
  if (c.reader != nullptr) return c.reader->Read(t, fqn, entity_id);
  if (c.engine != nullptr) {
    base::Result<api::GetResult> g = c.engine->Get(c.engine_ctx, fqn, entity_id);
    if (!g.ok()) return g.error();
    return std::move(g->value);
  }
  // Only the getter is passed `now`; the reader and the engine are called without it.
  return (*c.dependency_getter)(fqn, entity_id, now);
}

sl::Result<sl::Value> GetFeature(sl::Thread& t, const sl::Builtin& self, sl::Args args) {
  std::string_view fqn, entity_id;
  if (args.keywords.empty() && args.positional.size() == 2 && args.positional[0].is_string() &&
      args.positional[1].is_string()) {
    // The usual call binds directly.
    fqn = sl::StrView(args.positional[0]);
    entity_id = sl::StrView(args.positional[1]);
  } else if (base::Status s =
                 sl::UnpackArgs(self.name(), args, {{"fqn", &fqn}, {"entity_id", &entity_id}});
             !s.ok()) {
    return s.error();
  }
  // Checked before the discovery branch, so a feature that reads itself fails there too and is not
  // recorded as its own dependency.
  if (fqn == t.name()) return base::Error("cyclic Get: you tried to fetch the feature your'e in");
  base::Time now = nowf(t);
  ExecContext* c = ExecContext::Of(t);
  // Discovery records the name and reads nothing. The script goes on with (None, now), so its
  // later code sees a real time beside the missing value; repeated reads collapse in the set.
  if (c != nullptr && c->discover_dependencies) {
    c->discover_dependencies->emplace(fqn);
    const sl::Value pair[2] = {sl::Value(), modules::NewTime(t.heap(), now)};
    return sl::Value(sl::Tuple::New(t.heap(), pair));
  }
  // The getter may be a null pointer or point to an empty function; both are refused here, because
  // Read calls it unchecked.
  if (c == nullptr || (c->reader == nullptr && c->engine == nullptr &&
                       (c->dependency_getter == nullptr || !*c->dependency_getter))) {
    return base::Error("couldn't get feature value: the request has no dependency getter");
  }
  base::Result<api::Value> r = Read(t, *c, fqn, entity_id, now);
  if (!r.ok()) return base::Error::Wrap("couldn't get feature value: " + r.error().message(), r.error());
  // A read that finds None drops its timestamp as well and gives (None, None), still a pair, so
  // scripts can unpack every successful read alike.
  if (r->Value.is_none()) {
    const sl::Value pair[2] = {sl::Value(), sl::Value()};
    return sl::Value(sl::Tuple::New(t.heap(), pair));
  }
  base::Result<sl::Value> v = ToStarlark(t, r->Value);
  if (!v.ok()) return v;
  const sl::Value pair[2] = {*v, modules::NewTime(t.heap(), r->Timestamp)};
  return sl::Value(sl::Tuple::New(t.heap(), pair));
}

sl::Result<sl::Value> Now(sl::Thread& t, const sl::Builtin&, sl::Args) {
  return modules::NewTime(t.heap(), nowf(t));
}

}  // namespace

void InstallFeatureBuiltins(runtime& rt) {
  struct Entry {
    const char* name;
    sl::BuiltinFn fn;
  };
  // `f` and `get_feature` share one function, yet each builtin carries its own name, so argument
  // errors show the one the script called.
  static constexpr Entry kTable[] = {
      {"f", GetFeature},
      {"get_feature", GetFeature},
      {"set_feature", StateBuiltin<InstructionOp::Set>},
      {"update_feature", StateBuiltin<InstructionOp::Update>},
      {"append_feature", StateBuiltin<InstructionOp::Append>},
      {"incr_feature", StateBuiltin<InstructionOp::Incr>},
  };
  for (const Entry& e : kTable) {
    sl::Builtin* b = sl::NewBuiltin(rt.builtins_heap, e.name, e.fn, &rt);
    b->Freeze();
    rt.builtins.emplace_back(e.name, sl::Value(b));
  }
}

sl::Value NowBuiltin() {
  // Built once, on first use, and shared by all callers; it lives on the immortal heap because it
  // belongs to no single runtime.
  static sl::Builtin* const now = [] {
    sl::Builtin* b = sl::NewBuiltin(sl::ImmortalHeap(), "now", Now);
    b->Freeze();
    return b;
  }();
  return now;
}

}  // namespace fenra::runtime::internal

namespace fenra::runtime {

struct Session::Impl {
  internal::runtime rt;  // owns the feature builtins bound to this session
  internal::ExecContext context;
  DependencyGetter getter;
};

Session::Session(std::string fqn, DependencyGetter getter) : impl_(std::make_unique<Impl>()) {
  impl_->rt.fqn = std::move(fqn);
  internal::InstallFeatureBuiltins(impl_->rt);
  impl_->getter = std::move(getter);
  // The context keeps a pointer to the getter, so both sit in the heap-allocated Impl, whose
  // address stays fixed. No sink, reader or engine is set: reads go to this getter and
  // instructions collect in the bag.
  impl_->context.dependency_getter = &impl_->getter;
}

Session::~Session() = default;

const starlark::Predeclared& Session::Builtins() const { return impl_->rt.builtins; }

// The thread gets a bare pointer to the session's context, so the session must outlive the
// thread's use of it. Threads attached to one session share its time and its bag; a later Attach
// changes `now` for all of them.
void Session::Attach(starlark::Thread& t, base::Time now) {
  impl_->context.now = now;
  t.host_context = &impl_->context;
}

api::Slice<Instruction> Session::TakeInstructions() {
  InstructionsBag& bag = impl_->context.instructions;
  std::lock_guard<std::mutex> lock(bag.mu);
  api::Slice<Instruction> out = std::move(bag.Instructions);
  // A moved-from slice has no promised content, so the bag is reset explicitly; a second take with
  // nothing emitted between returns an empty slice.
  bag.Instructions = {};
  return out;
}

}  // namespace fenra::runtime
