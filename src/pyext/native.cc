// fenra._native: the Python package's fast path. One call runs one request
// (or a batch of them): the payload converts straight from Python objects,
// feature reads reach a Python callable or a pre-converted mapping, and the
// response comes back as Python objects. Conversions follow the JSON bridge
// value for value (numbers become 64-bit floats, results read back the way
// the JSON writer and json.loads would give them), so a program gives the
// same results on both paths.
//
// Threads: `exec` runs the program on the calling thread with the
// interpreter lock released; `exec_many` spreads a batch over native
// threads. Python objects are touched only with the lock held. SIGINT is
// watched while programs run: a chained handler wakes a watcher thread that
// cancels every execution in progress, and the caller then raises the
// KeyboardInterrupt Python recorded.
#define PY_SSIZE_T_CLEAN  // Py_BuildValue's # formats take Py_ssize_t
#include <pybind11/pybind11.h>
// pybind11 includes Python.h; the datetime API is not part of it.
#include <datetime.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <structmember.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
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
namespace sl = fenra::starlark;

namespace fenra::pyext {
namespace {

// The attributes of fenra.Response that the fast path sets, in this order:
// value, entity_id, _timestamp, _instructions, _instructions_json, _raw.
constexpr int kResponseSlots = 6;

// Objects fetched once at import.
struct Globals {
  PyObject* error = nullptr;          // fenra.Error
  PyObject* json_loads = nullptr;     // json.loads
  PyObject* response = nullptr;       // fenra.Response
  PyObject* emit_logs = nullptr;      // fenra._emit_logs(records, log)
  PyObject* utc = nullptr;            // datetime.timezone.utc
  PyObject* timezone = nullptr;       // datetime.timezone
  PyObject* s_value = nullptr;        // interned attribute names of Response
  PyObject* s_entity_id = nullptr;
  PyObject* s_timestamp = nullptr;
  PyObject* s_instructions = nullptr;
  PyObject* s_instructions_json = nullptr;
  PyObject* s_raw = nullptr;
  PyObject* s_utcoffset = nullptr;
  PyObject* s_payload = nullptr;  // interned keys of exec_many's requests
  PyObject* s_headers = nullptr;
  PyObject* s_request_timestamp = nullptr;
  // The Response attributes' names, and where each lives in an instance
  // when it is a __slots__ member (0 when it is not).
  PyObject* slot_names[kResponseSlots] = {};
  Py_ssize_t slot_offsets[kResponseSlots] = {};
};
Globals g;

// Owns one reference.
struct Ref {
  PyObject* p = nullptr;
  Ref() = default;
  explicit Ref(PyObject* o) : p(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~Ref() { Py_XDECREF(p); }
  PyObject* release() { return std::exchange(p, nullptr); }
  explicit operator bool() const { return p != nullptr; }
};

// Where a value sits inside a request or a response, for error texts:
// payload["a"][2]. Nodes live on the stack of the recursive conversion.
struct Path {
  const Path* parent = nullptr;
  const char* root = nullptr;  // set on the root only
  PyObject* key = nullptr;     // a dict key (any object), or
  Py_ssize_t index = -1;       // a list index
  const std::string* name = nullptr;  // a native map key
  const char* field = nullptr;        // a field after the index: ".value"

  std::string Text() const {
    std::string out = parent ? parent->Text() : std::string(root ? root : "value");
    if (name != nullptr) {
      out += "[\"" + *name + "\"]";
    } else if (key != nullptr) {
      PyObject* r = PyObject_Repr(key);
      const char* s = r ? PyUnicode_AsUTF8(r) : nullptr;
      if (s == nullptr) PyErr_Clear();
      out += "[" + std::string(s ? s : "?") + "]";
      Py_XDECREF(r);
    } else if (index >= 0) {
      out += "[" + std::to_string(index) + "]";
    }
    if (field != nullptr) out += field;
    return out;
  }
};

// A failure carried back to Python as fenra.Error (or, with `type`, as that
// exception type). `cause` holds a Python exception that should be chained.
struct Fail {
  std::string message;
  PyObject* type = nullptr;  // borrowed; null means fenra.Error
};

// Sets the pending Python exception for a failure.
void Raise(const Fail& f) {
  PyErr_SetString(f.type ? f.type : g.error, f.message.c_str());
}

std::string TypeName(PyObject* o) { return Py_TYPE(o)->tp_name; }

// Python to host values -------------------------------------------------------

constexpr int kMaxDepth = 200;

std::optional<Fail> ToAny(PyObject* o, const Path& at, int depth, api::Any& out);

// The text json.dumps writes for a non-text dict key, or nothing when it
// takes no such key.
std::optional<std::string> KeyText(PyObject* k) {
  if (k == Py_True) return "true";
  if (k == Py_False) return "false";
  if (k == Py_None) return "null";
  PyObject* r = nullptr;
  if (PyLong_Check(k)) {
    r = PyLong_Type.tp_repr(k);
  } else if (PyFloat_Check(k)) {
    double d = PyFloat_AS_DOUBLE(k);
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    r = PyFloat_Type.tp_repr(k);
  } else {
    return std::nullopt;
  }
  if (r == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(r, &n);
  std::string text = s ? std::string(s, static_cast<size_t>(n)) : std::string();
  Py_DECREF(r);
  return text;
}

// A Python text as UTF-8. A lone surrogate (which json.dumps writes as an
// escape, and the JSON reader turns into U+FFFD) becomes U+FFFD here too.
std::optional<Fail> Utf8(PyObject* s, const Path& at, std::string& out) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p != nullptr) {
    out.assign(p, static_cast<size_t>(n));
    return std::nullopt;
  }
  PyErr_Clear();
  // surrogatepass writes each surrogate as the three bytes ED A0..BF xx.
  PyObject* b = PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass");
  if (b == nullptr) {
    PyErr_Clear();
    return Fail{at.Text() + ": text is not valid Unicode"};
  }
  const char* q = PyBytes_AS_STRING(b);
  size_t len = static_cast<size_t>(PyBytes_GET_SIZE(b));
  out.clear();
  out.reserve(len);
  auto surrogate = [&](size_t i) -> int {  // the surrogate encoded at q[i], or -1
    if (i + 2 >= len || static_cast<unsigned char>(q[i]) != 0xED ||
        (static_cast<unsigned char>(q[i + 1]) & 0xE0) != 0xA0)
      return -1;
    return 0xD000 | ((q[i + 1] & 0x3F) << 6) | (q[i + 2] & 0x3F);
  };
  for (size_t i = 0; i < len; ++i) {
    int hi = surrogate(i);
    if (hi < 0) {
      out += q[i];
      continue;
    }
    int lo = hi < 0xDC00 ? surrogate(i + 3) : -1;
    if (lo >= 0xDC00) {
      // A high and a low surrogate in a row make one character, as the JSON
      // reader reads the pair of escapes.
      base::AppendRune(out, static_cast<char32_t>(0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00)));
      i += 5;
    } else {
      out += "\xEF\xBF\xBD";
      i += 2;
    }
  }
  Py_DECREF(b);
  return std::nullopt;
}

// The text of an exact str whose characters are all ASCII, read in place
// (such a str stores its text right after its header); false for any other
// value, which the caller reads through the C API.
[[gnu::always_inline]] inline bool InlineAscii(PyObject* o, std::string_view& out) {
  if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_COMPACT_ASCII(o)) return false;
  out = std::string_view(static_cast<const char*>(PyUnicode_DATA(o)),
                         static_cast<size_t>(PyUnicode_GET_LENGTH(o)));
  return true;
}

// An exact int of at most one digit (below 2^30 in magnitude), read in place
// as the 64-bit float the JSON reader makes of it; false for any other value.
[[gnu::always_inline]] inline bool SmallInt(PyObject* o, double& out) {
#if PY_VERSION_HEX < 0x030C0000
  if (!PyLong_CheckExact(o)) return false;
  Py_ssize_t size = Py_SIZE(o);
  if (size < -1 || size > 1) return false;
  out = static_cast<double>(size) *
        static_cast<double>(reinterpret_cast<PyLongObject*>(o)->ob_digit[0]);
  return true;
#else
  (void)o;
  (void)out;
  return false;
#endif
}

// A payload value of the kinds most payloads are made of, read in place
// without a C-API call: an exact str of ASCII text, a finite float or a small
// int (both as the 64-bit float the JSON reader makes), None or a bool. Both
// payload roads (ToStar, ToTape) take these values through it, so that they
// read them alike.
struct InPlace {
  enum class Kind { kText, kNumber, kNone, kTrue, kFalse } kind;
  std::string_view text;
  double number = 0;
};

// False, reading nothing, for any other value.
[[gnu::always_inline]] inline bool ReadInPlace(PyObject* o, InPlace& out) {
  if (InlineAscii(o, out.text)) {
    out.kind = InPlace::Kind::kText;
  } else if (PyFloat_CheckExact(o) && std::isfinite(PyFloat_AS_DOUBLE(o))) {
    out.kind = InPlace::Kind::kNumber;
    out.number = PyFloat_AS_DOUBLE(o);
  } else if (SmallInt(o, out.number)) {
    out.kind = InPlace::Kind::kNumber;
  } else if (o == Py_None) {
    out.kind = InPlace::Kind::kNone;
  } else if (o == Py_True || o == Py_False) {
    out.kind = o == Py_True ? InPlace::Kind::kTrue : InPlace::Kind::kFalse;
  } else {
    return false;
  }
  return true;
}

// A Python int as the JSON reader reads the same literal: a 64-bit float,
// unless the float cannot hold it exactly and it fits 64 bits, when it stays an
// exact signed or unsigned integer (long ids).
struct IntRead {
  enum class Kind { Float, Int, Uint } kind = Kind::Float;
  double d = 0;
  int64_t i = 0;
  uint64_t u = 0;
};

std::optional<Fail> ReadInt(PyObject* o, const Path& at, IntRead& out) {
  int overflow = 0;
  long long i = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow == 0 && !(i == -1 && PyErr_Occurred())) {
    double d = static_cast<double>(i);
    // 2^63 is the first double beyond int64; below it the cast back is exact.
    if (d < 9223372036854775808.0 && static_cast<long long>(d) == i) {
      out.kind = IntRead::Kind::Float;
      out.d = d;
    } else {
      out.kind = IntRead::Kind::Int;
      out.i = i;
    }
    return std::nullopt;
  }
  PyErr_Clear();
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      double d = static_cast<double>(u);
      if (d < 18446744073709551616.0 && static_cast<unsigned long long>(d) == u) {
        out.kind = IntRead::Kind::Float;
        out.d = d;
      } else {
        out.kind = IntRead::Kind::Uint;
        out.u = u;
      }
      return std::nullopt;
    }
    PyErr_Clear();
  }
  double d = PyLong_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return Fail{at.Text() + ": integer too large for a 64-bit float"};
  }
  out.kind = IntRead::Kind::Float;
  out.d = d;
  return std::nullopt;
}

std::optional<Fail> IntToAny(PyObject* o, const Path& at, api::Any& out) {
  IntRead r;
  if (auto f = ReadInt(o, at, r)) return f;
  switch (r.kind) {
    case IntRead::Kind::Float:
      out = api::Any::Float(r.d);
      break;
    case IntRead::Kind::Int:
      out = api::Any::Int(r.i);
      break;
    case IntRead::Kind::Uint:
      out = api::Any::Uint(r.u);
      break;
  }
  return std::nullopt;
}

// Dict keys as interned strings. A payload's keys repeat from request to
// request (records of one shape), and an interned key costs the execution
// no allocation and no hashing, and matches the program's own constant keys
// by identity. Interned strings live as long as the process, so only short
// keys are interned, and only kMaxKeys distinct texts in all; past that,
// keys are made on the execution's heap as any other string. Used only with
// the interpreter lock held, which guards it.
class KeyCache {
 public:
  // The interned string for a str key, or null when it is not interned.
  const sl::String* Get(PyObject* key, std::string_view text) {
    // Only an exact str: a subclass may hash in Python code, which must not
    // run while a dict is being read.
    if (text.empty() || text.size() > kMaxKeyLen || !PyUnicode_CheckExact(key)) return nullptr;
    // A dict's str keys have their hash computed and kept in the object.
    Py_hash_t h = reinterpret_cast<PyASCIIObject*>(key)->hash;
    if (h == -1) {
      h = PyObject_Hash(key);
      if (h == -1) {
        PyErr_Clear();
        return nullptr;
      }
    }
    Slot& slot = slots_[static_cast<size_t>(h) % kSlots];
    // The slot holds a reference to the key it last answered, so the same
    // object (the usual case: records of one shape share their key objects)
    // is known by its address.
    if (slot.key == key) return slot.string;
    return Miss(slot, key, text);
  }

 private:
  static constexpr size_t kMaxKeyLen = 64;
  static constexpr size_t kMaxKeys = 1 << 14;
  static constexpr size_t kSlots = 512;
  struct Slot {
    PyObject* key = nullptr;  // a reference held by the cache
    const sl::String* string = nullptr;
  };

  [[gnu::noinline]] const sl::String* Miss(Slot& slot, PyObject* key, std::string_view text) {
    const sl::String* s = nullptr;
    if (slot.string != nullptr && slot.string->view() == text) {
      s = slot.string;
    } else if (auto it = known_.find(text); it != known_.end()) {
      s = *it;
    } else {
      if (known_.size() >= kMaxKeys) return nullptr;
      s = sl::String::Intern(text);
      known_.insert(s);
    }
    Py_XSETREF(slot.key, Py_NewRef(key));
    slot.string = s;
    return s;
  }

  struct ByText {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    size_t operator()(const sl::String* s) const { return (*this)(s->view()); }
  };
  struct SameText {
    using is_transparent = void;
    static std::string_view V(std::string_view s) { return s; }
    static std::string_view V(const sl::String* s) { return s->view(); }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return V(a) == V(b);
    }
  };
  std::array<Slot, kSlots> slots_{};
  std::unordered_set<const sl::String*, ByText, SameText> known_;
};
KeyCache* keys = nullptr;  // made once at import, never freed

// Converts a Python value the way json.dumps followed by the library's JSON
// reader would: dicts become maps (json.dumps' key rules), lists and tuples
// untyped lists, numbers 64-bit floats (ints as IntToAny says).
std::optional<Fail> ToAny(PyObject* o, const Path& at, int depth, api::Any& out) {
  if (depth > kMaxDepth) return Fail{at.Text() + ": nested too deeply (a cycle?)"};
  if (o == Py_None) {
    out = api::Any();
    return std::nullopt;
  }
  if (o == Py_True || o == Py_False) {
    out = api::Any::Bool(o == Py_True);
    return std::nullopt;
  }
  if (PyUnicode_Check(o)) {
    std::string s;
    if (auto f = Utf8(o, at, s)) return f;
    out = api::Any::String(std::move(s));
    return std::nullopt;
  }
  if (PyFloat_Check(o)) {
    double d = PyFloat_AS_DOUBLE(o);
    if (!std::isfinite(d)) return Fail{at.Text() + ": " + (std::isnan(d) ? "NaN" : "an infinity") +
                                       " cannot be held by JSON"};
    out = api::Any::Float(d);
    return std::nullopt;
  }
  if (PyLong_Check(o)) return IntToAny(o, at, out);
  if (PyDict_Check(o)) {
    api::Map m;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &v)) {
      std::string key;
      if (PyUnicode_Check(k)) {
        Path kp{&at, nullptr, nullptr, -1, nullptr};
        kp.key = k;
        if (auto f = Utf8(k, kp, key)) return f;
      } else if (std::optional<std::string> t = KeyText(k)) {
        key = std::move(*t);
      } else {
        return Fail{at.Text() + ": a key of type " + TypeName(k) + " cannot be held by JSON"};
      }
      Path vp{&at, nullptr, k, -1, nullptr};
      api::Any item;
      // The dict may hold the only reference to v, and converting runs no
      // Python code that could change the dict, so v stays valid.
      if (auto f = ToAny(v, vp, depth + 1, item)) return f;
      m.Set(std::move(key), std::move(item));
    }
    out = api::Any::FromMap(std::move(m));
    return std::nullopt;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    std::vector<api::Any> items(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      Path ip{&at, nullptr, nullptr, i, nullptr};
      // A list can change size only by running Python code, which this loop
      // never does.
      if (auto f = ToAny(PySequence_Fast_GET_ITEM(o, i), ip, depth + 1,
                         items[static_cast<size_t>(i)])) {
        return f;
      }
    }
    out = api::Any::FromList(api::List::Of(api::ElemType(), std::move(items)));
    return std::nullopt;
  }
  return Fail{at.Text() + ": a value of type " + TypeName(o) + " cannot be held by JSON"};
}

// Converts a Python value straight to a script value on t: the value ToAny
// followed by the runtime's payload conversion would give (dicts, lists and
// scalars as the script's own; the same key rules, numbers and failures), in
// one pass and without host values in between.
std::optional<Fail> ToStar(PyObject* o, const Path& at, int depth, sl::Thread& t,
                           sl::Value& out);

