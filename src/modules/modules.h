// The script environment: the universal modules and builtins every feature
// program finds without loading anything (json, time, math, struct, re, hash,
// geo, bsoup, html, base64).
#ifndef FENRA_MODULES_MODULES_H_
#define FENRA_MODULES_MODULES_H_

#include <optional>

#include "starlark/starlark.h"

namespace fenra::modules {

// Installs the universal names once per process, before any program is
// compiled. When `now` is given (a builtin in the immortal heap) it replaces
// the time module's own `now`, which otherwise reads the wall clock. Later
// calls do nothing.
void InstallUniverse(std::optional<starlark::Value> now = std::nullopt);

}  // namespace fenra::modules

#endif  // FENRA_MODULES_MODULES_H_
