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

/* Compiles a feature program for the feature `fqn` and returns a runtime
 * handle ("fenra.Runtime"); compile errors and a missing handler raise. */
int64_t fenra_New(const char* program, const char* fqn);
/* Executes the runtime on a copy of the request and returns a new response
 * handle ("*fenra.ExecResponse"). A runtime handle that names no object gives
 * -1 without an exception, and the request is not looked at. Execution
 * errors raise, and so do a runtime handle naming another kind of object and
 * a request handle that names no ExecRequest. */
int64_t fenra_Runtime_Exec(int64_t runtime, int64_t request);
/* Like fenra_Runtime_Exec, with feature reads and instructions going to an
 * engine. No export makes a context or an engine, so both handles must name
 * no object (0; a handle naming any object raises); without an engine a
 * feature read fails ("no engine to read feature FQN") and so does applying
 * any instruction the program emitted. */
int64_t fenra_Runtime_ExecWithEngine(int64_t runtime, int64_t context, int64_t request,
                                     int64_t engine);
/* The FQNs of the features the program reads, as a new string list handle
 * ("[]string", sorted). A runtime handle that names no object gives -1 without
 * an exception. */
int64_t fenra_Runtime_DiscoverDependencies(int64_t runtime);
/* The JSON text of the field `field` (exact name, such as "Value") of the
 * record behind the handle: an ExecRequest, ExecResponse, Instruction,
 * InstructionsBag or PyVal (a request's Logger, which shows no fields, is
 * written as {}). A handle that names no record, an unknown field, or a value
 * JSON cannot hold (NaN, infinities, a year outside 0..9999, the dependency
 * getter) raises the runtime error and gives NULL. */
char* fenra_JsonAny(int64_t object, const char* field);
/* Parses `value` with a reference-time layout (empty: RFC 3339) and returns
 * a time handle ("time.Time"); a parse error raises. */
int64_t fenra_PyTime(const char* value, const char* layout);
/* The RFC 3339 text of a time, to the second. A handle that names no time
 * raises the runtime error and gives NULL. */
char* fenra_PyTimeRFC3339(int64_t time);

/* ---- Host request bridge ---------------------------------------------- */

/* A new request ("fenra.ExecRequest") whose payload is the JSON text decoded
 * (objects as maps, arrays as lists, numbers as 64-bit floats), whose logs go
 * to standard output, one line each, and whose feature reads call `callable`,
 * a Python object (PyObject*), held by the request while it lives. The
 * callable is called as callable(fqn, entity_id, timestamp, pyval_handle) with
 * three str and an int; it fills the PyVal through the fenra_PyVal_ accessors
 * and returns b"" for success or an error message as bytes. A callable that
 * raises, or returns anything but bytes, fails the read (the exception is
 * printed to standard error). A non-callable object answers every read with
 * no value. Bad JSON raises "failed to unmarshal payload: ...". */
int64_t fenra_PyExecReq(const char* payload, void* callable);

#ifdef __cplusplus
}
#endif

#endif /* FENRA_H_ */
