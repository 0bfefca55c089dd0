// Builders of the universal modules, one per module file. Each returns a
// frozen value in the immortal heap.
#ifndef FENRA_MODULES_INTERNAL_BUILDERS_H_
#define FENRA_MODULES_INTERNAL_BUILDERS_H_

#include <optional>

#include "starlark/starlark.h"

namespace fenra::modules::internal {

// The time module; `now`, when given, takes the place of its wall-clock `now`.
starlark::Value TimeModule(std::optional<starlark::Value> now);

}  // namespace fenra::modules::internal

#endif  // FENRA_MODULES_INTERNAL_BUILDERS_H_