// Converts a value ReadInPlace takes straight to a script value; false,
// converting nothing, for any other value, which ToStar converts.
[[gnu::always_inline]] inline bool ScalarToStar(PyObject* o, sl::Thread& t, sl::Value& out) {
  InPlace v;
  if (!ReadInPlace(o, v)) return false;
  switch (v.kind) {
    case InPlace::Kind::kText:
      out = sl::MakeString(t, v.text);
      break;
    case InPlace::Kind::kNumber:
      out = sl::Value::Float(v.number);
      break;
    case InPlace::Kind::kNone:
      out = sl::Value();
      break;
    case InPlace::Kind::kTrue:
    case InPlace::Kind::kFalse:
      out = sl::Value::Bool(v.kind == InPlace::Kind::kTrue);
      break;
  }
  return true;
}

// ToStar of a dict, apart from ToStar so that the scalars it converts do not
// pay for this function's frame.
[[gnu::noinline]] std::optional<Fail> DictToStar(PyObject* o, const Path& at, int depth,
                                                 sl::Thread& t, sl::Value& out) {
  auto* d = t.heap().New<sl::Dict>();
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  Py_ssize_t pos = 0;
  // Most payload dicts are small records under str keys, which are
  // distinct as texts: their entries are gathered here and the table is
  // filled at its final size, with no lookups.
  constexpr Py_ssize_t kRecord = 16;
  const Py_ssize_t size = PyDict_GET_SIZE(o);
  if (size <= kRecord) {
    // Raw storage, each slot made as it is filled: zeroing all 32 slots
    // first cost more than filling the few a record has.
    alignas(sl::Value) unsigned char rk_bytes[kRecord * sizeof(sl::Value)];
    alignas(sl::Value) unsigned char rv_bytes[kRecord * sizeof(sl::Value)];
    auto* rk = reinterpret_cast<sl::Value*>(rk_bytes);
    auto* rv = reinterpret_cast<sl::Value*>(rv_bytes);
    Py_ssize_t n = 0;
    while (PyDict_Next(o, &pos, &k, &v)) {
      std::string_view text;
      if (!InlineAscii(k, text)) {
        Py_ssize_t len = 0;
        const char* p = PyUnicode_Check(k) ? PyUnicode_AsUTF8AndSize(k, &len) : nullptr;
        if (p == nullptr) {
          PyErr_Clear();
          n = -1;
          break;
        }
        text = std::string_view(p, static_cast<size_t>(len));
      }
      if (n == kRecord) {
        n = -1;
        break;
      }
      const sl::String* interned = keys->Get(k, text);
      new (&rk[n]) sl::Value(interned != nullptr ? sl::Value(const_cast<sl::String*>(interned))
                                                 : sl::MakeString(t, text));
      sl::Value* slot = new (&rv[n]) sl::Value();
      if (!ScalarToStar(v, t, *slot)) {
        Path vp{&at, nullptr, k, -1, nullptr};
        if (auto f = ToStar(v, vp, depth + 1, t, *slot)) return f;
      }
      ++n;
    }
    if (n >= 0) {
      if (base::Status st = d->table().FillDistinct(t, rk, rv, static_cast<size_t>(n));
          !st.ok()) {
        return Fail{st.error().message()};
      }
      out = sl::Value(d);
      return std::nullopt;
    }
    pos = 0;  // a key that is not plain text: the general way, from the start
  }
  while (PyDict_Next(o, &pos, &k, &v)) {
    sl::Value key;
    if (PyUnicode_Check(k)) {
      Py_ssize_t n = 0;
      const char* p = PyUnicode_AsUTF8AndSize(k, &n);
      const sl::String* interned =
          p != nullptr ? keys->Get(k, std::string_view(p, static_cast<size_t>(n))) : nullptr;
      if (interned != nullptr) {
        key = sl::Value(const_cast<sl::String*>(interned));
      } else {
        if (p == nullptr) PyErr_Clear();
        Path kp{&at, nullptr, k, -1, nullptr};
        if (auto f = ToStar(k, kp, depth, t, key)) return f;
      }
    } else if (std::optional<std::string> text = KeyText(k)) {
      key = sl::MakeString(t, *text);
    } else {
      return Fail{at.Text() + ": a key of type " + TypeName(k) + " cannot be held by JSON"};
    }
    Path vp{&at, nullptr, k, -1, nullptr};
    sl::Value item;
    if (auto f = ToStar(v, vp, depth + 1, t, item)) return f;
    if (base::Status st = d->Set(t, key, item); !st.ok()) return Fail{st.error().message()};
  }
  out = sl::Value(d);
  return std::nullopt;
}

std::optional<Fail> ToStar(PyObject* o, const Path& at, int depth, sl::Thread& t,
                           sl::Value& out) {
  if (depth > kMaxDepth) return Fail{at.Text() + ": nested too deeply (a cycle?)"};
  if (ScalarToStar(o, t, out)) return std::nullopt;
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (p != nullptr) {
      out = sl::MakeString(t, std::string_view(p, static_cast<size_t>(n)));
      return std::nullopt;
    }
    PyErr_Clear();
    std::string text;  // lone surrogates: Utf8's replacements
    if (auto f = Utf8(o, at, text)) return f;
    out = sl::MakeString(t, text);
    return std::nullopt;
  }
  if (PyFloat_Check(o)) {
    double d = PyFloat_AS_DOUBLE(o);
    if (!std::isfinite(d)) return Fail{at.Text() + ": " + (std::isnan(d) ? "NaN" : "an infinity") +
                                       " cannot be held by JSON"};
    out = sl::Value::Float(d);
    return std::nullopt;
  }
  if (PyLong_Check(o)) {
    IntRead r;
    if (auto f = ReadInt(o, at, r)) return f;
    switch (r.kind) {
      case IntRead::Kind::Float:
        out = sl::Value::Float(r.d);
        break;
      case IntRead::Kind::Int:
        out = sl::Value::Int(r.i);
        break;
      case IntRead::Kind::Uint:
        out = sl::IntFromUint64(t.heap(), r.u);
        break;
    }
    return std::nullopt;
  }
  if (PyDict_Check(o)) return DictToStar(o, at, depth, t, out);
  if (PyList_Check(o) || PyTuple_Check(o)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    auto* l = t.heap().New<sl::List>(t.heap());
    l->items().reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* e = PySequence_Fast_GET_ITEM(o, i);
      sl::Value item;
      if (!ScalarToStar(e, t, item)) {
        Path ip{&at, nullptr, nullptr, i, nullptr};
        if (auto f = ToStar(e, ip, depth + 1, t, item)) return f;
      }
      l->items().push_back(item);
    }
    out = sl::Value(l);
    return std::nullopt;
  }
  return Fail{at.Text() + ": a value of type " + TypeName(o) + " cannot be held by JSON"};
}

// Payload tapes -------------------------------------------------------------------
//
// A batch's payloads are converted with the interpreter lock held and read
// once the program runs without it, so each is first written into a flat
// byte string, its tape: one tag byte per value, then its contents. The run
// reads the tape straight into script values. Writing it follows ToAny's rules and failures, and
// reading gives what ToStar gives, without the host values in between.
//
//   'N' none, 'T' true, 'F' false, 'D' double, 'I' int64, 'U' uint64,
//   'S' u32 length + UTF-8 bytes, 'L' u32 count + items,
//   'M' u32 count + (key, value) pairs, a key being 'S' u32 length + key
//   bytes, or 'K' and the address of an interned string (see KeyCache);
//   'R' in place of 'M' when the keys are distinct texts (a dict's str keys).

// A growing byte buffer: a job slot's payload tape, or a job's packed
// outcome. It may start in storage of its owner's, and keeps what it grew
// into for the requests that follow.
struct TapeBuffer {
  TapeBuffer() = default;
  // Starts in storage of the caller's, which must outlive the buffer's use.
  TapeBuffer(char* start, size_t capacity)
      : data(start), capacity(capacity), first(start), first_capacity(capacity) {}
  TapeBuffer(const TapeBuffer&) = delete;
  TapeBuffer& operator=(const TapeBuffer&) = delete;
  char* data = nullptr;
  size_t size = 0;  // written
  size_t capacity = 0;
  std::unique_ptr<char[]> owned;  // what data points to, once grown
  char* first = nullptr;          // the owner's storage it started in, if any
  size_t first_capacity = 0;

  // Empties the buffer, and frees what it grew into beyond `keep` bytes.
  void Trim(size_t keep) {
    size = 0;
    if (owned && capacity > keep) {
      owned.reset();
      data = first;
      capacity = first_capacity;
    }
  }
};

// Appends to a tape buffer.
class TapeWriter {
 public:
  // `first` is the capacity the buffer starts with when it first grows.
  explicit TapeWriter(TapeBuffer& out, size_t first = 32 * 1024) : out_(out), first_(first) {}
  [[gnu::always_inline]] void Tag(char c) { *Room(1) = c; }
  template <typename T>
  [[gnu::always_inline]] void Raw(T v) {
    std::memcpy(Room(sizeof v), &v, sizeof v);
  }
  // A tag followed by its raw contents, in one step.
  template <typename T>
  [[gnu::always_inline]] void Tagged(char c, T v) {
    char* p = Room(1 + sizeof v);
    *p = c;
    std::memcpy(p + 1, &v, sizeof v);
  }
  [[gnu::always_inline]] void Text(std::string_view text) {
    char* p = Room(sizeof(uint32_t) + text.size());
    auto n = static_cast<uint32_t>(text.size());
    std::memcpy(p, &n, sizeof n);
    std::memcpy(p + sizeof n, text.data(), text.size());
  }
  size_t Size() const { return out_.size; }
  void Patch(size_t at, char c) { out_.data[at] = c; }
  template <typename T>
  void PatchRaw(size_t at, T v) {
    std::memcpy(out_.data + at, &v, sizeof v);
  }

 private:
  [[gnu::always_inline]] char* Room(size_t k) {
    if (out_.capacity - out_.size < k) [[unlikely]]
      Grow(k);
    char* p = out_.data + out_.size;
    out_.size += k;
    return p;
  }
  [[gnu::noinline]] void Grow(size_t k) {
    size_t capacity = std::max({out_.capacity * 2, out_.size + k, first_});
    auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
    if (out_.size > 0) std::memcpy(bytes.get(), out_.data, out_.size);
    out_.owned = std::move(bytes);
    out_.data = out_.owned.get();
    out_.capacity = capacity;
  }
  TapeBuffer& out_;
  size_t first_;
};

// Appends a value ReadInPlace takes; false, writing nothing, for any other
// value, which ToTape writes.
[[gnu::always_inline]] inline bool ScalarToTape(PyObject* o, TapeWriter& tape) {
  InPlace v;
  if (!ReadInPlace(o, v)) return false;
  switch (v.kind) {
    case InPlace::Kind::kText:
      tape.Tag('S');
      tape.Text(v.text);
      break;
    case InPlace::Kind::kNumber:
      tape.Tagged('D', v.number);
      break;
    case InPlace::Kind::kNone:
      tape.Tag('N');
      break;
    case InPlace::Kind::kTrue:
      tape.Tag('T');
      break;
    case InPlace::Kind::kFalse:
      tape.Tag('F');
      break;
  }
  return true;
}

// The payload keys a program reads (Runtime::PayloadKeysRead), interned: the
// only keys a payload's tape need hold.
struct PayloadKeys {
  std::vector<const sl::String*> keys;
  // `interned`: the key's interned string, or null when it has none.
  bool Has(const sl::String* interned, std::string_view text) const {
    for (const sl::String* k : keys) {
      if (k == interned || (interned == nullptr && k->view() == text)) return true;
    }
    return false;
  }
};

std::optional<Fail> ToTape(PyObject* o, const Path& at, int depth, TapeWriter& tape);

// Appends a dict to the tape (see ToTape). With `keep`, only the keys it
// has: every other value is checked as it would be converted, so that a
// payload JSON cannot hold fails alike, but left out.
std::optional<Fail> DictToTape(PyObject* o, const Path& at, int depth, TapeWriter& tape,
                               const PayloadKeys* keep) {
  if (static_cast<uint64_t>(PyDict_GET_SIZE(o)) > UINT32_MAX) return Fail{at.Text() + ": too many keys"};
  const size_t tag = tape.Size();
  tape.Tagged('M', static_cast<uint32_t>(PyDict_GET_SIZE(o)));
  uint32_t written = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  Py_ssize_t pos = 0;
  bool texts = true;  // every key a str with a text of its own
  while (PyDict_Next(o, &pos, &k, &v)) {
    // The key: interned, or a text (in place, or made here).
    const sl::String* interned = nullptr;
    std::string_view view;
    std::string made;
    if (PyUnicode_Check(k)) {
      bool utf8 = InlineAscii(k, view);
      if (!utf8) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(k, &n);
        if (p == nullptr) {
          PyErr_Clear();
          texts = false;
        } else {
          view = std::string_view(p, static_cast<size_t>(n));
          utf8 = true;
        }
      }
      if (utf8) interned = keys->Get(k, view);
      if (!utf8 || (interned == nullptr && view.size() > UINT32_MAX)) {
        Path kp{&at, nullptr, k, -1, nullptr};
        if (auto f = Utf8(k, kp, made)) return f;
        if (made.size() > UINT32_MAX) return Fail{kp.Text() + ": text too long"};
        view = made;
      }
    } else if (std::optional<std::string> key = KeyText(k)) {
      texts = false;
      made = *std::move(key);
      view = made;
    } else {
      return Fail{at.Text() + ": a key of type " + TypeName(k) + " cannot be held by JSON"};
    }
    if (keep != nullptr && !keep->Has(interned, view)) {
      InPlace scalar;
      if (ReadInPlace(v, scalar)) continue;  // cannot fail
      thread_local TapeBuffer scratch;
      scratch.Trim(64 * 1024);
      TapeWriter check(scratch);
      Path vp{&at, nullptr, k, -1, nullptr};
      if (auto f = ToTape(v, vp, depth + 1, check)) return f;
      continue;
    }
    ++written;
    if (interned != nullptr) {
      tape.Tagged('K', interned);
    } else {
      tape.Tag('S');
      tape.Text(view);
    }
    if (ScalarToTape(v, tape)) continue;
    Path vp{&at, nullptr, k, -1, nullptr};
    if (auto f = ToTape(v, vp, depth + 1, tape)) return f;
  }
  tape.PatchRaw(tag + 1, written);
  // Distinct texts: the reader may fill the dict without looking keys up.
  if (texts) tape.Patch(tag, 'R');
  return std::nullopt;
}

// Appends a Python value to the tape; the failure is ToAny's. The values
// ScalarToTape takes are read in place; everything else goes through the C
// API as ToAny does.
std::optional<Fail> ToTape(PyObject* o, const Path& at, int depth, TapeWriter& tape) {
  if (depth > kMaxDepth) return Fail{at.Text() + ": nested too deeply (a cycle?)"};
  if (ScalarToTape(o, tape)) return std::nullopt;
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (p == nullptr || static_cast<uint64_t>(n) > UINT32_MAX) {
      PyErr_Clear();
      std::string utf8;
      if (auto f = Utf8(o, at, utf8)) return f;
      if (utf8.size() > UINT32_MAX) return Fail{at.Text() + ": text too long"};
      tape.Tag('S');
      tape.Text(utf8);
      return std::nullopt;
    }
    tape.Tag('S');
    tape.Text(std::string_view(p, static_cast<size_t>(n)));
    return std::nullopt;
  }
  if (PyFloat_Check(o)) {
    double d = PyFloat_AS_DOUBLE(o);
    if (!std::isfinite(d)) return Fail{at.Text() + ": " + (std::isnan(d) ? "NaN" : "an infinity") +
                                       " cannot be held by JSON"};
    tape.Tagged('D', d);
    return std::nullopt;
  }
  if (PyLong_Check(o)) {
    IntRead r;
    if (auto f = ReadInt(o, at, r)) return f;
    switch (r.kind) {
      case IntRead::Kind::Float:
        tape.Tagged('D', r.d);
        break;
      case IntRead::Kind::Int:
        tape.Tagged('I', r.i);
        break;
      case IntRead::Kind::Uint:
        tape.Tagged('U', r.u);
        break;
    }
    return std::nullopt;
  }
  if (PyDict_Check(o)) return DictToTape(o, at, depth, tape, nullptr);
  if (PyList_Check(o) || PyTuple_Check(o)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    if (static_cast<uint64_t>(n) > UINT32_MAX) return Fail{at.Text() + ": too many items"};
    tape.Tagged('L', static_cast<uint32_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(o, i);
      if (ScalarToTape(item, tape)) continue;
      Path ip{&at, nullptr, nullptr, i, nullptr};
      if (auto f = ToTape(item, ip, depth + 1, tape)) return f;
    }
    return std::nullopt;
  }
  return Fail{at.Text() + ": a value of type " + TypeName(o) + " cannot be held by JSON"};
}

