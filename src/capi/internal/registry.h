// The handle registry and the call conventions every export shares: waiting
// for load-time initialisation, texts in and out, and raising failures as
// host exceptions.
#ifndef FENRA_CAPI_INTERNAL_REGISTRY_H_
#define FENRA_CAPI_INTERNAL_REGISTRY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

namespace fenra::capi {

// Registers an object under a new handle with count 0 and returns the
// handle; a null object registers nothing and gives -1.
int64_t RegisterObject(std::string_view label, std::shared_ptr<void> obj, std::type_index type);

template <typename T>
int64_t Register(std::string_view label, std::shared_ptr<T> obj) {
  return RegisterObject(label, std::const_pointer_cast<void>(std::static_pointer_cast<const void>(obj)),
                        std::type_index(typeid(T)));
}

// What a lookup found.
enum class Found { Null, Unregistered, WrongKind, Ok };

// The object behind a handle when it is a T.
template <typename T>
struct Lookup {
  std::shared_ptr<T> obj;
  Found found = Found::Null;
  explicit operator bool() const { return found == Found::Ok; }
};

// The raw entry behind a handle: object and type (null object when absent).
Found LookupObject(int64_t handle, std::shared_ptr<void>* obj, std::type_index* type);

template <typename T>
Lookup<T> Get(int64_t handle) {
  std::shared_ptr<void> obj;
  std::type_index type = typeid(void);
  Lookup<T> r;
  r.found = LookupObject(handle, &obj, &type);
  if (r.found != Found::Ok) return r;
  if (type != std::type_index(typeid(T))) {
    r.found = Found::WrongKind;
    return r;
  }
  r.obj = std::static_pointer_cast<T>(obj);
  return r;
}

void IncRefHandle(int64_t handle);
void DecRefHandle(int64_t handle);
int64_t CountHandles();

// Blocks until load-time initialisation has finished.
void WaitForInit();

// A text argument: a copy of the NUL-terminated bytes, empty for null.
inline std::string TextIn(const char* s) { return s == nullptr ? std::string() : std::string(s); }
// A text result: a malloc'ed NUL-terminated copy the caller frees (cut at a
// zero byte, and at 2^30 - 1 bytes).
char* TextOut(std::string_view s);

// Raises the host's runtime error with msg in the calling thread.
void RaiseRuntimeError(const std::string& msg);
// Raises the host's key error with msg.
void RaiseKeyError(const std::string& msg);

}  // namespace fenra::capi

#endif  // FENRA_CAPI_INTERNAL_REGISTRY_H_
