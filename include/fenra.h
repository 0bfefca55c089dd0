/* libfenra: compile and run feature programs from a host process.
 *
 * Every object crosses this interface as a handle: a signed 64-bit integer
 * naming an entry of the library's registry. Handles start at 1 and are never
 * reused; 0 and negative numbers name nothing, and -1 is the result of every
 * failed call that returns a handle (with the host's runtime error pending).
 * A returned object is registered with count 0; a host wrapper takes it with
 * IncRef and lets it go with DecRef, and the entry is removed when the count
 * falls back to 0.
 *
 * Texts go in as NUL-terminated UTF-8 (a null pointer reads as the empty text;
 * the library copies it) and come out as new copies allocated with malloc,
 * which the caller frees. Booleans are chars: 1 or 0 out, non-zero in is true.
 *
 * The library resolves the Python C API it calls from the host process and
 * must be loaded into a Python process (ctypes.PyDLL keeps the interpreter
 * lock held during calls). Every call first waits for the library's
 * load-time initialisation.
 */
#ifndef FENRA_H_
#define FENRA_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Handles ---------------------------------------------------------- */

/* Waits for load-time initialisation; does nothing else. */
void GoPyInit(void);
/* Adds one to the handle's count; handles below 1 or unknown do nothing. */
void IncRef(int64_t handle);
/* Takes one from the handle's count and removes the entry at 0; handles below
 * 1 or unknown do nothing. */
void DecRef(int64_t handle);
/* The number of registered entries. */
int64_t NumHandles(void);

/* ---- Lists ------------------------------------------------------------ */

/* ---- Header maps ------------------------------------------------------ */

/* ---- Records ---------------------------------------------------------- */

/* ---- Runtime entry points --------------------------------------------- */

/* ---- Host request bridge ---------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* FENRA_H_ */