template <typename T>
T GetRaw(const char*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

std::string_view GetText(const char*& p) {
  uint32_t n = GetRaw<uint32_t>(p);
  std::string_view text(p, n);
  p += n;
  return text;
}

base::Result<sl::Value> FromTape(const char*& p, sl::Thread& t);

// Reads one value of a tape into `out` when it is a scalar or a text (most
// of a payload's values), without a call; false, reading nothing, for a
// container, which FromTape reads.
[[gnu::always_inline]] inline bool ScalarFromTape(const char*& p, sl::Thread& t, sl::Value& out) {
  switch (*p) {
    case 'N':
      out = sl::Value();
      break;
    case 'T':
      out = sl::Value::Bool(true);
      break;
    case 'F':
      out = sl::Value::Bool(false);
      break;
    case 'D':
      ++p;
      out = sl::Value::Float(GetRaw<double>(p));
      return true;
    case 'I':
      ++p;
      out = sl::Value::Int(GetRaw<int64_t>(p));
      return true;
    case 'U':
      ++p;
      out = sl::IntFromUint64(t.heap(), GetRaw<uint64_t>(p));
      return true;
    case 'S':
      ++p;
      out = sl::MakeString(t, GetText(p));
      return true;
    default:
      return false;
  }
  ++p;
  return true;
}

// Reads one value of a tape ToTape wrote, on t (no interpreter lock needed).
base::Result<sl::Value> FromTape(const char*& p, sl::Thread& t) {
  sl::Value scalar;
  if (ScalarFromTape(p, t, scalar)) return scalar;
  switch (*p++) {
    case 'L': {
      uint32_t n = GetRaw<uint32_t>(p);
      auto* l = t.heap().New<sl::List>(t.heap());
      l->items().reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        sl::Value item;
        if (!ScalarFromTape(p, t, item)) {
          base::Result<sl::Value> r = FromTape(p, t);
          if (!r.ok()) return r;
          item = *r;
        }
        l->items().push_back(item);
      }
      return sl::Value(l);
    }
    case 'R':
    case 'M': {
      const bool record = p[-1] == 'R';
      uint32_t n = GetRaw<uint32_t>(p);
      auto* d = t.heap().New<sl::Dict>();
      auto key = [&]() {
        return *p++ == 'K' ? sl::Value(const_cast<sl::String*>(GetRaw<const sl::String*>(p)))
                           : sl::MakeString(t, GetText(p));
      };
      constexpr uint32_t kRecord = 16;
      if (record && n <= kRecord) {
        // Raw storage, each slot made as it is filled (as DictToStar does).
        alignas(sl::Value) unsigned char key_bytes[kRecord * sizeof(sl::Value)];
        alignas(sl::Value) unsigned char value_bytes[kRecord * sizeof(sl::Value)];
        auto* keys = reinterpret_cast<sl::Value*>(key_bytes);
        auto* values = reinterpret_cast<sl::Value*>(value_bytes);
        for (uint32_t i = 0; i < n; ++i) {
          new (&keys[i]) sl::Value(key());
          sl::Value* v = new (&values[i]) sl::Value();
          if (!ScalarFromTape(p, t, *v)) {
            base::Result<sl::Value> item = FromTape(p, t);
            if (!item.ok()) return item;
            *v = *item;
          }
        }
        if (base::Status st = d->table().FillDistinct(t, keys, values, n); !st.ok()) {
          return st.error();
        }
        return sl::Value(d);
      }
      for (uint32_t i = 0; i < n; ++i) {
        sl::Value k = key();
        base::Result<sl::Value> item = FromTape(p, t);
        if (!item.ok()) return item;
        if (base::Status st = d->Set(t, k, *item); !st.ok()) return st.error();
      }
      return sl::Value(d);
    }
    default:
      return sl::Value();
  }
}

// Times ----------------------------------------------------------------------

int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The instant as the RFC 3339 reader gives it for a numeric offset: in the
// local zone when that zone has this offset then, else in a fixed zone.
base::Time AtOffset(int64_t unix_sec, int32_t nsec, int32_t offset) {
  base::Time t = base::Time::FromUnix(unix_sec, nsec);
  static const base::Location local = base::Location::Local();
  // The local zone's offset of the last second asked for: requests that
  // arrive together mostly share their second, and a zone lookup costs more
  // than the rest of the conversion.
  thread_local int64_t last_sec = INT64_MIN;
  thread_local int32_t last_offset = 0;
  if (unix_sec != last_sec) {
    last_offset = local.Lookup(unix_sec).offset;
    last_sec = unix_sec;
  }
  if (last_offset == offset) return t.In(local);
  return t.In(base::Location::Fixed("", offset));
}

// An aware datetime as the library's time (the package sends it as RFC 3339
// with microseconds; an offset with seconds is sent as UTC). Sets a Python
// exception (ValueError for a naive datetime) and returns false on failure.
bool DatetimeToTime(PyObject* dt, base::Time& out) {
  PyObject* tz = PyDateTime_DATE_GET_TZINFO(dt);
  int32_t offset = 0;
  if (tz != g.utc) {
    if (tz == Py_None) {
      PyErr_SetString(PyExc_ValueError, "timestamp must be an aware datetime (it has no tzinfo)");
      return false;
    }
    Ref off(PyObject_CallMethodNoArgs(dt, g.s_utcoffset));
    if (!off) return false;
    if (off.p == Py_None) {
      PyErr_SetString(PyExc_ValueError, "timestamp must be an aware datetime (it has no tzinfo)");
      return false;
    }
    int64_t secs = int64_t{PyDateTime_DELTA_GET_DAYS(off.p)} * 86400 +
                   PyDateTime_DELTA_GET_SECONDS(off.p);
    if (secs % 60 == 0 && PyDateTime_DELTA_GET_MICROSECONDS(off.p) == 0) {
      offset = static_cast<int32_t>(secs);
    } else {
      // Not a whole minute: RFC 3339 cannot write it, so the instant goes as UTC.
      offset = 0;
      int64_t wall = (DaysFromCivil(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt),
                                    PyDateTime_GET_DAY(dt)) *
                          86400 +
                      PyDateTime_DATE_GET_HOUR(dt) * 3600 + PyDateTime_DATE_GET_MINUTE(dt) * 60 +
                      PyDateTime_DATE_GET_SECOND(dt));
      int64_t us = int64_t{PyDateTime_DATE_GET_MICROSECOND(dt)} -
                   PyDateTime_DELTA_GET_MICROSECONDS(off.p);
      int64_t sec = wall - secs + (us < 0 ? -1 : 0);
      us = (us % 1000000 + 1000000) % 1000000;
      out = AtOffset(sec, static_cast<int32_t>(us * 1000), 0);
      return true;
    }
  }
  int64_t wall = DaysFromCivil(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt),
                               PyDateTime_GET_DAY(dt)) *
                     86400 +
                 PyDateTime_DATE_GET_HOUR(dt) * 3600 + PyDateTime_DATE_GET_MINUTE(dt) * 60 +
                 PyDateTime_DATE_GET_SECOND(dt);
  out = AtOffset(wall - offset, PyDateTime_DATE_GET_MICROSECOND(dt) * 1000, offset);
  return true;
}

// A request time argument: an aware datetime, an RFC 3339 text, or None for now.
bool TimeArg(PyObject* o, base::Time& out) {
  if (o == Py_None) {
    int64_t ns = base::Time::Now().UnixNano();
    // The package sends now with microseconds, in UTC.
    int64_t us = ns / 1000 - (ns % 1000 < 0 ? 1 : 0);
    int64_t sec = us / 1000000 - (us % 1000000 < 0 ? 1 : 0);
    out = AtOffset(sec, static_cast<int32_t>((us - sec * 1000000) * 1000), 0);
    return true;
  }
  if (PyDateTime_Check(o)) return DatetimeToTime(o, out);
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s == nullptr) return false;
    if (std::memchr(s, 0, static_cast<size_t>(n)) != nullptr) {
      PyErr_SetString(PyExc_ValueError, "timestamp contains a zero character");
      return false;
    }
    base::Result<base::Time> t = base::ParseTime(base::kRFC3339, std::string_view(s, n));
    if (!t.ok()) {
      PyErr_SetString(g.error, t.error().message().c_str());
      return false;
    }
    out = *t;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "timestamp must be a datetime or an RFC 3339 str, not %s",
               Py_TYPE(o)->tp_name);
  return false;
}

// A time as the aware datetime json.loads and datetime.fromisoformat give for
// its RFC 3339 text: microseconds (the rest of the fraction dropped), the
// offset in whole minutes, UTC for offset zero.
PyObject* TimeToDatetime(const base::Time& t, std::string_view what) {
  base::Civil c = t.civil();
  if (c.year < 1 || c.year > 9999) {
    std::string text = base::FormatRFC3339(t);
    PyErr_Format(g.error, "%s: time %s is outside what datetime can hold",
                 std::string(what).c_str(), text.c_str());
    return nullptr;
  }
  int32_t minutes = c.zone.offset / 60;
  PyObject* tz = g.utc;
  Ref owned;
  if (minutes != 0) {
    Ref delta(PyDelta_FromDSU(0, minutes * 60, 0));
    if (!delta) return nullptr;
    owned = Ref(PyObject_CallOneArg(g.timezone, delta.p));
    if (!owned) return nullptr;
    tz = owned.p;
  }
  return PyDateTimeAPI->DateTime_FromDateAndTime(
      static_cast<int>(c.year), c.month, c.day, c.hour, c.minute, c.second, c.nanosecond / 1000,
      tz, PyDateTimeAPI->DateTimeType);
}

// Host values to Python ------------------------------------------------------

PyObject* FromAny(const api::Any& v, const Path& at);

// A value the fast conversions do not cover (times, typed byte lists,
// protocol-buffer messages, 32-bit floats): through the JSON writer and
// json.loads, exactly as the bridge does.
PyObject* ViaJson(const api::Any& v, const Path& at) {
  std::string text;
  base::Status s = api::AppendJson(text, v);
  if (!s.ok()) {
    PyErr_Format(g.error, "%s: %s", at.Text().c_str(), s.error().message().c_str());
    return nullptr;
  }
  Ref str(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!str) return nullptr;
  return PyObject_CallOneArg(g.json_loads, str.p);
}

PyObject* FromAny(const api::Any& v, const Path& at) {
  switch (v.kind()) {
    case api::Kind::None:
      Py_RETURN_NONE;
    case api::Kind::Bool:
      return PyBool_FromLong(v.bool_value());
    case api::Kind::Int:
    case api::Kind::Int8:
    case api::Kind::Int16:
    case api::Kind::Int32:
    case api::Kind::Int64:
      return PyLong_FromLongLong(v.int_value());
    case api::Kind::Uint:
    case api::Kind::Uint8:
    case api::Kind::Uint16:
    case api::Kind::Uint32:
    case api::Kind::Uint64:
      return PyLong_FromUnsignedLongLong(v.uint_value());
    case api::Kind::Float64: {
      double d = v.float_value();
      if (!std::isfinite(d)) {
        PyErr_Format(g.error, "%s: %s cannot be held by JSON", at.Text().c_str(),
                     std::isnan(d) ? "NaN" : "an infinity");
        return nullptr;
      }
      // The JSON writer prints integral values below 1e21 without a fraction
      // or exponent, and json.loads reads those back as ints.
      if (std::fabs(d) < 1e21 && d == std::trunc(d)) return PyLong_FromDouble(d);
      return PyFloat_FromDouble(d);
    }
    case api::Kind::String: {
      const std::string& s = v.string_value();
      PyObject* r = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
      if (r != nullptr) return r;
      PyErr_Clear();
      return ViaJson(v, at);  // invalid UTF-8: the writer's replacement rules
    }
    case api::Kind::List: {
      const api::List& l = v.list();
      if (!l.has_buffer()) Py_RETURN_NONE;
      if (l.elem().typed() && l.elem().kind() == api::Kind::Uint8) return ViaJson(v, at);
      Ref out(PyList_New(l.len()));
      if (!out) return nullptr;
      for (int64_t i = 0; i < l.len(); ++i) {
        Path ip{&at, nullptr, nullptr, static_cast<Py_ssize_t>(i), nullptr};
        PyObject* item = FromAny(l[i], ip);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(out.p, i, item);
      }
      return out.release();
    }
    case api::Kind::Map: {
      // The writer sorts keys by their bytes; json.loads keeps that order.
      const auto& entries = v.map().entries();
      std::vector<const std::pair<std::string, api::Any>*> sorted;
      sorted.reserve(entries.size());
      for (const auto& e : entries) sorted.push_back(&e);
      std::sort(sorted.begin(), sorted.end(),
                [](auto* a, auto* b) { return a->first < b->first; });
      Ref out(PyDict_New());
      if (!out) return nullptr;
      for (const auto* e : sorted) {
        Path kp{&at, nullptr, nullptr, -1, &e->first};
        Ref key(PyUnicode_DecodeUTF8(e->first.data(), static_cast<Py_ssize_t>(e->first.size()),
                                     "replace"));
        if (!key) return nullptr;
        Ref item(FromAny(e->second, kp));
        if (!item) return nullptr;
        if (PyDict_SetItem(out.p, key.p, item.p) < 0) return nullptr;
      }
      return out.release();
    }
    default:
      return ViaJson(v, at);
  }
}

// Feature reads ----------------------------------------------------------------

// One feature read's answer before the request time is known: the value, its
// own timestamp if it has one, freshness. An empty answer (no value) keeps
// the zero time, as the bridge does.
struct Answer {
  bool empty = true;
  api::Any value;
  std::optional<base::Time> timestamp;
  bool fresh = false;
};

// A scalar answer (bool, int, float, str) straight as the script value a
// read gives for its host value (ToStar's conversion), made on t and held as
// api::Any::Script; anything else leaves `out` None for ToAny to convert. The
// failures are ToAny's.
std::optional<Fail> ScalarToScript(PyObject* o, const Path& at, sl::Thread& t, api::Any& out) {
  if (!(o == Py_True || o == Py_False || PyFloat_Check(o) || PyLong_Check(o) ||
        PyUnicode_Check(o))) {
    return std::nullopt;
  }
  sl::Value v;
  if (auto f = ToStar(o, at, 0, t, v)) return f;
  out = api::Any::Script(v);
  return std::nullopt;
}

// Interprets what a features callable (or a mapping entry) gave for one read:
// None, a value, or (value, timestamp[, fresh]). On failure returns the
// read's error text; a Python exception raised meanwhile is left pending.
// With a thread, a scalar value converts straight to a script value on it.
std::optional<std::string> ParseAnswer(PyObject* r, std::string_view fqn, Answer& out,
                                       sl::Thread* t = nullptr) {
  auto junk = [&](const std::string& what) {
    return "features returned " + what + " for " + std::string(fqn);
  };
  out = Answer();
  if (r == Py_None) return std::nullopt;
  PyObject* value = r;
  if (Py_IS_TYPE(r, &PyTuple_Type)) {
    Py_ssize_t n = PyTuple_GET_SIZE(r);
    if (n < 2 || n > 3) {
      return junk("a tuple of " + std::to_string(n) +
                  " items; want (value, timestamp[, fresh])");
    }
    value = PyTuple_GET_ITEM(r, 0);
    PyObject* ts = PyTuple_GET_ITEM(r, 1);
    if (n == 3) {
      PyObject* fresh = PyTuple_GET_ITEM(r, 2);
      if (!PyBool_Check(fresh)) return junk("fresh of type " + TypeName(fresh) + "; want a bool");
      out.fresh = fresh == Py_True;
    }
    if (ts != Py_None && !PyDateTime_Check(ts)) {
      return junk("a timestamp of type " + TypeName(ts) + "; want a datetime");
    }
    if (value == Py_None) {
      out.fresh = false;
      return std::nullopt;
    }
    if (ts != Py_None) {
      base::Time t;
      if (!DatetimeToTime(ts, t)) return std::string();  // the exception says why
      out.timestamp = t;
    }
  }
  Path root{nullptr, "value", nullptr, -1, nullptr};
  std::optional<Fail> f =
      t != nullptr ? ScalarToScript(value, root, *t, out.value) : std::optional<Fail>();
  if (!f && out.value.is_none() && value != Py_None) f = ToAny(value, root, 0, out.value);
  if (f) {
    out.timestamp.reset();
    return junk("a value JSON cannot hold (" + f->message + ")");
  }
  out.empty = false;
  return std::nullopt;
}

