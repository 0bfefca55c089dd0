// The handle registry, load-time initialisation and the handle exports.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "base/base.h"
#include "capi/internal/access.h"
#include "capi/internal/py.h"
#include "capi/internal/registry.h"
#include "fenra.h"
#include "resources/resources.h"
#include "runtime/runtime.h"

namespace fenra::capi {

namespace {

struct Entry {
  std::shared_ptr<void> obj;
  std::type_index type;
  std::string label;  // for diagnostics only
  int64_t count;
};

struct Registry {
  std::shared_mutex mu;
  int64_t counter = 0;
  std::unordered_map<int64_t, Entry> entries;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // never destroyed: handles outlive static teardown
  return *r;
}

// Load-time initialisation: set once, awaited by every export.
struct InitState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

InitState& TheInit() {
  static InitState* s = new InitState;
  return *s;
}

void Initialise() {
  runtime::Init();
  resources::RegisterKinds();
  InitState& s = TheInit();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.done = true;
  }
  s.cv.notify_all();
}

// Runs initialisation on a thread of its own as soon as the library is loaded.
__attribute__((constructor)) void StartInit() { std::thread(Initialise).detach(); }

}  // namespace

void WaitForInit() {
  InitState& s = TheInit();
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait(lock, [&] { return s.done; });
}

int64_t RegisterObject(std::string_view label, std::shared_ptr<void> obj, std::type_index type) {
  if (obj == nullptr) return -1;
  Registry& r = TheRegistry();
  std::unique_lock<std::shared_mutex> lock(r.mu);
  int64_t h = ++r.counter;
  r.entries.emplace(h, Entry{std::move(obj), type, std::string(label), 0});
  return h;
}

Found LookupObject(int64_t handle, std::shared_ptr<void>* obj, std::type_index* type) {
  if (handle < 1) return Found::Null;
  Registry& r = TheRegistry();
  std::shared_lock<std::shared_mutex> lock(r.mu);
  auto it = r.entries.find(handle);
  if (it == r.entries.end()) return Found::Unregistered;
  *obj = it->second.obj;
  *type = it->second.type;
  return Found::Ok;
}

void IncRefHandle(int64_t handle) {
  if (handle < 1) return;
  Registry& r = TheRegistry();
  std::unique_lock<std::shared_mutex> lock(r.mu);
  auto it = r.entries.find(handle);
  if (it != r.entries.end()) ++it->second.count;
}

void DecRefHandle(int64_t handle) {
  if (handle < 1) return;
  Registry& r = TheRegistry();
  std::shared_ptr<void> released;  // destroyed after the lock is let go
  std::unique_lock<std::shared_mutex> lock(r.mu);
  auto it = r.entries.find(handle);
  if (it == r.entries.end()) return;
  // A DecRef without a matching IncRef (count 0) removes the entry once; the
  // entry is gone afterwards, so it can never be released twice.
  if (--it->second.count <= 0) {
    released = std::move(it->second.obj);
    r.entries.erase(it);
  }
}

int64_t CountHandles() {
  Registry& r = TheRegistry();
  std::shared_lock<std::shared_mutex> lock(r.mu);
  return static_cast<int64_t>(r.entries.size());
}

char* TextOut(std::string_view s) {
  constexpr size_t kMax = (size_t{1} << 30) - 1;
  size_t n = std::min({s.size(), kMax, s.find('\0')});
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
  return out;
}

namespace {

// The host decodes an exception's text as UTF-8 and raises a decoding error
// in place of the intended one when it cannot, so bytes that are not valid
// UTF-8 (from a script's texts) become U+FFFD.
std::string HostText(const std::string& msg) {
  if (base::ValidUTF8(msg)) return msg;
  std::string out;
  for (size_t i = 0; i < msg.size();) base::AppendRune(out, base::DecodeRune(msg, i));
  return out;
}

}  // namespace

void RaiseRuntimeError(const std::string& msg) {
  char* copy = TextOut(HostText(msg));
  PyErr_SetString(PyExc_RuntimeError, copy);
  std::free(copy);
}

void RaiseKeyError(const std::string& msg) {
  char* copy = TextOut(HostText(msg));
  PyErr_SetString(PyExc_KeyError, copy);
  std::free(copy);
}

}  // namespace fenra::capi

extern "C" {

void GoPyInit(void) { fenra::capi::GuardedVoid([] {}); }

void IncRef(int64_t handle) {
  fenra::capi::GuardedVoid([&] { fenra::capi::IncRefHandle(handle); });
}

void DecRef(int64_t handle) {
  // Letting the last reference go runs the object's destructor.
  fenra::capi::GuardedVoid([&] { fenra::capi::DecRefHandle(handle); });
}

int64_t NumHandles(void) {
  return fenra::capi::Guarded<int64_t>(-1, [] { return fenra::capi::CountHandles(); });
}

}  // extern "C"
