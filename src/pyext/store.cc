// fenra._native's store: the runtime's in-memory engine (MemoryEngine) made
// reachable from Python, and executions whose reads it answers and whose
// state instructions are applied to it.
//
// Values cross as JSON texts, read and written by the library's own JSON
// reader and writer, so a store-backed execution converts values exactly as
// the request bridge does; the package turns the texts into Python objects.
//
// An execution runs with the interpreter lock released. Its response is
// written as JSON before any instruction reaches the store, so a response
// that cannot be written fails with the store unchanged; the instructions
// are then applied one by one with ApplyInstructions, the step
// ExecWithEngine ends with, stopping at the first failure (no rollback).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <utility>
#include <vector>

#include "api/api.h"
#include "base/base.h"
#include "base/log.h"
#include "base/time.h"
#include "pyext/limits.h"
#include "pyext/logs.h"
#include "runtime/runtime.h"

namespace py = pybind11;

namespace fenra::pyext {

void RegisterStore(py::module_& m);

namespace {

// A time text from Python: RFC 3339, or "" for the zero time.
base::Time ParseTimeArg(const std::string& text, const char* what) {
  if (text.empty()) return base::Time();
  base::Result<base::Time> t = base::ParseTime(base::kRFC3339, text);
  if (!t.ok()) throw py::value_error(std::string(what) + ": " + t.error().message());
  return *t;
}

api::Any ParseJsonArg(const std::string& text, const char* what) {
  base::Result<api::Any> v = api::FromJson(text);
  if (!v.ok()) throw py::value_error(std::string(what) + ": " + v.error().message());
  return std::move(*v);
}

// The features of one store, and the keys ever written to it (the engine
// itself offers lookups only, and a dump needs the keys).
class NativeStore {
 public:
  NativeStore() : engine_(std::make_shared<runtime::MemoryEngine>()) {}

  // put(fqn, entity_id, value_json, timestamp): stores the value as a Set
  // would; entity id "" holds the value of every entity without its own.
  void Put(const std::string& fqn, const std::string& entity_id, const std::string& value_json,
           const std::string& timestamp) {
    api::Any v = ParseJsonArg(value_json, "value");
    base::Time ts = ParseTimeArg(timestamp, "timestamp");
    engine_->Put(fqn, entity_id, api::Value{std::move(v), ts, true});
    Remember(fqn, entity_id);
  }

  // lookup(fqn, entity_id) -> (value_json, timestamp) or None, with the
  // engine's fallback to the every-entity value.
  py::object Lookup(const std::string& fqn, const std::string& entity_id) const {
    std::optional<api::Value> v = engine_->Lookup(fqn, entity_id);
    if (!v) return py::none();
    return Entry(fqn, *v);
  }

  // items() -> [(fqn, entity_id, value_json, timestamp)], sorted by key.
  py::list Items() const {
    std::set<std::pair<std::string, std::string>> keys;
    {
      std::lock_guard<std::mutex> lock(mu_);
      keys = keys_;
    }
    py::list out;
    for (const auto& [fqn, eid] : keys) {
      std::optional<api::Value> v = engine_->Lookup(fqn, eid);
      if (!v) continue;
      py::tuple e = Entry(fqn, *v);
      out.append(py::make_tuple(fqn, eid, e[0], e[1]));
    }
    return out;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return keys_.size();
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    // An execution in progress keeps the engine it started with.
    engine_ = std::make_shared<runtime::MemoryEngine>();
    keys_.clear();
  }

  std::shared_ptr<runtime::MemoryEngine> engine() const {
    std::lock_guard<std::mutex> lock(mu_);
    return engine_;
  }

  void Remember(std::string_view fqn, std::string_view entity_id) {
    std::lock_guard<std::mutex> lock(mu_);
    keys_.emplace(std::string(fqn), std::string(entity_id));
  }

 private:
  static py::tuple Entry(const std::string& fqn, const api::Value& v) {
    std::string text;
    if (base::Status s = api::AppendJson(text, v.Value); !s.ok()) {
      throw py::value_error(fqn + ": " + s.error().message());
    }
    return py::make_tuple(text, base::FormatRFC3339Nano(v.Timestamp));
  }

