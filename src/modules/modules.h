// The script environment: the universal modules and builtins every feature
// program finds without loading anything (json, time, math, struct, re, hash,
// geo, bsoup, html, base64).
#ifndef FENRA_MODULES_MODULES_H_
#define FENRA_MODULES_MODULES_H_

#include <cstdint>
#include <optional>

#include "base/time.h"
#include "starlark/starlark.h"

namespace fenra::modules {

// Installs the universal names once per process, before any program is
// compiled. When `now` is given (a builtin in the immortal heap) it replaces
// the time module's own `now`, which otherwise reads the wall clock. Later
// calls do nothing.
void InstallUniverse(std::optional<starlark::Value> now = std::nullopt);

// A script time value (type "time.time") in heap h.
starlark::Value NewTime(starlark::Heap& h, const base::Time& t);
// The time held by a script time value, or null when v is not one.
const base::Time* AsTime(starlark::Value v);
// A script duration value (type "time.duration") of ns nanoseconds in heap h.
starlark::Value NewDuration(starlark::Heap& h, int64_t ns);
// The nanoseconds held by a script duration value, or nullopt when v is not one.
std::optional<int64_t> AsDuration(starlark::Value v);

}  // namespace fenra::modules

#endif  // FENRA_MODULES_MODULES_H_
