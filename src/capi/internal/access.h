// What the record, list and header-map exports share: the C++ types that
// stand behind each handle kind, handle lookups that say what went wrong, and
// the frame every export body runs in.
#ifndef FENRA_CAPI_INTERNAL_ACCESS_H_
#define FENRA_CAPI_INTERNAL_ACCESS_H_

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "api/api.h"
#include "base/base.h"
#include "capi/internal/records.h"
#include "capi/internal/registry.h"
#include "runtime/runtime.h"

namespace fenra::capi {

// List elements whose natural C++ type another family already uses. The
// registry tells kinds apart by C++ type, so the int and uint lists need
// types of their own beside int64 and uint64; a bool list cannot be a
// std::vector<bool> (no element references).
enum class Int : int64_t {};
enum class Uint : uint64_t {};
enum class Bool : uint8_t {};

// The string list: header values, map keys and discovered FQNs.
using StringList = api::Slice<std::string>;
// The instruction list of responses and bags.
using InstructionList = api::Slice<runtime::Instruction>;

inline constexpr std::string_view kStringListLabel = "[]string";
inline constexpr std::string_view kInstructionListLabel = "[]fenra.Instruction";
inline constexpr std::string_view kInstructionLabel = "fenra.Instruction";
inline constexpr std::string_view kHeaderMapLabel = "map[string][]string";
inline constexpr std::string_view kAnyLabel = "any";

// Why a handle gave no object of the wanted kind.
base::Error HandleError(int64_t handle, Found found, std::string_view kind);

// The object of kind T behind a handle; an error when the handle names no
// object or one of another kind. `kind` names T in the error text.
template <typename T>
base::Result<std::shared_ptr<T>> Need(int64_t handle, std::string_view kind) {
  Lookup<T> l = Get<T>(handle);
  if (!l) return HandleError(handle, l.found, kind);
  return std::move(l.obj);
}

// Like Need, but a handle that names no object (below 1, or not registered)
// gives a null pointer instead of an error; only another kind is an error.
template <typename T>
base::Result<std::shared_ptr<T>> NeedOrNone(int64_t handle, std::string_view kind) {
  Lookup<T> l = Get<T>(handle);
  if (l) return std::move(l.obj);
  if (l.found == Found::Null || l.found == Found::Unregistered) return std::shared_ptr<T>();
  return HandleError(handle, l.found, kind);
}

// The one guard of every export: runs the body after load-time
// initialisation; an exception from below (an allocation failure) becomes the
// host's runtime error "internal error: ..." and the export returns `failed`.
// Nothing escapes to the host.
template <typename R, typename Body>
R Guarded(R failed, Body&& body) {
  WaitForInit();
  try {
    return body();
  } catch (const std::exception& e) {
    RaiseRuntimeError(std::string("internal error: ") + e.what());
  } catch (...) {
    RaiseRuntimeError("internal error");
  }
  return failed;
}

// The same for an export without a result.
template <typename Body>
void GuardedVoid(Body&& body) {
  WaitForInit();
  try {
    body();
  } catch (const std::exception& e) {
    RaiseRuntimeError(std::string("internal error: ") + e.what());
  } catch (...) {
    RaiseRuntimeError("internal error");
  }
}

// Runs an export whose body gives a result or an error; the error becomes the
// host's runtime error and the export returns `failed`.
template <typename R, typename Body>
R RunExport(R failed, Body&& body) {
  return Guarded<R>(failed, [&]() -> R {
    base::Result<R> r = body();
    if (r.ok()) return std::move(r).value();
    RaiseRuntimeError(r.error().message());
    return failed;
  });
}

// The same for an export without a result.
template <typename Body>
void RunVoidExport(Body&& body) {
  GuardedVoid([&] {
    base::Status s = body();
    if (!s.ok()) RaiseRuntimeError(s.error().message());
  });
}

}  // namespace fenra::capi

#endif  // FENRA_CAPI_INTERNAL_ACCESS_H_