// The text of a Python exception as a read's error: "Type: message" or "Type".
std::string ExceptionText(PyObject* exc) {
  std::string text = Py_TYPE(exc)->tp_name;
  if (const char* dot = std::strrchr(text.c_str(), '.')) text = dot + 1;
  Ref s(PyObject_Str(exc));
  if (!s) {
    PyErr_Clear();
    return text;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.p, &n);
  if (p == nullptr) {
    PyErr_Clear();
    return text;
  }
  if (n > 0) text += ": " + std::string(p, static_cast<size_t>(n));
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// A features mapping read without the interpreter lock: {fqn: answer} and
// {(fqn, entity_id): answer}, converted once up front.
struct FeatureTable {
  // Looked up by views of the program's texts, without copying them.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, Answer, TextHash, std::equal_to<>> by_fqn;
  struct PairLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      int c = std::string_view(a.first).compare(std::string_view(b.first));
      return c < 0 || (c == 0 && std::string_view(a.second) < std::string_view(b.second));
    }
  };
  std::map<std::pair<std::string, std::string>, Answer, PairLess> by_entity;

  const Answer* Find(std::string_view fqn, std::string_view entity_id) const {
    if (!by_entity.empty()) {
      auto it = by_entity.find(std::make_pair(fqn, entity_id));
      if (it != by_entity.end()) return &it->second;
    }
    auto it = by_fqn.find(fqn);
    return it == by_fqn.end() ? nullptr : &it->second;
  }
};

// Builds the table; sets a Python exception and returns null on bad input.
std::shared_ptr<FeatureTable> MakeTable(PyObject* mapping) {
  auto table = std::make_shared<FeatureTable>();
  Ref items(PyMapping_Items(mapping));
  if (!items) return nullptr;
  Py_ssize_t n = PyList_GET_SIZE(items.p);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* kv = PyList_GET_ITEM(items.p, i);
    PyObject* k = PyTuple_GET_ITEM(kv, 0);
    PyObject* v = PyTuple_GET_ITEM(kv, 1);
    std::string fqn, eid;
    bool pair = false;
    Path kp{nullptr, "features", nullptr, -1, nullptr};
    kp.key = k;
    Path root{nullptr, "features", nullptr, -1, nullptr};
    if (PyUnicode_Check(k)) {
      if (auto f = Utf8(k, root, fqn)) return Raise(*f), nullptr;
    } else if (PyTuple_Check(k) && PyTuple_GET_SIZE(k) == 2 &&
               PyUnicode_Check(PyTuple_GET_ITEM(k, 0)) &&
               PyUnicode_Check(PyTuple_GET_ITEM(k, 1))) {
      if (auto f = Utf8(PyTuple_GET_ITEM(k, 0), root, fqn)) return Raise(*f), nullptr;
      if (auto f = Utf8(PyTuple_GET_ITEM(k, 1), root, eid)) return Raise(*f), nullptr;
      pair = true;
    } else {
      PyErr_Format(g.error,
                   "features: a key must be an FQN or an (FQN, entity id) tuple of str, not %s",
                   Py_TYPE(k)->tp_name);
      return nullptr;
    }
    Answer a;
    if (std::optional<std::string> err = ParseAnswer(v, fqn, a)) {
      if (PyErr_Occurred() == nullptr) {
        PyErr_Format(g.error, "%s: %s", kp.Text().c_str(), err->c_str());
      }
      return nullptr;
    }
    if (pair) {
      table->by_entity[{std::move(fqn), std::move(eid)}] = std::move(a);
    } else {
      table->by_fqn[std::move(fqn)] = std::move(a);
    }
  }
  return table;
}

// Logs -------------------------------------------------------------------------

PyObject* LogValueToPy(const base::LogValue& v) {
  if (std::holds_alternative<bool>(v)) return PyBool_FromLong(std::get<bool>(v));
  if (std::holds_alternative<int64_t>(v)) return PyLong_FromLongLong(std::get<int64_t>(v));
  if (std::holds_alternative<double>(v)) return PyFloat_FromDouble(std::get<double>(v));
  if (std::holds_alternative<std::string>(v)) {
    const std::string& s = std::get<std::string>(v);
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  }
  Py_RETURN_NONE;
}

}  // namespace

runtime::ExecLimits LimitsArg(py::handle limits) {
  runtime::ExecLimits l;
  if (limits.is_none()) return l;
  auto t = limits.cast<std::tuple<uint64_t, uint64_t, int64_t>>();
  l.MaxSteps = std::get<0>(t);
  l.MaxMemory = static_cast<size_t>(std::get<1>(t));
  l.Timeout = std::chrono::nanoseconds(std::get<2>(t));
  return l;
}

PyObject* RecordsToList(const std::vector<LogRecord>& records) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    const LogRecord& r = records[i];
    Ref fields(PyDict_New());
    if (!fields) return nullptr;
    for (const base::LogField& f : r.fields) {
      Ref v(LogValueToPy(f.value));
      if (!v || PyDict_SetItemString(fields.p, f.key.c_str(), v.p) < 0) return nullptr;
    }
    Ref err;
    if (r.error_text) {
      err = Ref(PyUnicode_DecodeUTF8(r.error_text->data(),
                                     static_cast<Py_ssize_t>(r.error_text->size()), "replace"));
    } else {
      err = Ref(Py_NewRef(Py_None));
    }
    PyObject* t = Py_BuildValue(
        "(Os#s#OO)", r.error ? Py_True : Py_False, r.name.data(),
        static_cast<Py_ssize_t>(r.name.size()), r.message.data(),
        static_cast<Py_ssize_t>(r.message.size()), err.p ? err.p : Py_None, fields.p);
    if (t == nullptr) return nullptr;
    PyList_SET_ITEM(list.p, static_cast<Py_ssize_t>(i), t);
  }
  return list.release();
}

namespace {

// Hands records to fenra._emit_logs(records, log).
bool EmitLogs(const std::vector<LogRecord>& records, PyObject* log) {
  if (records.empty()) return true;
  Ref list(RecordsToList(records));
  if (!list) return false;
  Ref r(PyObject_CallFunctionObjArgs(g.emit_logs, list.p, log, nullptr));
  return static_cast<bool>(r);
}

// Interrupts -------------------------------------------------------------------

// Executions in progress register their stop source here. A SIGINT handler,
// chained in front of Python's, posts a semaphore (async-signal-safe) that
// wakes the watcher thread, which cancels every execution in progress; the
// caller then raises the KeyboardInterrupt that Python's handler recorded.
//
// Checking the handler costs a system call, too much for every short
// execution, so the watcher does it: it ticks while executions run and puts
// the handler in place once one of them has run for a tick. Python puts its
// own handler back when signal.signal is called; the next long execution
// chains in front of it again.
struct Interrupts {
  std::mutex mu;
  class Cancellable* active = nullptr;  // executions in progress, a list
  uint64_t tick = 0;
  bool idle = true;  // the watcher sleeps until an execution wakes it
  bool watching = false;  // the watcher thread has been started
  sem_t wake;
};
// Made at import, and again in a child made by fork (whose copy may hold a
// lock a thread of the parent held, and has no watcher); never freed.
Interrupts* interrupts = nullptr;
Interrupts* NewInterrupts() {
  auto* i = new Interrupts();
  sem_init(&i->wake, 0, 0);
  return i;
}
struct sigaction previous_sigint;
std::atomic<bool> sigint_seen{false};

void OnSigint(int sig, siginfo_t* info, void* ctx) {
  sigint_seen.store(true, std::memory_order_relaxed);
  sem_post(&interrupts->wake);
  if (previous_sigint.sa_flags & SA_SIGINFO) {
    previous_sigint.sa_sigaction(sig, info, ctx);
  } else if (previous_sigint.sa_handler != SIG_DFL && previous_sigint.sa_handler != SIG_IGN) {
    previous_sigint.sa_handler(sig);
  }
}

// Puts the SIGINT handler in front of whatever handler is installed now.
// Does nothing when SIGINT is ignored or left to its default action (which
// ends the process anyway). Runs on the watcher thread only.
void WatchSigint() {
  struct sigaction cur;
  if (sigaction(SIGINT, nullptr, &cur) != 0) return;
  if ((cur.sa_flags & SA_SIGINFO) && cur.sa_sigaction == OnSigint) return;
  if (!(cur.sa_flags & SA_SIGINFO) && (cur.sa_handler == SIG_DFL || cur.sa_handler == SIG_IGN)) {
    return;
  }
  previous_sigint = cur;
  struct sigaction ours;
  std::memset(&ours, 0, sizeof ours);
  ours.sa_sigaction = OnSigint;
  ours.sa_flags = SA_SIGINFO | (cur.sa_flags & SA_ONSTACK);
  sigemptyset(&ours.sa_mask);
  sigaction(SIGINT, &ours, nullptr);
}

void StopAll();
bool RunningLong(uint64_t now);

void Watch() {
  constexpr long kTickNs = 20 * 1000 * 1000;
  int quiet_ticks = 0;
  for (;;) {
    bool idle;
    {
      std::lock_guard<std::mutex> lock(interrupts->mu);
      idle = interrupts->idle;
    }
    int r;
    if (idle) {
      r = sem_wait(&interrupts->wake);
    } else {
      timespec until;
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_nsec += kTickNs;
      if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
      }
      r = sem_timedwait(&interrupts->wake, &until);
    }
    bool interrupted = r == 0 && sigint_seen.exchange(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(interrupts->mu);
    if (interrupted) {
      StopAll();
    }
    uint64_t now = ++interrupts->tick;
    if (RunningLong(now)) WatchSigint();
    // After a second without executions the watcher sleeps until the next.
    quiet_ticks = interrupts->active == nullptr ? quiet_ticks + 1 : 0;
    if (quiet_ticks >= 50) interrupts->idle = true;
  }
}

// Registers a stop source for the time an execution (or batch) runs: a
// node of the watcher's list, on the stack of the execution's caller, so
// registering allocates nothing.
class Cancellable {
 public:
  explicit Cancellable(std::stop_source* s) : s_(s) {
    bool wake = false;
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(interrupts->mu);
      began_ = interrupts->tick;
      next_ = interrupts->active;
      if (next_ != nullptr) next_->prev_ = this;
      interrupts->active = this;
      wake = std::exchange(interrupts->idle, false);
      // The watcher starts with the first execution (of this process: a
      // child made by fork has none of its parent's threads).
      start = !std::exchange(interrupts->watching, true);
    }
    if (start) std::thread(Watch).detach();
    if (wake) sem_post(&interrupts->wake);
  }
  ~Cancellable() {
    std::lock_guard<std::mutex> lock(interrupts->mu);
    if (prev_ != nullptr) {
      prev_->next_ = next_;
    } else {
      interrupts->active = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
  }
  Cancellable(const Cancellable&) = delete;
  Cancellable& operator=(const Cancellable&) = delete;

 private:
  friend void StopAll();
  friend bool RunningLong(uint64_t now);
  std::stop_source* s_;
  uint64_t began_ = 0;  // the watcher's tick when it began
  Cancellable* prev_ = nullptr;
  Cancellable* next_ = nullptr;
};

// Cancels every execution in progress (interrupts->mu held).
void StopAll() {
  for (Cancellable* c = interrupts->active; c != nullptr; c = c->next_) c->s_->request_stop();
}

// Whether an execution in progress has run for two ticks by tick `now`
// (interrupts->mu held).
bool RunningLong(uint64_t now) {
  for (Cancellable* c = interrupts->active; c != nullptr; c = c->next_) {
    if (now - c->began_ >= 2) return true;
  }
  return false;
}

// The cores this process may run on: those of its CPU affinity (a container
// or taskset may allow fewer than the machine has), else the machine's.
size_t UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Execution ----------------------------------------------------------------------

// Takes the program's instructions without applying them anywhere: the
// response carries them back to Python. Reads go to the request's reader.
class NullEngine final : public api::Engine {
 public:
  base::Result<api::GetResult> Get(const api::Context*, std::string_view fqn,
                                   std::string_view) override {
    return base::Error("no reader for feature " + std::string(fqn));
  }
  base::Status Append(const api::Context*, std::string_view, std::string_view, const api::Any&,
                      const base::Time&) override {
    return {};
  }
  base::Status Incr(const api::Context*, std::string_view, std::string_view, const api::Any&,
                    const base::Time&) override {
    return {};
  }
  base::Status Set(const api::Context*, std::string_view, std::string_view, const api::Any&,
                   const base::Time&) override {
    return {};
  }
  base::Status Update(const api::Context*, std::string_view, std::string_view, const api::Any&,
                      const base::Time&) override {
    return {};
  }
  base::Result<api::Metadata> Metadata(const api::Context*, std::string_view fqn) override {
    return base::Error("no metadata for feature " + std::string(fqn));
  }
};
NullEngine null_engine;

// The texts a features callable receives as FQNs, kept between reads: a
// program reads the same few features on every request. Looked up by the
// address of the program's text (a constant of the compiled program) and
// confirmed by its bytes, since another text may later live at an address.
// Used only with the interpreter lock held.
class FqnCache {
 public:
  // A new reference to the str for fqn, or null with the exception set.
  PyObject* Get(std::string_view fqn) {
    Slot& slot = slots_[(reinterpret_cast<uintptr_t>(fqn.data()) >> 3) % kSlots];
    if (slot.data == fqn.data() && slot.text.size() == fqn.size() && slot.text == fqn) {
      return Py_NewRef(slot.str.p);
    }
    PyObject* str = PyUnicode_DecodeUTF8(fqn.data(), static_cast<Py_ssize_t>(fqn.size()), nullptr);
    if (str == nullptr || fqn.size() > kMaxLen) return str;
    slot.data = fqn.data();
    slot.text.assign(fqn);
    slot.str = Ref(Py_NewRef(str));
    return str;
  }

 private:
  static constexpr size_t kSlots = 64;
  static constexpr size_t kMaxLen = 256;
  struct Slot {
    const char* data = nullptr;
    std::string text;
    Ref str;
  };
  std::array<Slot, kSlots> slots_{};
};
FqnCache* fqns = nullptr;  // made once at import, never freed

// The instructions of a response, held natively until Python reads them:
// most callers want the value, and a batch's thousands of responses would
// otherwise each build a list of tuples and datetimes up front. They are
// held packed: one buffer per response instead of a vector of instructions
// with their strings and values, which a batch would keep alive by the
// thousand.
//
// Per instruction: i64 operation, u32 length + FQN, u32 length + entity id,
// a time ('R' the request's, 'X' + u32 index into `times`), a value
// ('N' none, 'T' true, 'F' false, 'I' i64, 'D' double, 'S' u32 length +
// bytes, 'A' + u32 index into `values`, for every other kind).
struct Packed {
  // A few instructions fit in the first bytes, which need no allocation.
  char first[224];
  TapeBuffer bytes{first, sizeof first};
  int64_t count = 0;
  base::Time time;  // the request's
  std::vector<base::Time> times;
  std::vector<api::Any> values;
};

// The parts of a successful response that Python sees, taken out of it as
// soon as the program ends, so that the response and what the execution
// allocated are freed then, while the job waits for its result to be made:
// the value packed as an instruction's value is (see Packed; scalars and texts
// in place, anything else kept as it is), the timestamp and the entity id.
struct Taken {
  char first[128];
  TapeBuffer value{first, sizeof first};
  std::vector<api::Any> values;
  base::Time timestamp;
  std::string entity_id;
};

// One request, converted and ready to run without Python; in a batch, a
// lane's slot serves request after request (see NativeRuntime::Batch).
struct Job {
  // The request, made with the interpreter lock held; the run makes its
  // ExecRequest from them (see Request).
  std::string entity;  // the entity id's text
  base::Time time;     // the request time
  std::shared_ptr<runtime::HeaderMap> headers;
  runtime::ExecLimits limits;
  // The payload as a tape (see ToTape), for the run to read without the
  // interpreter lock.
  const char* tape = nullptr;
  bool bad = false;  // the request failed to convert: nothing to run

  // Written by the run. The execution's outcome: a failure, or success with the response taken
  // apart into `taken` (see Take).
  std::optional<base::Result<std::shared_ptr<runtime::ExecResponse>>> result;
  Taken taken;
  // The instructions, packed as the program emitted them (see Packer), and
  // the failure of the first that cannot convert to Python.
  Packed packed;
  std::optional<std::string> packed_failure;
  BufferSink sink;

  // Python objects, touched with the interpreter lock held.
  // The request time to the second, as the features callable receives it.
  Ref when;
  // The caller's entity id, handed to the features callable for reads of
  // that entity, and its text.
  Ref entity_id;
  std::string_view entity_text;
  // The caller's timestamp when it is a datetime in UTC (timezone.utc): the
  // datetime the request time converts back to.
  Ref utc_timestamp;
  // The first Python exception a features callable raised.
  Ref exception;
  Ref failed;  // a conversion failure of this request: the exception object

  // Makes the job ready for the next request, as a new one would be, but
  // for what the run wrote, which the next run clears (ClearRun).
  // Called with the interpreter lock held.
  void ClearRequest() {
    entity.clear();
    time = base::Time();
    headers.reset();
    limits = {};
    tape = nullptr;
    bad = false;
    when = Ref();
    entity_id = Ref();
    entity_text = {};
    utc_timestamp = Ref();
    exception = Ref();
    failed = Ref();
  }

