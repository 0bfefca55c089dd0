// The runtime entry points: compiling a program, executing it (alone or with
// an engine), discovering the features it reads, and the JSON and time texts
// a host needs to read results.
#include <algorithm>
#include <cinttypes>
#include <exception>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "api/api.h"
#include "base/json.h"
#include "base/time.h"
#include "capi/internal/access.h"
#include "capi/internal/records.h"
#include "capi/internal/registry.h"
#include "fenra.h"
#include "runtime/runtime.h"

namespace fenra::capi {

namespace {

// The compiled program behind a runtime handle, or null. A handle that names
// no object gives null without an exception; one that names another kind of
// object raises.
std::shared_ptr<const runtime::Runtime> RuntimeArg(int64_t handle) {
  Lookup<const runtime::Runtime> rt = Get<const runtime::Runtime>(handle);
  if (rt) return rt.obj;
  if (rt.found == Found::WrongKind) {
    RaiseRuntimeError(base::Format("handle %" PRId64 " is not a compiled program", handle));
  }
  // Callers turn null into -1 in both cases, so a runtime handle that names nothing gives the host
  // -1 with no error raised here.
  return nullptr;
}

// The request behind a handle, or null with the host's runtime error raised.
std::shared_ptr<runtime::ExecRequest> RequestArg(int64_t handle) {
  Lookup<runtime::ExecRequest> req = Get<runtime::ExecRequest>(handle);
  if (req) return req.obj;
  if (req.found == Found::WrongKind) {
    RaiseRuntimeError(base::Format("handle %" PRId64 " is not an ExecRequest", handle));
  } else {
    // Unlike RuntimeArg, this does not stay silent: a request that cannot be found is an error for
    // the host.
    RaiseRuntimeError(base::Format("request handle %" PRId64 " names no object", handle));
  }
  return nullptr;
}

// Registers a response, or raises the execution's error.
int64_t ResponseResult(base::Result<std::shared_ptr<runtime::ExecResponse>> r) {
  // Both ways of executing end here, so a failed execution looks the same to the host whichever
  // export it called.
  if (!r.ok()) {
    RaiseRuntimeError(r.error().message());
    return -1;
  }
  return Register<runtime::ExecResponse>("*fenra.ExecResponse", std::move(r.value()));
}

// JSON of record fields ------------------------------------------------------

base::Status AppendTime(std::string& out, const base::Time& t) {
  return api::AppendJson(out, api::Any::Time(t));
}

// Keeps a list without a buffer apart from an empty one: the first is written as null, the second
// as [].
void AppendStrings(std::string& out, const api::Slice<std::string>& list) {
  if (!list.has_buffer()) {
    out += "null";
    return;
  }
  out += '[';
  for (int64_t i = 0; i < list.len(); ++i) {
    if (i > 0) out += ',';
    base::AppendJsonString(out, list[i]);
  }
  out += ']';
}

void AppendHeaders(std::string& out, const runtime::HeaderMap* headers) {
  if (headers == nullptr) {
    out += "null";
    return;
  }
  // Sorts pointers rather than entries, which avoids copying the lists. They stay good only while
  // the map is unchanged. Sorting by key makes the text independent of the map's iteration order.
  std::vector<const runtime::HeaderMap::value_type*> sorted;
  sorted.reserve(headers->size());
  for (const auto& e : *headers) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out += '{';
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ',';
    base::AppendJsonString(out, sorted[i]->first);
    out += ':';
    AppendStrings(out, sorted[i]->second);
  }
  out += '}';
}

// A field lookup: not found, or written (with the writer's status).
struct FieldJson {
  // Stays false for an unknown name, which lets JsonField tell a missing field from a known one
  // whose writer failed.
  bool found = false;
  base::Status status;
};

FieldJson Field(std::string& out, const runtime::ExecRequest& r, std::string_view name) {
  // The comma expression appends first and then yields an ok status, for writers whose result is
  // not a status. The same form recurs in the overloads below.
  if (name == "Headers") return {true, (AppendHeaders(out, r.Headers.get()), base::Status())};
  if (name == "Payload") return {true, api::AppendJson(out, r.Payload)};
  if (name == "EntityID") return {true, (base::AppendJsonString(out, r.EntityID), base::Status())};
  if (name == "Timestamp") return {true, AppendTime(out, r.Timestamp)};
  // A logger shows the host no fields, so it is written as an empty object.
  if (name == "Logger") return {true, (out += "{}", base::Status())};
  if (name == "DependencyGetter") {
    // The field counts as found, so the host is told that its type cannot be written, not that the
    // record lacks it.
    return {true, base::Error("json: unsupported type: fenra.DependencyGetter")};
  }
  return {};
}

FieldJson Field(std::string& out, const runtime::ExecResponse& r, std::string_view name) {
  if (name == "Value") return {true, api::AppendJson(out, r.Value)};
  if (name == "Timestamp") return {true, AppendTime(out, r.Timestamp)};
  if (name == "EntityID") return {true, (base::AppendJsonString(out, r.EntityID), base::Status())};
  if (name == "Instructions") return {true, runtime::AppendJson(out, r.Instructions)};
  return {};
}

FieldJson Field(std::string& out, const runtime::Instruction& in, std::string_view name) {
  if (name == "Operation") {
    // Written as the operation's number, not as a name.
    return {true, (out += std::to_string(static_cast<int64_t>(in.Operation)), base::Status())};
  }
  if (name == "FQN") return {true, (base::AppendJsonString(out, in.FQN), base::Status())};
  if (name == "EntityID") return {true, (base::AppendJsonString(out, in.EntityID), base::Status())};
  if (name == "Timestamp") return {true, AppendTime(out, in.Timestamp)};
  if (name == "Value") return {true, api::AppendJson(out, in.Value)};
  return {};
}

FieldJson Field(std::string& out, runtime::InstructionsBag& bag, std::string_view name) {
  if (name != "Instructions") return {};
  // Held until the whole list is written, so code that takes the same mutex cannot change the list
  // halfway through. Locking is also why the bag is not taken as const.
  std::lock_guard<std::mutex> lock(bag.mu);
  return {true, runtime::AppendJson(out, bag.Instructions)};
}

FieldJson Field(std::string& out, const PyVal& v, std::string_view name) {
  // The value is itself JSON text from the host, and it is written here as a JSON string, not
  // embedded: a Value of 1 comes out as "1" with the quotes.
  if (name == "Value") return {true, (base::AppendJsonString(out, v.Value), base::Status())};
  if (name == "Timestamp") return {true, AppendTime(out, v.Timestamp)};
  if (name == "Fresh") return {true, (out += v.Fresh ? "true" : "false", base::Status())};
  return {};
}

// Whether a registry entry of C++ type `type` holds a T.
template <typename T>
bool Is(std::type_index type) {
  // Compares exact types, ignoring const; an object registered under a base or derived type does
  // not match.
  return type == std::type_index(typeid(T));
}

// The JSON text of a field of the record behind `handle`, or the reason there
// is none.
base::Result<std::string> JsonField(int64_t handle, std::string_view name) {
  std::shared_ptr<void> obj;
  // A placeholder, since type_index has no default constructor; LookupObject overwrites it on
  // success.
  std::type_index type = typeid(void);
  Found found = LookupObject(handle, &obj, &type);
  // LookupObject reports only whether the handle is registered, not whether its kind fits, so this
  // covers handles below 1 and released ones. The kind is settled by the chain below.
  if (found != Found::Ok)
    return base::Error(base::Format("handle %" PRId64 " names no object", handle));
  std::string out;
  FieldJson f;
  std::string_view record;
  // The registry keeps objects as untyped pointers, so each cast below is valid only because its
  // branch has just matched the stored type. A new record type needs its own branch and, if it has
  // readable fields, a Field overload.
  if (Is<runtime::ExecRequest>(type)) {
    record = "fenra.ExecRequest";
    f = Field(out, *std::static_pointer_cast<runtime::ExecRequest>(obj), name);
  } else if (Is<runtime::ExecResponse>(type)) {
    record = "fenra.ExecResponse";
    f = Field(out, *std::static_pointer_cast<runtime::ExecResponse>(obj), name);
  } else if (Is<runtime::Instruction>(type)) {
    record = "fenra.Instruction";
    f = Field(out, *std::static_pointer_cast<runtime::Instruction>(obj), name);
  } else if (Is<runtime::InstructionsBag>(type)) {
    record = "fenra.InstructionsBag";
    f = Field(out, *std::static_pointer_cast<runtime::InstructionsBag>(obj), name);
  } else if (Is<PyVal>(type)) {
    record = "fenra.PyVal";
    f = Field(out, *std::static_pointer_cast<PyVal>(obj), name);
  } else if (Is<BasicOp>(type)) {
    // Every field of a BasicOp is internal to the library.
    record = "fenra.BasicOp";
  } else if (Is<base::Time>(type)) {
    // Like the other branches that set only the name, this leaves f as not found, so any field
    // asked of a time ends in "time.Time has no field ...".
    record = "time.Time";
  } else if (Is<base::Logger>(type)) {
    record = "logr.Logger";
  } else {
    // Reached by live objects that are not records, such as a compiled program or a list of
    // strings.
    return base::Error(base::Format("handle %" PRId64 " does not name a record", handle));
  }
  if (!f.found) {
    return base::Error(std::string(record) + " has no field " + std::string(name));
  }
  // A writer may have appended part of its text before failing; returning the error drops that
  // partial output.
  if (!f.status.ok()) return f.status.error();
  return out;
}

}  // namespace

}  // namespace fenra::capi

