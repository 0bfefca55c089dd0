// Execution limits as the package hands them to the extension.
#ifndef FENRA_PYEXT_LIMITS_H_
#define FENRA_PYEXT_LIMITS_H_

#include <pybind11/pybind11.h>

#include "runtime/runtime.h"

namespace fenra::pyext {

// Limits given as (steps, memory, timeout in ns) or None; zeros mean none.
runtime::ExecLimits LimitsArg(pybind11::handle limits);

}  // namespace fenra::pyext

#endif  // FENRA_PYEXT_LIMITS_H_