  // The request to execute. The job outlives the execution, which shares
  // its headers without counting a reference and logs to the job's sink.
  runtime::ExecRequest Request() {
    runtime::ExecRequest req;
    req.Headers =
        std::shared_ptr<runtime::HeaderMap>(std::shared_ptr<runtime::HeaderMap>(), headers.get());
    req.EntityID = entity;
    req.Timestamp = time;
    req.Limits = limits;
    req.Logger = base::Logger(std::shared_ptr<BufferSink>(std::shared_ptr<void>(), &sink), 0);
    return req;
  }

  // Clears what the last run wrote (on the running thread, which allocated
  // most of it).
  void ClearRun() {
    result.reset();
    taken.value.size = 0;
    taken.values.clear();
    taken.timestamp = base::Time();
    taken.entity_id.clear();
    packed.bytes.size = 0;
    packed.count = 0;
    packed.time = base::Time();
    packed.times.clear();
    packed.values.clear();
    packed_failure.reset();
    sink.records.clear();
  }
};

// Takes the pending Python exception as an object (with its traceback).
Ref FetchException() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return Ref();
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref(value);
}

// Raises an exception object, taking its reference.
void RaiseObject(PyObject* exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
}

// The text arguments' checks of the package: a str without zero characters.
bool TextArg(PyObject* o, const char* what, std::string& out) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s must be a str, not %s", what, Py_TYPE(o)->tp_name);
    return false;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) {
    PyErr_Clear();
    PyErr_Format(g.error, "%s is not valid Unicode (a lone surrogate)", what);
    return false;
  }
  if (std::memchr(s, 0, static_cast<size_t>(n)) != nullptr) {
    PyErr_Format(PyExc_ValueError, "%s contains a zero character", what);
    return false;
  }
  out.assign(s, static_cast<size_t>(n));
  return true;
}

bool HeadersArg(PyObject* headers, std::shared_ptr<runtime::HeaderMap>& out) {
  if (headers == Py_None) return true;
  int truth = PyObject_IsTrue(headers);
  if (truth < 0) return false;
  if (truth == 0) return true;
  Ref items(PyMapping_Items(headers));
  if (!items) return false;
  auto map = std::make_shared<runtime::HeaderMap>();
  Py_ssize_t n = PyList_GET_SIZE(items.p);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* kv = PyList_GET_ITEM(items.p, i);
    std::string name;
    if (!TextArg(PyTuple_GET_ITEM(kv, 0), "header name", name)) return false;
    PyObject* values = PyTuple_GET_ITEM(kv, 1);
    std::vector<std::string> list;
    if (PyUnicode_Check(values)) {
      std::string v;
      if (!TextArg(values, "header value", v)) return false;
      list.push_back(std::move(v));
    } else {
      Ref it(PyObject_GetIter(values));
      if (!it) return false;
      while (PyObject* item = PyIter_Next(it.p)) {
        Ref hold(item);
        std::string v;
        if (!TextArg(item, "header value", v)) return false;
        list.push_back(std::move(v));
      }
      if (PyErr_Occurred()) return false;
    }
    (*map)[std::move(name)] = api::Slice<std::string>::Of(std::move(list));
  }
  out = std::move(map);
  return true;
}

// Fills a job's request from Python arguments (the lock held), all but the
// payload. Sets a Python exception and returns false on bad input.
// The last request time a batch's thread converted, with its datetime: a
// batch's requests often share one (a "now" for them all). Only a datetime
// whose zone is a fixed offset (datetime.timezone) is kept, which no code of
// the caller's can make read differently later; the memo holds a reference,
// so the same object is that same time.
struct TimeMemo {
  Ref timestamp;
  base::Time time;
};

bool BuildJob(Job& job, PyObject* headers, PyObject* entity_id, PyObject* timestamp,
              const runtime::ExecLimits& limits, TimeMemo* memo = nullptr) {
  if (!TextArg(entity_id, "entity_id", job.entity)) return false;
  if (memo != nullptr && timestamp == memo->timestamp.p) {
    job.time = memo->time;
  } else {
    if (!TimeArg(timestamp, job.time)) return false;
    if (memo != nullptr && PyDateTime_CheckExact(timestamp) &&
        Py_IS_TYPE(PyDateTime_DATE_GET_TZINFO(timestamp),
                   reinterpret_cast<PyTypeObject*>(g.timezone))) {
      memo->timestamp = Ref(Py_NewRef(timestamp));
      memo->time = job.time;
    }
  }
  if (PyUnicode_CheckExact(entity_id)) {
    // Handed on as it is (a subclass would not be what it was before).
    job.entity_id = Ref(Py_NewRef(entity_id));
    // The text TextArg read: the str keeps its UTF-8 form as long as it lives.
    job.entity_text = std::string_view(PyUnicode_AsUTF8(entity_id), job.entity.size());
  }
  if (PyDateTime_Check(timestamp) && PyDateTime_DATE_GET_TZINFO(timestamp) == g.utc) {
    job.utc_timestamp = Ref(Py_NewRef(timestamp));
  }
  if (!HeadersArg(headers, job.headers)) return false;
  job.limits = limits;
  return true;
}

// The datetime a features callable receives: the read time to the second.
PyObject* WhenArg(Job& job) {
  if (!job.when) {
    if (PyObject* dt = job.utc_timestamp.p) {
      // The request time is this datetime: the same fields, without the
      // microseconds.
      if (PyDateTime_DATE_GET_MICROSECOND(dt) == 0) {
        job.when = Ref(Py_NewRef(dt));
      } else {
        job.when = Ref(PyDateTimeAPI->DateTime_FromDateAndTime(
            PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt),
            PyDateTime_DATE_GET_HOUR(dt), PyDateTime_DATE_GET_MINUTE(dt),
            PyDateTime_DATE_GET_SECOND(dt), 0, g.utc, PyDateTimeAPI->DateTimeType));
      }
    } else {
      const base::Time& t = job.time;
      job.when = Ref(TimeToDatetime(base::Time::FromUnix(t.Unix(), 0, t.location()), "timestamp"));
    }
  }
  return job.when.p;
}

// Answers one read through the features callable (lock held by the caller).
base::Result<api::Value> ReadCallable(Job& job, PyObject* features, sl::Thread& t,
                                      std::string_view fqn, std::string_view entity_id) {
  PyObject* when = WhenArg(job);
  Ref r;
  if (when != nullptr) {
    Ref f(fqns->Get(fqn));
    Ref e;
    if (f) {
      if (job.entity_id && entity_id == job.entity_text) {
        e = Ref(Py_NewRef(job.entity_id.p));
      } else {
        e = Ref(PyUnicode_DecodeUTF8(entity_id.data(), static_cast<Py_ssize_t>(entity_id.size()),
                                     nullptr));
      }
    }
    if (e) {
      PyObject* args[3] = {f.p, e.p, when};
      r = Ref(PyObject_Vectorcall(features, args, 3, nullptr));
    }
  }
  Answer a;
  std::optional<std::string> err;
  if (r) err = ParseAnswer(r.p, fqn, a, &t);
  if (!r || (err && err->empty())) {
    Ref exc = FetchException();
    std::string text = exc ? ExceptionText(exc.p) : "the features callable failed";
    if (!job.exception) job.exception = std::move(exc);
    return base::Error(std::move(text));
  }
  if (err) return base::Error(std::move(*err));
  api::Value v;
  if (a.empty) return v;
  v.Value = std::move(a.value);
  v.Timestamp = a.timestamp ? *a.timestamp : job.time;
  v.Fresh = a.fresh;
  return v;
}

// Answers one read from a features mapping (no interpreter lock needed).
// Scalars become script values on t; containers stay host values, shared
// with the mapping.
api::Value ReadTable(const Job& job, const FeatureTable& table, sl::Thread& t, std::string_view fqn,
                     std::string_view entity_id) {
  api::Value v;
  const Answer* a = table.Find(fqn, entity_id);
  if (a == nullptr || a->empty) return v;
  const api::Any& x = a->value;
  switch (x.kind()) {
    case api::Kind::Bool:
      v.Value = api::Any::Script(sl::Value::Bool(x.bool_value()));
      break;
    case api::Kind::Float64:
      v.Value = api::Any::Script(sl::Value::Float(x.float_value()));
      break;
    case api::Kind::Int:
      v.Value = api::Any::Script(sl::Value::Int(x.int_value()));
      break;
    case api::Kind::String:
      v.Value = api::Any::Script(sl::MakeString(t, x.string_value()));
      break;
    default:
      v.Value = x;
  }
  v.Timestamp = a->timestamp ? *a->timestamp : job.time;
  v.Fresh = a->fresh;
  return v;
}

// Takes and gives back the interpreter lock for one of a batch's threads,
// in turn with the batch's other threads.
class LockTurns {
 public:
  virtual void Take() = 0;
  virtual void Give() = 0;

 protected:
  ~LockTurns() = default;
};

// Answers a request's reads from a features mapping or callable. A callable
// runs with the interpreter lock: on exec's thread `saved` is where the
// calling thread left it (null while it holds it); on a batch's, `turns`
// takes it.
class Reads final : public runtime::FeatureReader {
 public:
  Reads(Job& job, const FeatureTable* table, PyObject* callable, PyThreadState** saved)
      : job_(job), table_(table), callable_(callable), saved_(saved) {}
  Reads(Job& job, const FeatureTable* table, PyObject* callable, LockTurns* turns,
        std::stop_source* stop)
      : job_(job), table_(table), callable_(callable), turns_(turns), stop_(stop) {}

  base::Result<api::Value> Read(sl::Thread& t, std::string_view fqn,
                                std::string_view entity_id) override {
    if (table_ != nullptr) return ReadTable(job_, *table_, t, fqn, entity_id);
    if (callable_ == nullptr) return api::Value();
    if (saved_ != nullptr) {
      if (*saved_ == nullptr) return ReadCallable(job_, callable_, t, fqn, entity_id);
      PyEval_RestoreThread(*saved_);
      base::Result<api::Value> v = ReadCallable(job_, callable_, t, fqn, entity_id);
      *saved_ = PyEval_SaveThread();
      return v;
    }
    turns_->Take();
    base::Result<api::Value> v = ReadCallable(job_, callable_, t, fqn, entity_id);
    // An interrupt raised by the callable stops the whole batch.
    if (job_.exception &&
        !PyObject_TypeCheck(job_.exception.p, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
      stop_->request_stop();
    }
    turns_->Give();
    return v;
  }

 private:
  Job& job_;
  const FeatureTable* table_;
  PyObject* callable_;
  PyThreadState** saved_ = nullptr;
  LockTurns* turns_ = nullptr;
  std::stop_source* stop_ = nullptr;
};

// Whether FromAny can convert v, without building anything: the failures it
// would raise (a float JSON cannot hold, a time or message the JSON writer
// refuses), with the same text. Used to fail an execution at once while its
// instructions convert only when read.
std::optional<std::string> CheckAny(const api::Any& v, const Path& at) {
  switch (v.kind()) {
    case api::Kind::None:
    case api::Kind::Bool:
    case api::Kind::Int:
    case api::Kind::Int8:
    case api::Kind::Int16:
    case api::Kind::Int32:
    case api::Kind::Int64:
    case api::Kind::Uint:
    case api::Kind::Uint8:
    case api::Kind::Uint16:
    case api::Kind::Uint32:
    case api::Kind::Uint64:
    case api::Kind::String:  // invalid UTF-8 reads back with replacements
      return std::nullopt;
    case api::Kind::Float64: {
      double d = v.float_value();
      if (std::isfinite(d)) return std::nullopt;
      return at.Text() + ": " + (std::isnan(d) ? "NaN" : "an infinity") +
             " cannot be held by JSON";
    }
    case api::Kind::List: {
      const api::List& l = v.list();
      if (!l.has_buffer() || (l.elem().typed() && l.elem().kind() == api::Kind::Uint8)) {
        break;  // written whole by the JSON writer
      }
      for (int64_t i = 0; i < l.len(); ++i) {
        Path ip{&at, nullptr, nullptr, static_cast<Py_ssize_t>(i), nullptr};
        if (auto f = CheckAny(l[i], ip)) return f;
      }
      return std::nullopt;
    }
    case api::Kind::Map:
      for (const auto& e : v.map().entries()) {
        Path kp{&at, nullptr, nullptr, -1, &e.first};
        if (auto f = CheckAny(e.second, kp)) return f;
      }
      return std::nullopt;
    default:
      break;
  }
  std::string text;
  base::Status s = api::AppendJson(text, v);
  if (s.ok()) return std::nullopt;
  return at.Text() + ": " + s.error().message();
}

// Whether TimeToDatetime can convert t, with its failure text.
std::optional<std::string> CheckTime(const base::Time& t, std::string_view what) {
  int64_t year = t.civil().year;
  if (year >= 1 && year <= 9999) return std::nullopt;
  return std::string(what) + ": time " + base::FormatRFC3339(t) +
         " is outside what datetime can hold";
}

// Converts times to datetimes, reusing the object of the previous time when
// the next is the same instant in the same zone: a response's instructions
// mostly carry the request time.
class DatetimeCache {
 public:
  PyObject* Get(const base::Time& t, std::string_view what) {
    if (last_ && t.Unix() == time_.Unix() && t.Nanosecond() == time_.Nanosecond() &&
        t.location() == time_.location()) {
      return Py_NewRef(last_.p);
    }
    PyObject* dt = TimeToDatetime(t, what);
    if (dt == nullptr) return nullptr;
    time_ = t;
    last_ = Ref(Py_NewRef(dt));
    return dt;
  }

 private:
  base::Time time_;
  Ref last_;
};

// A Packed copied into a Python object, its bytes following the object's
// fields in the same allocation: a batch keeps one small object alive per
// response.
struct PendingInstructions {
  PyObject_VAR_HEAD int64_t count;
  bool c_heap;  // allocated by PendingAlloc
  base::Time time;
  std::vector<base::Time> times;
  std::vector<api::Any> values;

  const char* bytes() const { return reinterpret_cast<const char*>(this) + sizeof *this; }
  char* bytes() { return reinterpret_cast<char*>(this) + sizeof *this; }
};

// Packs a value that converts to Python without fail and needs no host value
// kept: None, bools, 64-bit ints, finite floats, texts. False, writing
// nothing, for any other value.
bool PackInPlace(TapeWriter& tape, const api::Any& v) {
  switch (v.kind()) {
    case api::Kind::None:
      tape.Tag('N');
      return true;
    case api::Kind::Bool:
      tape.Tag(v.bool_value() ? 'T' : 'F');
      return true;
    case api::Kind::Int:
    case api::Kind::Int64:
      tape.Tagged('I', v.int_value());
      return true;
    case api::Kind::Float64:
      if (!std::isfinite(v.float_value())) return false;
      tape.Tagged('D', v.float_value());
      return true;
    case api::Kind::String:
      if (v.string_value().size() > UINT32_MAX) return false;
      tape.Tag('S');
      tape.Text(v.string_value());
      return true;
    default:
      return false;
  }
}

// Takes a job's successful response apart into job.taken and lets the
// response go, on the thread that ran the program.
void Take(Job& job) {
  if (!job.result || !job.result->ok()) return;
  std::shared_ptr<runtime::ExecResponse>& r = **job.result;
  Taken& t = job.taken;
  TapeWriter tape(t.value, 256);
  if (!PackInPlace(tape, r->Value)) {
    // Converted when the response is built, which words any failure.
    tape.Tagged('A', static_cast<uint32_t>(t.values.size()));
    t.values.push_back(std::move(r->Value));
  }
  t.timestamp = r->Timestamp;
  t.entity_id = std::move(r->EntityID);
  r.reset();
}

// Packs a job's instructions as the program emits them, checking that each
// converts to Python (the failures FromAny and TimeToDatetime would raise,
// with their texts), so that reading them later cannot fail. The first that
// cannot is kept as the job's failure; the program runs on, as it would on
// the bridge, which finds the failure when it writes the response.
class Packer final : public runtime::InstructionSink {
 public:
  explicit Packer(Job& job) : job_(job) { job_.packed.time = job_.time; }

  base::Status Emit(runtime::InstructionOp op, std::string_view fqn, std::string_view entity_id,
                    const base::Time& ts, api::Any v) override {
    if (job_.packed_failure) return {};
    const int64_t i = job_.packed.count;
    TapeWriter tape(job_.packed.bytes, 256);
    if (!Head(tape, op, fqn, entity_id, ts)) return {};
    if (PackInPlace(tape, v)) return {};
    Packed& out = job_.packed;
    Path vp{nullptr, "instructions", nullptr, static_cast<Py_ssize_t>(i), nullptr, ".value"};
    if (std::optional<std::string> bad = CheckAny(v, vp)) {
      job_.packed_failure = std::move(bad);
      return {};
    }
    tape.Tagged('A', static_cast<uint32_t>(out.values.size()));
    out.values.push_back(std::move(v));
    return {};
  }

