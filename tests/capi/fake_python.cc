// The fake Python C API: definitions of the symbols the C interface resolves
// from its host process.
#include "fake_python.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

// Replaces Python's type system with a small hierarchy of C++ classes: each exported function
// receives a plain _object pointer and finds out by dynamic_cast what it holds. New objects start
// with one reference that belongs to the caller, and dropping the last one deletes the object
// through the virtual destructor. A host call travels as a tuple of three texts and one integer
// into a stored std::function, whose answer comes back as a bytes object or as a pending
// RuntimeError. Functions that fail set the pending error before returning null or -1.
struct _object {
  virtual ~_object() = default;
  std::atomic<long> refs{1};
};

namespace fenra::fake_python {
namespace {

std::atomic<int64_t> g_live{0};

// Derived objects are counted from construction to destruction, so a leaked or doubly released
// reference shows up in LiveObjects.
struct Object : _object {
  Object() { ++g_live; }
  ~Object() override { --g_live; }
};
struct Str : Object {
  std::string s;
};
struct Int : Object {
  unsigned long v = 0;
};
struct Bytes : Object {
  std::string s;
};
// Owns one reference to each item; slots stay null until PyTuple_SetItem fills them, which DecRef
// tolerates on destruction.
struct Tuple : Object {
  std::vector<_object*> items;
  ~Tuple() override;
};
struct Callable : Object {
  std::function<Answer(const Call&)> fn;
};
// Derives from _object directly, so the static exceptions do not count as live objects. The huge
// starting count keeps reference drops from reaching zero and deleting static storage.
struct ExceptionType : _object {
  explicit ExceptionType(const char* n) : name(n) { refs = 1 << 30; }
  const char* name;
};

// The atomic decrement lets just one thread see zero and delete the object. Deleting a Tuple comes
// back here for its items.
void DecRef(_object* o) {
  if (o != nullptr && --o->refs == 0) delete o;
}

Tuple::~Tuple() {
  for (_object* o : items) DecRef(o);
}

ExceptionType g_runtime_error("RuntimeError");
ExceptionType g_key_error("KeyError");
ExceptionType g_type_error("TypeError");

struct Pending {
  _object* type = nullptr;
  std::string message;
};
thread_local Pending t_pending;

// Recursive, so a thread already holding the lock can take it again without deadlock; each Ensure
// needs its own Release.
std::recursive_mutex g_gil;

void SetError(_object* type, std::string message) {
  t_pending.type = type;
  t_pending.message = std::move(message);
}

}  // namespace

void* NewCallable(std::function<Answer(const Call&)> fn) {
  auto* c = new Callable;
  c->fn = std::move(fn);
  // Converts to _object* before void*, because Release casts the void* straight back to _object*.
  return static_cast<_object*>(c);
}

void Release(void* obj) { DecRef(static_cast<_object*>(obj)); }

std::string TakeError() {
  std::string m = t_pending.type != nullptr ? t_pending.message : "";
  t_pending = Pending{};
  return m;
}

int64_t LiveObjects() { return g_live.load(); }

}  // namespace fenra::fake_python

namespace fp = fenra::fake_python;

extern "C" {

typedef enum { PyGILState_LOCKED, PyGILState_UNLOCKED } PyGILState_STATE;

_object* PyExc_RuntimeError = &fp::g_runtime_error;
_object* PyExc_KeyError = &fp::g_key_error;

void PyErr_SetString(_object* type, const char* message) { fp::SetError(type, message); }

_object* PyErr_Occurred(void) { return fp::t_pending.type; }

void PyErr_Print(void) {
  std::fprintf(stderr, "fake python: %s\n", fp::t_pending.message.c_str());
  fp::t_pending = fp::Pending{};
}

int PyCallable_Check(_object* o) { return dynamic_cast<fp::Callable*>(o) != nullptr; }

PyGILState_STATE PyGILState_Ensure(void) {
  fp::g_gil.lock();
  return PyGILState_LOCKED;
}

void PyGILState_Release(PyGILState_STATE) { fp::g_gil.unlock(); }

_object* PyTuple_New(long size) {
  auto* t = new fp::Tuple;
  t->items.assign(static_cast<size_t>(size), nullptr);
  return t;
}

int PyTuple_SetItem(_object* tuple, long pos, _object* item) {
  auto* t = dynamic_cast<fp::Tuple*>(tuple);
  if (t == nullptr || pos < 0 || static_cast<size_t>(pos) >= t->items.size()) {
    // The item's reference is consumed on failure too, so the caller must not release it in either
    // case.
    fp::DecRef(item);
    fp::SetError(&fp::g_type_error, "bad tuple item");
    return -1;
  }
  fp::DecRef(t->items[static_cast<size_t>(pos)]);
  t->items[static_cast<size_t>(pos)] = item;  // steals the reference
  return 0;
}

// Only the two formats the bridge uses: "s" (a text) and "k" (unsigned long).
_object* Py_BuildValue(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  _object* out = nullptr;
  if (std::strcmp(format, "s") == 0) {
    auto* s = new fp::Str;
    s->s = va_arg(ap, const char*);
    out = s;
  } else if (std::strcmp(format, "k") == 0) {
    auto* i = new fp::Int;
    i->v = va_arg(ap, unsigned long);
    out = i;
  } else {
    fp::SetError(&fp::g_type_error, std::string("unsupported format ") + format);
  }
  va_end(ap);
  return out;
}

_object* PyObject_CallObject(_object* callable, _object* args) {
  auto* c = dynamic_cast<fp::Callable*>(callable);
  auto* t = dynamic_cast<fp::Tuple*>(args);
  if (c == nullptr || t == nullptr || t->items.size() != 4) {
    fp::SetError(&fp::g_type_error, "bad call");
    return nullptr;
  }
  fp::Call call;
  call.fqn = dynamic_cast<fp::Str*>(t->items[0])->s;
  call.entity_id = dynamic_cast<fp::Str*>(t->items[1])->s;
  call.timestamp = dynamic_cast<fp::Str*>(t->items[2])->s;
  // The handle travels as unsigned long, the "k" format, and is turned back into a signed value
  // here.
  call.pyval = static_cast<int64_t>(dynamic_cast<fp::Int*>(t->items[3])->v);
  fp::Answer a = c->fn(call);
  if (a.raise) {
    fp::SetError(&fp::g_runtime_error, a.bytes);
    return nullptr;
  }
  auto* b = new fp::Bytes;
  b->s = std::move(a.bytes);
  return b;
}

char* PyBytes_AsString(_object* o) {
  auto* b = dynamic_cast<fp::Bytes*>(o);
  if (b == nullptr) {
    fp::SetError(&fp::g_type_error, "expected bytes");
    return nullptr;
  }
  // Points into the object's own string, so it is valid only while the caller keeps a reference.
  return b->s.data();
}

void Py_IncRef(_object* o) {
  if (o != nullptr) ++o->refs;
}

void Py_DecRef(_object* o) { fp::DecRef(o); }

}  // extern "C"
