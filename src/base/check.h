// Internal consistency checks that are compiled into checked builds only.
//
// FENRA_DCHECK(cond) states an invariant the code relies on (a stack pointer
// inside its frame, a hash table's counts, a table's columns). In a checked
// build a false condition prints the condition and its place and aborts; in a
// release build the condition is not evaluated at all. Checked builds are the
// debug builds (no NDEBUG) and those configured with FENRA_DCHECKS=ON, which
// the sanitizer builds turn on.
#pragma once

#if !defined(FENRA_DCHECK_IS_ON)
#if defined(NDEBUG)
#define FENRA_DCHECK_IS_ON 0
#else
#define FENRA_DCHECK_IS_ON 1
#endif
#endif

namespace fenra::base {
// Reports a failed check and aborts the process.
[[noreturn]] void DcheckFailed(const char* cond, const char* file, int line);
// Whether this build evaluates FENRA_DCHECK conditions.
inline constexpr bool kDchecksOn = FENRA_DCHECK_IS_ON != 0;
}  // namespace fenra::base

#if FENRA_DCHECK_IS_ON
#define FENRA_DCHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::fenra::base::DcheckFailed(#cond, __FILE__, __LINE__))
#else
// sizeof keeps the condition compiled (names stay checked) but never evaluated.
#define FENRA_DCHECK(cond) static_cast<void>(sizeof(!(cond)))
#endif