  // The script values that become host values PackInPlace takes as they
  // are (None, ints held inline, finite floats, strings), packed straight
  // away. (A bool becomes its text, as any other value does.)
  std::optional<base::Status> EmitScript(runtime::InstructionOp op, std::string_view fqn,
                                         std::string_view entity_id, const base::Time& ts,
                                         sl::Value v) override {
    const bool text = v.is_string() && sl::StrView(v).size() <= UINT32_MAX;
    if (!(v.is_none() || v.is_small_int() || text ||
          (v.is_float() && std::isfinite(v.float_value())))) {
      return std::nullopt;
    }
    if (job_.packed_failure) return base::Status();
    TapeWriter tape(job_.packed.bytes, 256);
    if (!Head(tape, op, fqn, entity_id, ts)) return base::Status();
    if (v.is_none()) {
      tape.Tag('N');
    } else if (v.is_small_int()) {
      tape.Tagged('I', v.int_value());
    } else if (v.is_float()) {
      tape.Tagged('D', v.float_value());
    } else {
      tape.Tag('S');
      tape.Text(sl::StrView(v));
    }
    return base::Status();
  }

 private:
  // Counts an instruction and packs all but its value; false when its time
  // cannot convert to Python, which is then the job's failure.
  bool Head(TapeWriter& tape, runtime::InstructionOp op, std::string_view fqn,
            std::string_view entity_id, const base::Time& ts) {
    Packed& out = job_.packed;
    ++out.count;
    tape.Raw(static_cast<int64_t>(op));
    tape.Text(fqn);
    tape.Text(entity_id);
    if (ts == out.time && ts.location() == out.time.location()) {
      tape.Tag('R');
      return true;
    }
    if (std::optional<std::string> bad = CheckTime(ts, "instruction timestamp")) {
      job_.packed_failure = std::move(bad);
      return false;
    }
    tape.Tagged('X', static_cast<uint32_t>(out.times.size()));
    out.times.push_back(ts);
    return true;
  }

  Job& job_;
};

void PendingDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* pi = reinterpret_cast<PendingInstructions*>(self);
  pi->time.~Time();
  pi->times.~vector();
  pi->values.~vector();
  type->tp_free(self);
  Py_DECREF(type);  // a heap type: each instance holds it
}

// A packed value as FromAny converts its host value.
PyObject* PackedValue(const char*& p, const std::vector<api::Any>& values, const Path& at) {
  switch (*p++) {
    case 'N':
      Py_RETURN_NONE;
    case 'T':
      Py_RETURN_TRUE;
    case 'F':
      Py_RETURN_FALSE;
    case 'I':
      return PyLong_FromLongLong(GetRaw<int64_t>(p));
    case 'D':
      return FromAny(api::Any::Float(GetRaw<double>(p)), at);
    case 'S': {
      std::string_view s = GetText(p);
      PyObject* r = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
      if (r != nullptr) return r;
      PyErr_Clear();
      return ViaJson(api::Any::String(std::string(s)), at);
    }
    default:
      return FromAny(values[GetRaw<uint32_t>(p)], at);
  }
}

// rows(): the instructions as (operation, fqn, entity_id, timestamp, value)
// tuples.
PyObject* PendingRows(PyObject* self, PyObject*) {
  const PendingInstructions& packed = *reinterpret_cast<PendingInstructions*>(self);
  Ref list(PyList_New(packed.count));
  if (!list) return nullptr;
  DatetimeCache times;
  const char* p = packed.bytes();
  for (int64_t i = 0; i < packed.count; ++i) {
    Path vp{nullptr, "instructions", nullptr, static_cast<Py_ssize_t>(i), nullptr, ".value"};
    Ref item(PyTuple_New(5));
    if (!item) return nullptr;
    int64_t op = GetRaw<int64_t>(p);
    std::string_view fqn = GetText(p);
    std::string_view eid = GetText(p);
    const base::Time& t = *p++ == 'R' ? packed.time : packed.times[GetRaw<uint32_t>(p)];
    PyObject* fields[5] = {
        PyLong_FromLongLong(op),
        PyUnicode_DecodeUTF8(fqn.data(), static_cast<Py_ssize_t>(fqn.size()), "replace"),
        PyUnicode_DecodeUTF8(eid.data(), static_cast<Py_ssize_t>(eid.size()), "replace"),
        times.Get(t, "instruction timestamp"),
        PackedValue(p, packed.values, vp),
    };
    for (int f = 0; f < 5; ++f) PyTuple_SET_ITEM(item.p, f, fields[f]);
    for (PyObject* f : fields) {
      if (f == nullptr) return nullptr;
    }
    PyList_SET_ITEM(list.p, static_cast<Py_ssize_t>(i), item.release());
  }
  return list.release();
}

PyMethodDef pending_methods[] = {
    {"rows", PendingRows, METH_NOARGS, "The instructions as tuples."},
    {nullptr, nullptr, 0, nullptr},
};

// A batch's pending instructions live in the C library's heap rather than
// in Python's object allocator: a batch makes one per response, and Python
// gives its memory back to the system whenever a batch's results go, so that
// the next batch would fault every page in again; the C heap keeps it for
// reuse. One execution's come from Python's allocator, the quicker of the
// two for an object made and dropped at once.
PyObject* PendingAlloc(PyTypeObject* type, Py_ssize_t n) {
  const size_t size = static_cast<size_t>(type->tp_basicsize) +
                      static_cast<size_t>(n) * static_cast<size_t>(type->tp_itemsize);
  void* p = std::calloc(1, size);
  if (p == nullptr) return PyErr_NoMemory();
  PyObject* o = reinterpret_cast<PyObject*>(PyObject_InitVar(static_cast<PyVarObject*>(p), type, n));
  reinterpret_cast<PendingInstructions*>(o)->c_heap = true;
  return o;
}
void PendingFree(void* p) {
  if (static_cast<PendingInstructions*>(p)->c_heap) {
    std::free(p);
  } else {
    PyObject_Free(p);
  }
}

PyType_Slot pending_slots[] = {
    {Py_tp_free, reinterpret_cast<void*>(PendingFree)},
    {Py_tp_dealloc, reinterpret_cast<void*>(PendingDealloc)},
    {Py_tp_methods, pending_methods},
    {Py_tp_doc, const_cast<char*>("A response's instructions, converted when read.")},
    {0, nullptr},
};
PyType_Spec pending_spec = {"fenra._native.PendingInstructions", sizeof(PendingInstructions), 1,
                            Py_TPFLAGS_DEFAULT, pending_slots};
PyTypeObject* pending_type = nullptr;  // made at import

// Response's attribute setter: the generic one, which then hands the
// response back to the garbage collector if ResponseToPy took it away (the
// value set may be a container, and so make a cycle).
int ResponseSetAttr(PyObject* self, PyObject* name, PyObject* value) {
  int r = PyObject_GenericSetAttr(self, name, value);
  if (r == 0 && !PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
  return r;
}

// Builds fenra.Response(value, timestamp, entity_id, pending instructions)
// from a response (lock held). Everything that could fail to convert is
// checked here, so reading the instructions later cannot fail.
PyObject* ResponseToPy(Job& job, bool batch) {
  const Taken& r = job.taken;
  Path vroot{nullptr, "value", nullptr, -1, nullptr};
  const char* packed_value = r.value.data;
  Ref value(PackedValue(packed_value, r.values, vroot));
  if (!value) return nullptr;
  auto same = [](const base::Time& a, const base::Time& b) {
    return a == b && a.location() == b.location();
  };
  Ref ts;
  if (job.utc_timestamp && same(r.timestamp, job.time)) {
    // The request time, which the caller gave as this datetime.
    ts = Ref(Py_NewRef(job.utc_timestamp.p));
  } else {
    ts = Ref(TimeToDatetime(r.timestamp, "timestamp"));
  }
  if (!ts) return nullptr;
  Ref eid;
  if (job.entity_id && r.entity_id == job.entity_text) {
    eid = Ref(Py_NewRef(job.entity_id.p));
  } else {
    eid = Ref(PyUnicode_DecodeUTF8(r.entity_id.data(), static_cast<Py_ssize_t>(r.entity_id.size()),
                                   "replace"));
  }
  if (!eid) return nullptr;
  if (job.packed_failure) {
    PyErr_SetString(g.error, job.packed_failure->c_str());
    return nullptr;
  }
  // None when the program emitted no instructions.
  Ref pending;
  if (job.packed.count > 0) {
    Packed& from = job.packed;
    const auto n = static_cast<Py_ssize_t>(from.bytes.size);
    pending = Ref(batch ? PendingAlloc(pending_type, n) : pending_type->tp_alloc(pending_type, n));
    if (!pending) return nullptr;
    auto* pi = reinterpret_cast<PendingInstructions*>(pending.p);
    pi->count = from.count;
    new (&pi->time) base::Time(from.time);
    // Copies, not moves: the job's own lines are left to the thread that
    // runs its next request (and these are empty for the usual kinds).
    new (&pi->times) std::vector<base::Time>(from.times);
    new (&pi->values) std::vector<api::Any>(from.values);
    std::memcpy(pi->bytes(), from.bytes.data, from.bytes.size);
  }
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(g.response);
  Ref obj(type->tp_alloc(type, 0));
  if (!obj) return nullptr;
  PyObject* fields[kResponseSlots] = {value.p, eid.p,   ts.p,
                                      Py_None, Py_None, pending ? pending.p : Py_None};
  for (int i = 0; i < kResponseSlots; ++i) {
    if (g.slot_offsets[i] > 0) {
      // A fresh instance's slots are empty: store the reference as the
      // slot's descriptor would.
      PyObject** slot =
          reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj.p) + g.slot_offsets[i]);
      *slot = Py_NewRef(fields[i]);
    } else if (PyObject_SetAttr(obj.p, g.slot_names[i], fields[i]) < 0) {
      return nullptr;
    }
  }
  // A response whose value is not a container holds only objects that
  // cannot refer back to it (texts, numbers, a datetime, the packed
  // instructions), so it can be part of no cycle until an attribute is set
  // (ResponseSetAttr tracks it again): the collector need not visit it. A
  // batch keeps thousands alive, which the collector's full passes would
  // otherwise walk again and again while the batch runs.
  if (!PyObject_IS_GC(value.p) || !PyObject_GC_IsTracked(value.p)) PyObject_GC_UnTrack(obj.p);
  return obj.release();
}

// The outcome of a job as Python sees it: a Response, or the failure as an
// exception object (fenra.Error with the features callable's exception as
// its cause). `interrupt` takes the callable's exception when that exception is not an
// Exception (KeyboardInterrupt and its kin), which the caller re-raises. `batch`: the
// job is one of exec_many's (see PendingAlloc).
PyObject* Outcome(Job& job, PyObject*& interrupt, bool batch) {
  if (job.failed) return job.failed.release();
  auto& res = *job.result;
  if (res.ok()) {
    PyObject* r = ResponseToPy(job, batch);
    if (r != nullptr) return r;
    return FetchException().release();
  }
  PyObject* exc = job.exception.p;
  if (exc != nullptr && !PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
    if (interrupt == nullptr) interrupt = job.exception.release();
  }
  const std::string& msg = res.error().message();
  Ref text(PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace"));
  if (!text) return FetchException().release();
  PyObject* err = PyObject_CallOneArg(g.error, text.p);
  if (err == nullptr) return FetchException().release();
  if (job.exception) {
    PyException_SetCause(err, job.exception.release());
  }
  return err;
}

// One execution on the calling thread: the Response, or null with the
// exception set. The payload converts straight to script values on the
// execution's thread, the interpreter lock still held; the lock is released
// from then until the program ends, except while a features callable runs.
// A compiled program as the fast exec holds it, with how long its recent
// executions took.
struct FastRuntime {
  std::shared_ptr<const runtime::Runtime> rt;
  // A running average of recent executions' wall-clock time. Starts above
  // the threshold: a runtime's first executions release the lock.
  std::atomic<int64_t> typical_ns{2 * kHoldLockNs};

  // Executions typically shorter than this keep the interpreter lock: a
  // short program is one call like any other C function's, and handing the
  // lock back and forth would cost more than the program whenever another
  // Python thread is busy (it waits up to the switch interval, 5 ms, to get
  // the lock back). A longer one releases it so other threads run meanwhile.
  // Either way Ctrl-C ends the execution (see Interrupts).
  static constexpr int64_t kHoldLockNs = 1000 * 1000;
  // How long an execution may hold the lock before it hands it back for the
  // rest of its run (at the interpreter's next periodic check).
  static constexpr std::chrono::milliseconds kHoldBudget{10};
};

PyObject* ExecOne(FastRuntime& fast, PyObject* payload, PyObject* headers,
                  PyObject* entity_id, PyObject* timestamp, PyObject* features,
                  PyObject* limits, PyObject* log) {
  const runtime::Runtime& rt = *fast.rt;
  bool release = fast.typical_ns.load(std::memory_order_relaxed) >= FastRuntime::kHoldLockNs;
  Job job;
  runtime::ExecLimits lim;
  try {
    lim = LimitsArg(limits);
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (py::cast_error& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
    return nullptr;
  }
  if (!BuildJob(job, headers, entity_id, timestamp, lim)) return nullptr;
  runtime::ExecRequest req = job.Request();
  std::shared_ptr<FeatureTable> table;
  PyObject* callable = nullptr;
  if (features != Py_None) {
    if (PyCallable_Check(features)) {
      callable = features;
    } else {
      table = MakeTable(features);
      if (!table) return nullptr;
    }
  }
  PyThreadState* saved = nullptr;  // set while the lock is released
  std::optional<Fail> bad_payload;
  // What the payload conversion reaches, behind one pointer so that the
  // function holding it needs no allocation of its own.
  struct PayloadState {
    PyObject* payload;
    bool release;
    PyThreadState*& saved;
    std::optional<Fail>& bad;
  } state{payload, release, saved, bad_payload};
  req.MakePayload = [s = &state](sl::Thread& t) -> base::Result<api::Any> {
    sl::Value v;
    Path root{nullptr, "payload", nullptr, -1, nullptr};
    s->bad = ToStar(s->payload, root, 0, t, v);
    if (s->release) s->saved = PyEval_SaveThread();
    if (s->bad) return base::Error(s->bad->message);
    return api::Any::Script(v);
  };
  Reads reads(job, table.get(), callable, &saved);
  req.Reader = &reads;
  // One stop source serves the executions of this OS thread until one of
  // them is stopped; making one per execution would allocate its state. An
  // execution started from a features callable of another has its own.
  thread_local std::stop_source thread_stop;
  thread_local int running = 0;
  std::optional<std::stop_source> nested;
  if (running > 0) {
    nested.emplace();
  } else if (thread_stop.stop_requested()) {
    // GCC 12 takes a new stop_source for read before it is made: its
    // constructor hands *this to a member that ignores it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    thread_stop = std::stop_source();
#pragma GCC diagnostic pop
  }
  std::stop_source& stop = nested ? *nested : thread_stop;
  struct Running {
    int& n;
    explicit Running(int& c) : n(++c) {}
    ~Running() { --n; }
  } in_progress(running);
  api::Context ctx{stop.get_token(), std::nullopt};
  {
    Cancellable watch(&stop);
    auto start = std::chrono::steady_clock::now();
    if (!release) {
      // Holding the lock, the execution keeps it for a budget only: past
      // it, the lock is handed back for the rest of the run, so no other
      // thread waits longer than that for one that turned out long. The
      // payload is converted by then (the program is running).
      auto until = start + FastRuntime::kHoldBudget;
      req.Periodic = [&saved, until] {
        if (saved == nullptr && std::chrono::steady_clock::now() >= until) {
          saved = PyEval_SaveThread();
        }
      };
    }
    Packer packer(job);
    req.Sink = &packer;
    job.result = rt.ExecWithEngine(&ctx, std::move(req), &null_engine);
    Take(job);
    int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    if (saved != nullptr) PyEval_RestoreThread(saved);
    // Weighs the last execution a quarter: a change of the program's
    // typical work shows after a few calls, a single odd one barely.
    int64_t typical = fast.typical_ns.load(std::memory_order_relaxed);
    fast.typical_ns.store(typical + (took - typical) / 4, std::memory_order_relaxed);
  }
  if (bad_payload) {
    // Bad input, not a failed execution: nothing to log.
    Raise(*bad_payload);
    return nullptr;
  }
  if (!EmitLogs(job.sink.records, log)) return nullptr;
  if (stop.stop_requested() && PyErr_CheckSignals() < 0) return nullptr;
  PyObject* interrupt = nullptr;
  Ref out(Outcome(job, interrupt, false));
  if (interrupt != nullptr) {
    RaiseObject(interrupt);
    return nullptr;
  }
  if (out && PyExceptionInstance_Check(out.p)) {
    RaiseObject(out.release());
    return nullptr;
  }
  return out.release();
}

// exec(runtime, payload, headers, entity_id, timestamp, features, limits,
// log): Runtime.exec's one native call, with positional arguments only.
// `runtime` is the capsule Runtime.handle() gives.
PyObject* FastExec(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 8) {
    PyErr_Format(PyExc_TypeError, "exec takes 8 arguments (%zd given)", nargs);
    return nullptr;
  }
  auto* fast =
      static_cast<std::shared_ptr<FastRuntime>*>(PyCapsule_GetPointer(args[0], "fenra.runtime"));
  if (fast == nullptr) return nullptr;
  return ExecOne(**fast, args[1], args[2], args[3], args[4], args[5], args[6], args[7]);
}

// Runtime.exec as a method descriptor of the class: the caller's frame
// calls straight into the library, with no Python frame between. Calls that
// need the package's Python (a store, payload_json, limits, a closed
// runtime, or arguments it should reject) go to the Python method this one
// stands in front of, which gives them their usual outcome.
struct ExecMethod {
  PyObject* fallback = nullptr;  // the Python Runtime.exec
  PyObject* s_fast = nullptr;    // "_fast"
  PyObject* s_log = nullptr;     // "log"
  // Keyword names, in the order of the parameters they name.
  static constexpr int kParams = 9;
  PyObject* names[kParams] = {};
  PyObject* empty = nullptr;  // ""
};
ExecMethod exec_method;

PyObject* ExecFallback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  std::vector<PyObject*> all(static_cast<size_t>(1 + nargs + nkw));
  all[0] = self;
  std::copy(args, args + nargs + nkw, all.begin() + 1);
  return PyObject_Vectorcall(exec_method.fallback, all.data(), nargs + 1, kwnames);
}