using fenra::capi::Guarded;

extern "C" {

// Compiles the program for one feature name and returns a handle to the result, or raises the
// compile error and returns -1.
int64_t fenra_New(const char* program, const char* fqn) {
  return Guarded<int64_t>(-1, [&]() -> int64_t {
    std::string text = fenra::capi::TextIn(program), name = fenra::capi::TextIn(fqn);
    auto rt = fenra::runtime::New(text, name);
    if (!rt.ok()) {
      fenra::capi::RaiseRuntimeError(rt.error().message());
      return -1;
    }
    // Registered as const, the same type RuntimeArg asks for, so executions through the handle
    // share one program they cannot modify through it.
    return fenra::capi::Register<const fenra::runtime::Runtime>("fenra.Runtime",
                                                                std::move(rt.value()));
  });
}

int64_t fenra_Runtime_Exec(int64_t runtime, int64_t request) {
  return Guarded<int64_t>(-1, [&]() -> int64_t {
    // The program is checked before the request. If both handles are bad, the host gets the
    // program's outcome, which may be a bare -1, and the request's error is not raised.
    auto rt = fenra::capi::RuntimeArg(runtime);
    if (rt == nullptr) return -1;
    auto req = fenra::capi::RequestArg(request);
    if (req == nullptr) return -1;
    // The execution works on a copy: the handler's request cannot change the record.
    return fenra::capi::ResponseResult(rt->Exec(*req));
  });
}

int64_t fenra_Runtime_ExecWithEngine(int64_t runtime, int64_t context, int64_t request,
                                     int64_t engine) {
  return Guarded<int64_t>(-1, [&]() -> int64_t {
    auto rt = fenra::capi::RuntimeArg(runtime);
    if (rt == nullptr) return -1;
    // No export makes a context or an engine, so any object behind these
    // handles is of the wrong kind.
    const struct {
      int64_t handle;
      const char* what;
    } none[] = {{context, "a context"}, {engine, "an engine"}};
    // Only a handle that names a live object is refused. Zero or a released handle passes, and the
    // execution then runs with null for both. The loop stops at the first refusal, so the context
    // is reported before the engine.
    for (const auto& h : none) {
      std::shared_ptr<void> obj;
      std::type_index type = typeid(void);
      if (fenra::capi::LookupObject(h.handle, &obj, &type) == fenra::capi::Found::Ok) {
        fenra::capi::RaiseRuntimeError(
            fenra::base::Format("handle %" PRId64 " is not %s", h.handle, h.what));
        return -1;
      }
    }
    auto req = fenra::capi::RequestArg(request);
    if (req == nullptr) return -1;
    return fenra::capi::ResponseResult(rt->ExecWithEngine(nullptr, *req, nullptr));
  });
}

// Returns a handle to a new list of feature names, separate from the program, so it can outlive
// the program's own handle.
int64_t fenra_Runtime_DiscoverDependencies(int64_t runtime) {
  return Guarded<int64_t>(-1, [&]() -> int64_t {
    auto rt = fenra::capi::RuntimeArg(runtime);
    if (rt == nullptr) return -1;
    auto fqns = rt->DiscoverDependencies();
    if (!fqns.ok()) {
      fenra::capi::RaiseRuntimeError(fqns.error().message());
      return -1;
    }
    // Sorted, so that a host sees the same list for the same program.
    std::sort(fqns->begin(), fqns->end());
    // Takes over the sorted strings by move, so sorting has to come first.
    auto list = std::make_shared<fenra::api::Slice<std::string>>(
        fenra::api::Slice<std::string>::Of(std::move(fqns.value())));
    return fenra::capi::Register<fenra::api::Slice<std::string>>("[]string", std::move(list));
  });
}

// Gives one field of a record as JSON, or null with the host's runtime error raised for a bad
// handle, an unknown field or a value that cannot be written.
char* fenra_JsonAny(int64_t object, const char* field) {
  return Guarded<char*>(nullptr, [&]() -> char* {
    auto text = fenra::capi::JsonField(object, fenra::capi::TextIn(field));
    if (!text.ok()) {
      fenra::capi::RaiseRuntimeError(text.error().message());
      return nullptr;
    }
    // The text is copied into a malloc buffer that the caller then owns, so it does not depend on
    // the record staying registered. It is null if that allocation fails.
    return fenra::capi::TextOut(*text);
  });
}

// Parses a time text by the given layout and registers the result; a text that does not parse
// raises the parser's message and returns -1.
int64_t fenra_PyTime(const char* value, const char* layout) {
  return Guarded<int64_t>(-1, [&]() -> int64_t {
    auto t = fenra::base::ParsePyTime(fenra::capi::TextIn(value), fenra::capi::TextIn(layout));
    if (!t.ok()) {
      fenra::capi::RaiseRuntimeError(t.error().message());
      return -1;
    }
    return fenra::capi::Register<fenra::base::Time>(
        fenra::capi::kTimeLabel, std::make_shared<fenra::base::Time>(std::move(t.value())));
  });
}

char* fenra_PyTimeRFC3339(int64_t time) {
  return Guarded<char*>(nullptr, [&]() -> char* {
    auto t = fenra::capi::Get<fenra::base::Time>(time);
    // A handle that names nothing and one of another kind get the same error here, unlike in
    // RequestArg.
    if (!t) {
      fenra::capi::RaiseRuntimeError(
          fenra::base::Format("handle %" PRId64 " does not name a time", time));
      return nullptr;
    }
    // This is how a host reads a time back as text, since fenra_JsonAny finds no fields on a time
    // handle.
    return fenra::capi::TextOut(fenra::base::FormatRFC3339(*t.obj));
  });
}

}  // extern "C"