  mutable std::mutex mu_;
  std::shared_ptr<runtime::MemoryEngine> engine_;
  std::set<std::pair<std::string, std::string>> keys_;
};

py::str Text(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

// The records as fenra._emit_logs takes them.
py::list RecordsToPy(const std::vector<LogRecord>& records) {
  PyObject* list = RecordsToList(records);
  if (list == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(list);
}

// A program compiled for store-backed executions.
class StoreRuntime {
 public:
  StoreRuntime(const std::string& program, const std::string& fqn, const py::object& limits) {
    runtime::Init();
    auto rt = runtime::New(program, fqn, LimitsArg(limits));
    if (!rt.ok()) throw py::value_error(rt.error().message());
    rt_ = std::move(*rt);
  }

  // exec(store, payload_json, headers, entity_id, timestamp, limits) ->
  // (response_json, None, records) on success, (None, error, records) on
  // failure. headers: [(name, [values])] or None; timestamp: RFC 3339 text.
  py::tuple Exec(NativeStore& store, const std::string& payload_json, const py::object& headers,
                 const std::string& entity_id, const std::string& timestamp,
                 const py::object& limits) {
    runtime::ExecRequest req;
    base::Result<api::Any> payload = api::FromJson(payload_json);
    if (!payload.ok()) {
      return Failed("failed to unmarshal payload: " + payload.error().message(), {});
    }
    req.Payload = std::move(*payload);
    req.EntityID = entity_id;
    base::Result<base::Time> ts = base::ParseTime(base::kRFC3339, timestamp);
    if (!ts.ok()) return Failed(ts.error().message(), {});
    req.Timestamp = *ts;
    if (!headers.is_none()) {
      auto map = std::make_shared<runtime::HeaderMap>();
      for (py::handle item : headers) {
        auto [name, values] = item.cast<std::pair<std::string, std::vector<std::string>>>();
        (*map)[std::move(name)] = api::Slice<std::string>::Of(std::move(values));
      }
      req.Headers = std::move(map);
    }
    req.Limits = LimitsArg(limits);
    auto sink = std::make_shared<BufferSink>();
    req.Logger = base::Logger(sink, 0);
    std::shared_ptr<runtime::MemoryEngine> engine = store.engine();
    req.DependencyGetter = [engine](std::string_view fqn, std::string_view eid,
                                    const base::Time&) -> base::Result<api::Value> {
      base::Result<api::GetResult> r = engine->Get(nullptr, fqn, eid);
      if (!r.ok()) return r.error();
      return std::move(r->value);
    };

    std::string out;
    std::optional<std::string> error;
    {
      py::gil_scoped_release unlocked;
      error = Run(std::move(req), *engine, store, out);
    }
    if (error) return Failed(*error, sink->records);
    return py::make_tuple(Text(out), py::none(), RecordsToPy(sink->records));
  }

 private:
  static py::tuple Failed(const std::string& error, const std::vector<LogRecord>& records) {
    return py::make_tuple(py::none(), Text(error), RecordsToPy(records));
  }

  // Runs the request and applies its instructions; the error text, if any.
  std::optional<std::string> Run(runtime::ExecRequest req, runtime::MemoryEngine& engine,
                                 NativeStore& store, std::string& out) const {
    base::Result<std::shared_ptr<runtime::ExecResponse>> resp = rt_->Exec(std::move(req));
    if (!resp.ok()) return resp.error().message();
    if (base::Status s = runtime::AppendJson(out, **resp); !s.ok()) return s.error().message();
    const api::Slice<runtime::Instruction>& list = (*resp)->Instructions;
    for (int64_t i = 0; i < list.len(); ++i) {
      const runtime::Instruction& in = list[i];
      base::Status s = runtime::ApplyInstructions(nullptr, list.Subslice(i, i + 1), &engine);
      if (!s.ok()) {
        // Which of the program's instructions failed, and on which feature.
        return s.error().message() + " (instruction " + std::to_string(i + 1) + " of " +
               std::to_string(list.len()) + ", feature " + in.FQN + ")";
      }
      store.Remember(in.FQN, in.EntityID);
    }
    return std::nullopt;
  }

  std::shared_ptr<const runtime::Runtime> rt_;
};

}  // namespace

void RegisterStore(py::module_& m) {
  py::class_<NativeStore>(m, "MemoryStore")
      .def(py::init<>())
      .def("put", &NativeStore::Put)
      .def("lookup", &NativeStore::Lookup)
      .def("items", &NativeStore::Items)
      .def("clear", &NativeStore::Clear)
      .def("__len__", &NativeStore::Size);
  py::class_<StoreRuntime>(m, "StoreRuntime")
      .def(py::init<const std::string&, const std::string&, const py::object&>())
      .def("exec", &StoreRuntime::Exec);
}

}  // namespace fenra::pyext