PyObject* RuntimeExecMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  ExecMethod& m = exec_method;
  // payload, headers, entity_id, timestamp, features, payload_json, limits,
  // log, store
  PyObject* a[ExecMethod::kParams] = {Py_None, Py_None, m.empty, Py_None, Py_None,
                                      Py_None, Py_None, Py_None, Py_None};
  if (nargs > 1) return ExecFallback(self, args, nargs, kwnames);
  if (nargs == 1) a[0] = args[0];
  Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* k = PyTuple_GET_ITEM(kwnames, i);
    int at = -1;
    for (int j = 0; j < ExecMethod::kParams && at < 0; ++j) {
      if (k == m.names[j]) at = j;  // keyword names are interned
    }
    for (int j = 0; j < ExecMethod::kParams && at < 0; ++j) {
      if (PyUnicode_Compare(k, m.names[j]) == 0) at = j;
    }
    if (PyErr_Occurred()) PyErr_Clear();
    if (at < 0 || (at == 0 && nargs == 1)) return ExecFallback(self, args, nargs, kwnames);
    a[at] = args[nargs + i];
  }
  if (a[5] != Py_None || a[6] != Py_None || a[8] != Py_None) {
    return ExecFallback(self, args, nargs, kwnames);
  }
  Ref fast_cap(PyObject_GetAttr(self, m.s_fast));
  if (!fast_cap) return nullptr;
  if (fast_cap.p == Py_None) return ExecFallback(self, args, nargs, kwnames);
  Ref log;
  if (a[7] == Py_None) {
    log = Ref(PyObject_GetAttr(self, m.s_log));
    if (!log) return nullptr;
  }
  auto* fast =
      static_cast<std::shared_ptr<FastRuntime>*>(PyCapsule_GetPointer(fast_cap.p, "fenra.runtime"));
  if (fast == nullptr) return nullptr;
  return ExecOne(**fast, a[0], a[1], a[2], a[3], a[4], Py_None, log ? log.p : a[7]);
}

