// Builders of the universal modules, one per module file. Each returns a
// frozen value in the immortal heap.
#ifndef FENRA_MODULES_INTERNAL_BUILDERS_H_
#define FENRA_MODULES_INTERNAL_BUILDERS_H_

#include "starlark/starlark.h"

namespace fenra::modules::internal {

}  // namespace fenra::modules::internal

#endif  // FENRA_MODULES_INTERNAL_BUILDERS_H_
