// The host request bridge: a request built from payload JSON whose feature
// reads call a host callable and whose logs are printed to standard output.
#include "capi/internal/bridge.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "api/api.h"
#include "base/time.h"
#include "capi/internal/access.h"
#include "capi/internal/py.h"
#include "capi/internal/registry.h"
#include "fenra.h"

namespace fenra::capi {

namespace {

// Writes one whole line to file descriptor 1. Lines go straight to the
// descriptor, unbuffered, so the host sees them in order with its own output
// once it flushes; the mutex keeps lines of concurrent requests whole.
void WriteStdout(std::string_view line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  while (!line.empty()) {
    ssize_t n = ::write(1, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard output
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// Turns the host's answer to one read into a feature value.
base::Result<api::Value> ReadPyVal(const PyVal& val) {
  api::Value v;
  v.Timestamp = val.Timestamp;
  v.Fresh = val.Fresh;
  if (!val.Value.empty()) {
    base::Result<api::Any> decoded = api::FromJson(val.Value);
    if (!decoded.ok()) {
      return base::Error::Wrap("failed to unmarshal value: " + decoded.error().message(),
                               decoded.error());
    }
    v.Value = std::move(decoded.value());
  }
  return v;
}

// Holds the host's interpreter lock for a scope (nesting inside a hold the
// calling thread already has).
class GilHold {
 public:
  GilHold() : state_(PyGILState_Ensure()) {}
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;
  ~GilHold() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

// A reference to the host callable that the request holds while it lives, so
// that a host dropping its own reference cannot leave the request pointing at
// a freed object.
class HostCallable {
 public:
  explicit HostCallable(PyObject* obj) : obj_(obj) {
    if (obj_ != nullptr) Py_IncRef(obj_);
  }
  HostCallable(const HostCallable&) = delete;
  HostCallable& operator=(const HostCallable&) = delete;
  ~HostCallable() {
    if (obj_ == nullptr) return;
    // The last holder may let go outside any call from the host.
    GilHold gil;
    Py_DecRef(obj_);
  }
  PyObject* get() const { return obj_; }

 private:
  PyObject* obj_;
};

// Checks that a text can become a host text object unchanged.
std::string CheckHostText(std::string_view what, std::string_view s) {
  if (s.find('\0') != std::string_view::npos) {
    return "cannot pass the " + std::string(what) + " to the host callback: it holds a zero byte";
  }
  if (!base::ValidUTF8(s)) {
    return "cannot pass the " + std::string(what) + " to the host callback: not valid UTF-8";
  }
  return "";
}

// Calls the host callable with (fqn, entity id, time text, PyVal handle) while
// holding the interpreter lock; the result is the callable's bytes up to the
// first zero byte. A callable that raises, or returns anything but bytes,
// fails the read (the host's exception is printed to its standard error).
std::string CallHostLocked(PyObject* callable, const std::string& fqn, const std::string& entity_id,
                           const std::string& timestamp, const std::shared_ptr<PyVal>& val) {
  PyObject* args = PyTuple_New(4);
  if (args == nullptr) {
    if (PyErr_Occurred() != nullptr) PyErr_Print();
    return "failed to call the host callback for feature " + fqn;
  }
  int64_t handle = Register<PyVal>("*fenra.PyVal", val);
  PyObject* items[4] = {
      Py_BuildValue("s", fqn.c_str()),
      Py_BuildValue("s", entity_id.c_str()),
      Py_BuildValue("s", timestamp.c_str()),
      Py_BuildValue("k", static_cast<unsigned long>(handle)),
  };
  bool built = true;
  for (long i = 0; i < 4; ++i) {
    if (items[i] == nullptr) {
      built = false;
      continue;
    }
    PyTuple_SetItem(args, i, items[i]);
  }
  if (!built) {
    Py_DecRef(args);
    if (PyErr_Occurred() != nullptr) PyErr_Print();
    return "failed to call the host callback for feature " + fqn;
  }
  PyObject* result = PyObject_CallObject(callable, args);
  Py_DecRef(args);
  if (PyErr_Occurred() != nullptr) PyErr_Print();
  if (result == nullptr) return "the host callback for feature " + fqn + " raised an exception";
  std::string text;
  if (const char* bytes = PyBytes_AsString(result)) {
    text = bytes;
  } else {
    if (PyErr_Occurred() != nullptr) PyErr_Print();
    text = "the host callback for feature " + fqn + " returned a value that is not bytes";
  }
  Py_DecRef(result);
  return text;
}

// Forwards one feature read to the host callable.
std::string CallHost(const HostCallable& host, std::string_view fqn, std::string_view entity_id,
                     std::string_view timestamp, const std::shared_ptr<PyVal>& val) {
  PyObject* callable = host.get();
  // A host object that cannot be called answers every read with nothing.
  if (callable == nullptr || PyCallable_Check(callable) == 0) return "";
  if (std::string err = CheckHostText("feature name", fqn); !err.empty()) return err;
  if (std::string err = CheckHostText("entity id", entity_id); !err.empty()) return err;
  std::string f(fqn), e(entity_id), ts(timestamp);
  GilHold gil;
  return CallHostLocked(callable, f, e, ts, val);
}

}  // namespace

base::Logger StdoutLogger() {
  static const std::shared_ptr<base::LogSink> sink = base::NewLineSink(WriteStdout, 0);
  return base::Logger(sink, 0);
}

base::Result<std::shared_ptr<runtime::ExecRequest>> PyExecReq(std::string_view payload,
                                                              PyDepGetter getter) {
  auto req = std::make_shared<runtime::ExecRequest>();
  req->Logger = StdoutLogger();
  if (getter) {
    req->DependencyGetter = [getter = std::move(getter)](
                                std::string_view fqn, std::string_view entity_id,
                                const base::Time& ts) -> base::Result<api::Value> {
      auto val = std::make_shared<PyVal>();
      std::string text = getter(fqn, entity_id, base::FormatRFC3339(ts), val);
      if (!text.empty()) return base::Error(std::move(text));
      return ReadPyVal(*val);
    };
  }
  base::Result<api::Any> decoded = api::FromJson(payload);
  if (!decoded.ok()) {
    return base::Error::Wrap("failed to unmarshal payload: " + decoded.error().message(),
                             decoded.error());
  }
  req->Payload = std::move(decoded.value());
  return req;
}

}  // namespace fenra::capi

extern "C" {

int64_t fenra_PyExecReq(const char* payload, void* callable) {
  return fenra::capi::Guarded<int64_t>(-1, [&]() -> int64_t {
    auto host = std::make_shared<fenra::capi::HostCallable>(static_cast<PyObject*>(callable));
    auto req = fenra::capi::PyExecReq(
        fenra::capi::TextIn(payload),
        [host](std::string_view fqn, std::string_view entity_id, std::string_view timestamp,
               const std::shared_ptr<fenra::capi::PyVal>& val) {
          return fenra::capi::CallHost(*host, fqn, entity_id, timestamp, val);
        });
    if (!req.ok()) {
      fenra::capi::RaiseRuntimeError(req.error().message());
      return -1;
    }
    return fenra::capi::Register<fenra::runtime::ExecRequest>("fenra.ExecRequest",
                                                              std::move(req.value()));
  });
}

}  // extern "C"