PyMethodDef exec_method_def = {
    "exec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(RuntimeExecMethod)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

PyMethodDef fast_exec_def = {"exec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(FastExec)),
                             METH_FASTCALL, "Runs one request (see fenra.Runtime.exec)."};

// Native threads kept for batches, for the whole process. Starting a thread
// costs tens of microseconds, more than a small batch's whole work, and a
// kept thread also keeps its interpreter threads' warm heaps. A batch lends
// up to n of them for its run (Lend) and takes back what it lent before its
// state goes (Recall); idle threads sleep on a condition variable. Threads
// are started when a batch asks for more than are idle, up to a bound, and
// end with the process.
class Workers {
 public:
  // What a lent thread runs, once: a batch's loop.
  struct Task {
    std::function<void()> run;
    size_t wanted = 0;   // threads still to take it
    size_t running = 0;  // threads running it
    std::condition_variable idle;  // running fell to zero
  };

  // Offers `task` to up to n threads, starting threads as needed.
  void Lend(Task& task, size_t n) {
    if (n == 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    task.wanted = n;
    queue_.push_back(&task);
    // Threads not running a task, those still starting included, will take it.
    for (size_t free = started_ - busy_; free < n && started_ < kMaxThreads; ++free) {
      ++started_;
      std::thread([this] { Serve(); }).detach();
    }
    offered_.notify_all();
  }

  // Withdraws what no thread has taken yet and waits until no thread runs
  // `task` any more.
  void Recall(Task& task) {
    std::unique_lock<std::mutex> lock(mu_);
    task.wanted = 0;
    queue_.erase(std::remove(queue_.begin(), queue_.end(), &task), queue_.end());
    task.idle.wait(lock, [&task] { return task.running == 0; });
  }

 private:
  static constexpr size_t kMaxThreads = 256;

  void Serve() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      offered_.wait(lock, [this] { return !queue_.empty(); });
      Task* task = queue_.front();
      if (--task->wanted == 0) queue_.erase(queue_.begin());
      ++task->running;
      ++busy_;
      lock.unlock();
      task->run();
      lock.lock();
      --busy_;
      if (--task->running == 0) task->idle.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable offered_;  // a task was queued
  std::vector<Task*> queue_;         // tasks with threads still wanted
  size_t started_ = 0;
  size_t busy_ = 0;  // threads running a task
};

// Made at import and never freed: its threads outlive every batch. A child
// made by fork has none of its parent's threads (and maybe a lock a parent's
// thread held), so it starts with a pool of its own.
Workers* workers = nullptr;

// A compiled program with the fast entry points.
class NativeRuntime {
 public:
  NativeRuntime(const std::string& program, const std::string& fqn, py::handle limits) {
    runtime::Init();
    auto rt = runtime::New(program, fqn, LimitsArg(limits));
    if (!rt.ok()) {
      PyErr_SetString(g.error, rt.error().message().c_str());
      throw py::error_already_set();
    }
    rt_ = std::move(*rt);
    fast_ = std::make_shared<FastRuntime>();
    fast_->rt = rt_;
    if (const std::vector<std::string>* read = rt_->PayloadKeysRead()) {
      keys_read_.emplace();
      for (const std::string& k : *read) {
        const sl::String* s = sl::String::TryIntern(k);
        if (s == nullptr) {
          keys_read_.reset();  // the interned table is full: every key is kept
          break;
        }
        keys_read_->keys.push_back(s);
      }
    }
  }

  // The payload keys exec_many's tapes keep, or null for all.
  const PayloadKeys* payload_keys() const { return keys_read_ ? &*keys_read_ : nullptr; }

  // exec(payload, headers, entity_id, timestamp, features, limits, log)
  py::object Exec(py::handle payload, py::handle headers, py::handle entity_id,
                  py::handle timestamp, py::handle features, py::handle limits, py::handle log) {
    PyObject* r = ExecOne(*fast_, payload.ptr(), headers.ptr(), entity_id.ptr(), timestamp.ptr(),
                          features.ptr(), limits.ptr(), log.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }

  // The compiled program, for the module's fast exec.
  const std::shared_ptr<FastRuntime>& fast() const { return fast_; }

  // exec_many(requests, features, threads, limits, log): a list holding a
  // Response or an exception per request, in order.
  //
  // The calling thread and up to `threads` - 1 of the pool's threads serve
  // the batch a chunk of requests at a time, each doing all of its chunk's
  // work itself (see Batch).
  py::list ExecMany(py::handle requests, py::handle features, py::handle threads_arg,
                    py::handle limits_arg, py::handle log) {
    runtime::ExecLimits limits = LimitsArg(limits_arg);
    Ref seq(PySequence_Fast(requests.ptr(), "requests must be a sequence (or iterable)"));
    if (!seq) throw py::error_already_set();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.p);
    std::shared_ptr<FeatureTable> table;
    PyObject* callable = nullptr;
    if (!features.is_none()) {
      if (PyCallable_Check(features.ptr())) {
        callable = features.ptr();
      } else {
        table = MakeTable(features.ptr());
        if (!table) throw py::error_already_set();
      }
    }
    size_t threads = UsableCores();
    if (!threads_arg.is_none()) {
      long t = PyLong_AsLong(threads_arg.ptr());
      if (t == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (t < 1) {
        PyErr_SetString(PyExc_ValueError, "threads must be at least 1");
        throw py::error_already_set();
      }
      threads = static_cast<size_t>(t);
    }
    py::list out(n);
    if (n == 0) return out;

    std::stop_source stop;
    Cancellable watch(&stop);
    Batch batch(*this, Batch::Input{seq.p, out.ptr(), log.ptr(), limits, table.get(), callable},
                stop, static_cast<size_t>(n), threads);
    if (PyObject* raised = batch.Serve()) {
      RaiseObject(raised);
      throw py::error_already_set();
    }
    return out;
  }

 private:
  // Fills a job from one item of exec_many's requests. Bad input of the
  // request itself fails its slot only; a malformed item raises (false).
  static bool ConvertRequest(PyObject* item, Py_ssize_t i, const runtime::ExecLimits& limits,
                             const PayloadKeys* keep, TimeMemo& times, Job& job,
                             TapeBuffer& tapes) {
    if (!PyDict_Check(item)) {
      PyErr_Format(PyExc_TypeError, "requests[%zd] must be a dict of exec's keywords, not %s",
                   i, Py_TYPE(item)->tp_name);
      return false;
    }
    PyObject* payload = Py_None;
    PyObject* headers = Py_None;
    PyObject* eid = nullptr;
    PyObject* ts = Py_None;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    Py_ssize_t pos = 0;
    // Keys written as literals are interned, and so the very objects named
    // here; any other str is compared by its text.
    struct Field {
      PyObject* name;
      PyObject** to;
    } fields[] = {{g.s_payload, &payload},
                  {g.s_entity_id, &eid},
                  {g.s_request_timestamp, &ts},
                  {g.s_headers, &headers}};
    while (PyDict_Next(item, &pos, &k, &v)) {
      Field* found = nullptr;
      for (Field& f : fields) {
        if (k == f.name) found = &f;
      }
      if (found == nullptr && PyUnicode_Check(k)) {
        for (Field& f : fields) {
          int eq = PyUnicode_Compare(k, f.name);
          if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
          if (eq == 0) found = &f;
        }
      }
      if (found != nullptr) {
        *found->to = v;
        continue;
      }
      Ref r(PyObject_Repr(k));
      const char* text = r ? PyUnicode_AsUTF8(r.p) : nullptr;
      if (text == nullptr) PyErr_Clear();
      PyErr_Format(PyExc_TypeError,
                   "requests[%zd]: unknown key %s (want payload, headers, entity_id, timestamp)",
                   i, text ? text : "?");
      return false;
    }
    Ref empty;
    if (eid == nullptr) {
      empty = Ref(PyUnicode_FromStringAndSize("", 0));
      if (!empty) return false;
      eid = empty.p;
    }
    if (!BuildJob(job, headers, eid, ts, limits, &times)) {
      job.failed = FetchException();
      job.bad = true;
      return true;
    }
    Path root{nullptr, "payload", nullptr, -1, nullptr};
    tapes.size = 0;  // the slot's previous request is done with it
    TapeWriter tape(tapes, 1024);
    // The program reads only some keys of a dict payload: the tape holds those.
    std::optional<Fail> f = keep != nullptr && PyDict_Check(payload)
                                ? DictToTape(payload, root, 0, tape, keep)
                                : ToTape(payload, root, 0, tape);
    job.tape = tapes.data;
    if (f) {
      Raise(*f);
      job.failed = FetchException();
      job.bad = true;
    }
    return true;
  }

  // Runs one job (the interpreter lock not held). `turns` takes the lock
  // for a features callable.
  void Run(Job& job, const FeatureTable* table, PyObject* callable, LockTurns* turns,
           std::stop_source& stop, const api::Context& ctx) const {
    job.ClearRun();
    if (job.bad) return;
    Reads reads(job, table, callable, turns, &stop);
    runtime::ExecRequest req = job.Request();
    req.Reader = &reads;
    req.MakePayload = [&job](sl::Thread& t) -> base::Result<api::Any> {
      const char* p = job.tape;
      base::Result<sl::Value> v = FromTape(p, t);
      if (!v.ok()) return v.error();
      return api::Any::Script(*v);
    };
    Packer packer(job);
    req.Sink = &packer;
    job.result = rt_->ExecWithEngine(&ctx, std::move(req), &null_engine);
    Take(job);
  }

  // The shared state of one exec_many. Each serving thread (the caller and
  // the pool's threads lent to the batch) takes a chunk of requests at a
  // time and does all of their work itself: holding the interpreter lock, it
  // turns its previous chunk's jobs into results and converts the next
  // chunk's requests into job slots of its own (its lane); then it releases
  // the lock and runs them. A request's data thus stays in the cache of the
  // core that converted it until its result is made: on processors whose
  // cores do not share a cache, handing each request to another thread and
  // its result back cost more than converting it.
  //
  // The threads take the interpreter lock in turns, through a flag of the
  // batch's (`turn_`) on which a thread spins a while before it sleeps: a
  // thread waiting for the interpreter's own lock sleeps at once, and waking
  // it costs tens of microseconds, longer than a chunk's conversion. A
  // thread holding the turn holds the interpreter lock (once it has taken
  // it back from another Python thread that may have run meanwhile).
  //
  // Printed lines are passed on in request order: a chunk's lines wait for
  // the chunks before it (`held_`).
  class Batch {
   public:
    // Requests a thread takes at a time, at most: each turn of the lock moves
    // a few dozen of the interpreter's cache lines between the cores, which
    // a chunk of 128 makes up for (a batch of 10,000 took 4% less time than
    // with chunks of 32; with 256, 4% more).
    static constexpr size_t kChunk = 128;
    // A thread is lent for every kJobsPerThread requests at most: a small
    // batch is done before a thread woken for it would start.
    static constexpr size_t kJobsPerThread = 16;

    // What the batch reads and writes, all owned by the caller.
    struct Input {
      PyObject* requests;  // a list or tuple
      PyObject* out;       // the result list, of the requests' length
      PyObject* log;
      runtime::ExecLimits limits;
      const FeatureTable* table;
      PyObject* callable;
    };

    // Lends the batch to pool threads. Called with the interpreter lock held.
    Batch(const NativeRuntime& rt, const Input& in, std::stop_source& stop, size_t total,
          size_t threads)
        : rt_(rt),
          in_(in),
          stop_(stop),
          total_(total),
          chunk_(ChunkFor(total, Helpers(total, threads) + 1)),
          collected_(total, 0),
          interp_(PyInterpreterState_Get()) {
      const size_t helpers = Helpers(total, threads);
      lanes_.reserve(helpers + 1);
      for (size_t i = 0; i <= helpers; ++i) lanes_.push_back(std::make_unique<Lane>(*this));
      lanes_[0]->ts = nullptr;  // the caller's: it holds the lock, and the turn
      if (helpers > 0) {
        lent_ = true;
        task_.run = [this] { Loop(); };
        workers->Lend(task_, helpers);
      }
    }

    // Ends the batch early (the caller failed) or after Serve. With the
    // interpreter lock held: the lanes' jobs hold Python objects.
    ~Batch() {
      if (lent_) {
        quit_.store(true);
        stop_.request_stop();
        Release(*lanes_[0]);
        workers->Recall(task_);
        Acquire(*lanes_[0]);
      }
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Serves the batch on the calling thread until every request is done,
    // then waits for the pool's threads. Returns with the interpreter lock
    // held, and null, or the exception that ended the batch (a reference).
    PyObject* Serve() {
      Lane& caller = *lanes_[0];
      ServeLane(caller, true);
      if (lent_) {
        lent_ = false;
        Release(caller);
        workers->Recall(task_);
        Acquire(caller);
      }
      Keep(caller);
      return raised_.release();
    }

   private:
    struct Slot {
      TapeBuffer tape;  // the job's payload
      Job job;
    };

    // The pool threads a batch is lent to: one per kJobsPerThread requests
    // at most, `threads` in all with the calling thread.
    static size_t Helpers(size_t total, size_t threads) {
      return std::min(threads - 1, (total - 1) / kJobsPerThread);
    }
    // The requests a chunk holds: a few chunks for each thread, but no fewer
    // than kJobsPerThread, so that a small batch does not hand the lock
    // around for every request or two.
    static size_t ChunkFor(size_t total, size_t lanes) {
      return std::clamp<size_t>(total / (4 * lanes), std::min(total, kJobsPerThread), kChunk);
    }

    // A thread's job slots, kept from one batch to the next (with their
    // buffers, up to a size): made anew for every batch, their memory cost
    // each batch its page faults.
    struct KeptSlots {
      std::unique_ptr<Slot[]> slots;
      size_t count = 0;
    };
    static KeptSlots& Kept() {
      thread_local KeptSlots kept;
      return kept;
    }
    static constexpr size_t kKeptBuffer = 64 * 1024;  // bytes a kept slot's buffer keeps

    // One serving thread's cancellation: a stop source of its own, which
    // the batch's reaches through a callback. An execution keeps a copy of
    // its stop token, and each copy is counted in the token's source: with
    // one source for all, every thread would write the same cache line twice
    // per execution.
    struct Runner {
      explicit Runner(std::stop_source& batch)
          : relay(batch.get_token(), Relay{&own}), ctx{own.get_token(), std::nullopt} {}
      struct Relay {
        std::stop_source* to;
        void operator()() const { to->request_stop(); }
      };
      std::stop_source own;
      std::stop_callback<Relay> relay;
      api::Context ctx;
    };

    // A chunk of a lane's requests, in slots of its own.
    struct Chunk {
      enum class State { kFree, kConverted, kRun } state = State::kFree;
      size_t first = 0;  // the request the first slot holds
      size_t count = 0;  // slots holding a request whose result is not taken yet
      Slot* slots = nullptr;
    };

    // A serving thread's jobs: two chunks, so that a thread that finds the
    // turn taken when it has run one can run the other meanwhile, in slots
    // it reuses from chunk to chunk, with their buffers. On lines of its own,
    // as only its thread writes it.
    struct alignas(128) Lane final : LockTurns {
      explicit Lane(Batch& b) : batch(b), runner(b.stop_) {}
      void Take() override { batch.Acquire(*this); }
      void Give() override { batch.Release(*this); }
      // The converted chunk holding the earliest requests, or null.
      Chunk* NextToRun() {
        Chunk* c = nullptr;
        for (Chunk& k : chunks) {
          if (k.state == Chunk::State::kConverted && (c == nullptr || k.first < c->first)) c = &k;
        }
        return c;
      }
      Batch& batch;
      Runner runner;
      std::unique_ptr<Slot[]> slots;  // taken by the lane's thread, as it starts
      size_t slot_count = 0;
      Chunk chunks[2];
      PyThreadState* ts = nullptr;  // the thread's, while the lane gives up the lock
    };

    // Takes the turn, then the interpreter lock (`lane.ts` saved by Release).
    void Acquire(Lane& lane) {
      for (;;) {
        int free = 0;
        if (turn_.compare_exchange_strong(free, 1, std::memory_order_acquire)) break;
        if (Spin([&] { return turn_.load(std::memory_order_relaxed) == 0; })) continue;
        turn_waiting_.fetch_add(1);
        turn_.wait(1);
        turn_waiting_.fetch_sub(1);
      }
      PyEval_RestoreThread(lane.ts);
    }

    // Acquire, unless another thread of the batch has the turn.
    bool TryAcquire(Lane& lane) {
      int free = 0;
      if (!turn_.compare_exchange_strong(free, 1, std::memory_order_acquire)) return false;
      PyEval_RestoreThread(lane.ts);
      return true;
    }

    // Releases the interpreter lock, then the turn.
    void Release(Lane& lane) {
      lane.ts = PyEval_SaveThread();
      turn_.store(0);
      if (turn_waiting_.load() > 0) turn_.notify_one();
    }

    // Spins a short while for `ready`: the lock is held for a chunk's
    // conversion, microseconds, less than a thread takes to sleep and wake.
    template <typename F>
    static bool Spin(F ready) {
      for (int k = 0; k < 2000; ++k) {
        if (ready()) return true;
        __builtin_ia32_pause();
      }
      return false;
    }

    // A pool thread's share of the batch.
    void Loop() {
      size_t i = 1 + joined_.fetch_add(1);
      if (i >= lanes_.size()) return;
      Lane& lane = *lanes_[i];
      if (next_.load(std::memory_order_relaxed) >= total_ || quit_.load()) return;
      lane.ts = ThreadState(interp_);
      Acquire(lane);
      ServeLane(lane, false);
      Keep(lane);
      Release(lane);
    }

    // The interpreter's thread state of this pool thread, made on its first
    // batch and kept for the thread's life.
    static PyThreadState* ThreadState(PyInterpreterState* interp) {
      thread_local PyThreadState* ts = nullptr;
      if (ts == nullptr) ts = PyThreadState_New(interp);
      return ts;
    }

    // Hands the lane's slots to its thread's next batch, emptied of what
    // they held. With the interpreter lock (the jobs may hold Python objects).
    void Keep(Lane& lane) {
      if (!lane.slots) return;
      for (size_t i = 0; i < lane.slot_count; ++i) {
        Slot& s = lane.slots[i];
        s.job.ClearRequest();
        s.job.ClearRun();
        s.tape.Trim(kKeptBuffer);
        s.job.taken.value.Trim(kKeptBuffer);
        s.job.packed.bytes.Trim(kKeptBuffer);
      }
      KeptSlots& kept = Kept();
      if (lane.slot_count >= kept.count) {
        kept.slots = std::move(lane.slots);
        kept.count = lane.slot_count;
      }
    }

    // Serves chunks on this thread until the requests run out or the batch
    // ends. Called, and returns, with the turn and the interpreter lock.
    void ServeLane(Lane& lane, bool caller) {
      if (!lane.slots) {
        KeptSlots& kept = Kept();
        if (kept.count >= 2 * chunk_) {
          lane.slots = std::move(kept.slots);
          lane.slot_count = std::exchange(kept.count, 0);
        } else {
          lane.slots = std::make_unique<Slot[]>(2 * chunk_);
          lane.slot_count = 2 * chunk_;
        }
        lane.chunks[0].slots = &lane.slots[0];
        lane.chunks[1].slots = &lane.slots[chunk_];
      }
      for (;;) {
        // With the lock: results of what ran, in request order, then new
        // requests into the free chunks.
        Chunk* done[2] = {&lane.chunks[0], &lane.chunks[1]};
        if (done[1]->first < done[0]->first) std::swap(done[0], done[1]);
        for (Chunk* c : done) {
          if (c->state == Chunk::State::kRun && !Collect(*c)) End(FetchException());
        }
        // Signals are handled on the main thread only, which is the caller's.
        if (caller && PyErr_CheckSignals() < 0) End(FetchException());
        if (quit_.load(std::memory_order_relaxed)) return;
        for (Chunk& c : lane.chunks) {
          if (c.state == Chunk::State::kFree && !Convert(c)) return;
        }
        Chunk* next = lane.NextToRun();
        if (next == nullptr) return;  // the requests ran out
        // Without it: the programs. When the other chunk is ready too and
        // another thread has the turn, that one runs first.
        Release(lane);
        Run(lane, *next);
        if (Chunk* other = lane.NextToRun()) {
          if (TryAcquire(lane)) continue;
          Run(lane, *other);
        }
        Acquire(lane);
      }
    }

    // Converts the next requests into a free chunk; it stays free when none
    // are left. False when the batch ends (a malformed request).
    bool Convert(Chunk& c) {
      const size_t first = next_.load(std::memory_order_relaxed);
      const size_t count = std::min(chunk_, total_ - first);
      if (count == 0) return true;
      next_.store(first + count, std::memory_order_relaxed);
      c.first = first;
      for (c.count = 0; c.count < count; ++c.count) {
        Slot& s = c.slots[c.count];
        const size_t i = first + c.count;
        if (!ConvertRequest(PySequence_Fast_GET_ITEM(in_.requests, i), static_cast<Py_ssize_t>(i),
                            in_.limits, rt_.payload_keys(), times_, s.job, s.tape)) {
          End(FetchException());
          return false;
        }
      }
      c.state = Chunk::State::kConverted;
      return true;
    }

    // Runs a converted chunk (without the lock).
    void Run(Lane& lane, Chunk& c) {
      for (size_t j = 0; j < c.count; ++j) {
        rt_.Run(c.slots[j].job, in_.table, in_.callable, &lane, stop_, lane.runner.ctx);
      }
      c.state = Chunk::State::kRun;
    }

    // Turns a chunk's finished jobs into results, and passes printed lines
    // on in request order. False, with a Python exception, when the batch
    // must end (the log callable raised, or a features callable raised an
    // interrupt).
    bool Collect(Chunk& c) {
      const size_t count = std::exchange(c.count, 0);
      c.state = Chunk::State::kFree;
      bool ok = true;
      for (size_t j = 0; j < count; ++j) {
        Job& job = c.slots[j].job;
        const size_t i = c.first + j;
        if (ok) {
          PyObject* interrupt = nullptr;
          PyObject* r = Outcome(job, interrupt, true);
          if (r == nullptr) {
            ok = false;
          } else {
            PyList_SET_ITEM(in_.out, static_cast<Py_ssize_t>(i), r);
            if (interrupt != nullptr) {
              RaiseObject(interrupt);
              ok = false;
            }
          }
          if (!job.sink.records.empty()) held_.emplace(i, std::move(job.sink.records));
          collected_[i] = 1;
        }
        job.ClearRequest();
      }
      if (!ok) return false;
      // Lines go out only as far as every earlier request's result is made.
      while (logged_ < total_ && collected_[logged_]) {
        if (!held_.empty() && held_.begin()->first == logged_) {
          std::vector<LogRecord> records = std::move(held_.begin()->second);
          held_.erase(held_.begin());
          if (!EmitLogs(records, in_.log)) return false;
        }
        ++logged_;
      }
      return true;
    }

    // Ends the batch with `exc` (a reference), or with the first exception
    // given before it. Called with the interpreter lock.
    void End(Ref exc) {
      if (!raised_) raised_ = std::move(exc);
      quit_.store(true);
      stop_.request_stop();
    }

    const NativeRuntime& rt_;
    const Input in_;
    std::stop_source& stop_;
    const size_t total_;
    const size_t chunk_;
    std::vector<std::unique_ptr<Lane>> lanes_;  // the caller's first
    // Changed with the interpreter lock held.
    std::vector<uint8_t> collected_;                 // per request: its result is made
    std::map<size_t, std::vector<LogRecord>> held_;  // printed lines not passed on yet
    size_t logged_ = 0;                              // requests whose lines are passed on
    TimeMemo times_;                                 // the last request time converted
    Ref raised_;                                     // what ends the batch early
    PyInterpreterState* const interp_;
    // Read without the lock.
    std::atomic<size_t> next_{0};  // the first request no thread has taken
    std::atomic<bool> quit_{false};
    std::atomic<size_t> joined_{0};  // pool threads that took a lane
    // The turn: 1 while a thread of the batch holds the interpreter lock;
    // on a line of its own, as every thread writes it.
    alignas(128) std::atomic<int> turn_{1};
    std::atomic<int> turn_waiting_{0};  // threads asleep on turn_
    Workers::Task task_;  // what the lent threads run
    bool lent_ = false;
  };

  std::shared_ptr<const runtime::Runtime> rt_;
  std::shared_ptr<FastRuntime> fast_;
  std::optional<PayloadKeys> keys_read_;
};

}  // namespace

void RegisterStore(py::module_& m);  // store.cc
}  // namespace fenra::pyext

PYBIND11_MODULE(_native, m) {
  using namespace fenra::pyext;
  m.doc() = "The fast path of the fenra package (use fenra.Runtime).";
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  if (keys == nullptr) keys = new KeyCache();
  if (fqns == nullptr) fqns = new FqnCache();
  if (workers == nullptr) {
    workers = new Workers();
    // A child made by fork has none of the parent's threads, and its copies
    // of their state may hold locks those threads held: it starts afresh.
    pthread_atfork(nullptr, nullptr, [] {
      workers = new Workers();
      interrupts = NewInterrupts();
    });
  }
  if (interrupts == nullptr) interrupts = NewInterrupts();
  {
    Ref fn(PyCFunction_New(&fast_exec_def, nullptr));
    if (!fn || PyModule_AddObjectRef(m.ptr(), "exec", fn.p) < 0) throw py::error_already_set();
  }
  pending_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&pending_spec));
  if (pending_type == nullptr) throw py::error_already_set();
  // install_exec(Runtime, exec, doc): puts the native Runtime.exec in front
  // of the Python one, which it calls for what it does not handle itself.
  m.def("install_exec", [](py::handle type, py::handle fallback, const std::string& doc) {
    if (!PyType_Check(type.ptr())) throw py::type_error("install_exec needs a class");
    ExecMethod& em = exec_method;
    em.fallback = Py_NewRef(fallback.ptr());
    em.s_fast = PyUnicode_InternFromString("_fast");
    em.s_log = PyUnicode_InternFromString("log");
    const char* names[ExecMethod::kParams] = {"payload",   "headers",  "entity_id",
                                              "timestamp", "features", "payload_json",
                                              "limits",    "log",      "store"};
    for (int i = 0; i < ExecMethod::kParams; ++i)
      em.names[i] = PyUnicode_InternFromString(names[i]);
    em.empty = PyUnicode_FromStringAndSize("", 0);
    // The method's documentation lives as long as the process, as the
    // method does.
    exec_method_def.ml_doc = (new std::string(doc))->c_str();
    PyObject* descr =
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.ptr()), &exec_method_def);
    if (descr == nullptr) throw py::error_already_set();
    Ref hold(descr);
    if (PyObject_SetAttrString(type.ptr(), "exec", descr) < 0) throw py::error_already_set();
  });
  m.def("setup", [](py::handle error, py::handle response, py::handle emit_logs) {
    auto keep = [](py::handle h) { return Py_NewRef(h.ptr()); };
    g.error = keep(error);
    g.response = keep(response);
    g.emit_logs = keep(emit_logs);
    py::module_ json = py::module_::import("json");
    g.json_loads = keep(json.attr("loads"));
    py::module_ dt = py::module_::import("datetime");
    g.timezone = keep(dt.attr("timezone"));
    g.utc = keep(dt.attr("timezone").attr("utc"));
    g.s_value = PyUnicode_InternFromString("value");
    g.s_entity_id = PyUnicode_InternFromString("entity_id");
    g.s_timestamp = PyUnicode_InternFromString("_timestamp");
    g.s_instructions = PyUnicode_InternFromString("_instructions");
    g.s_instructions_json = PyUnicode_InternFromString("_instructions_json");
    g.s_raw = PyUnicode_InternFromString("_raw");
    g.s_utcoffset = PyUnicode_InternFromString("utcoffset");
    g.s_payload = PyUnicode_InternFromString("payload");
    g.s_headers = PyUnicode_InternFromString("headers");
    g.s_request_timestamp = PyUnicode_InternFromString("timestamp");
    PyObject* names[kResponseSlots] = {g.s_value,        g.s_entity_id,         g.s_timestamp,
                                       g.s_instructions, g.s_instructions_json, g.s_raw};
    auto* type = reinterpret_cast<PyTypeObject*>(g.response);
    for (int i = 0; i < kResponseSlots; ++i) {
      g.slot_names[i] = names[i];
      g.slot_offsets[i] = 0;
      // A member descriptor of the class itself, holding any object.
      PyObject* d = PyDict_GetItemWithError(type->tp_dict, names[i]);
      if (d == nullptr && PyErr_Occurred()) throw py::error_already_set();
      if (d != nullptr && Py_IS_TYPE(d, &PyMemberDescr_Type)) {
        PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(d)->d_member;
        if (m->type == T_OBJECT_EX && !(m->flags & READONLY)) g.slot_offsets[i] = m->offset;
      }
    }
    // Responses that hold no container leave the collector (see
    // ResponseToPy); any attribute set on one puts it back.
    type->tp_setattro = ResponseSetAttr;
    PyType_Modified(type);
  });
  py::class_<NativeRuntime>(m, "Runtime")
      .def(py::init<const std::string&, const std::string&, py::handle>())
      .def("exec", &NativeRuntime::Exec)
      .def("handle",
           [](const NativeRuntime& self) {
             // A capsule holding its own reference to the compiled program.
             auto* held = new std::shared_ptr<FastRuntime>(self.fast());
             PyObject* c = PyCapsule_New(held, "fenra.runtime", [](PyObject* cap) {
               delete static_cast<std::shared_ptr<FastRuntime>*>(
                   PyCapsule_GetPointer(cap, "fenra.runtime"));
             });
             if (c == nullptr) {
               delete held;
               throw py::error_already_set();
             }
             return py::reinterpret_steal<py::object>(c);
           })
      .def("exec_many", &NativeRuntime::ExecMany);
  RegisterStore(m);
}
