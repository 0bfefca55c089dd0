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

/* Every function declared here is exported from libfenra.so; everything else
 * in the library is built with hidden visibility and kept local. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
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

/* A list handle names a view (start, length, capacity) onto an element buffer
 * that other views may share; writes through one view are seen by every view
 * of the buffer where they overlap. Six exports per element type T:
 *
 *   Slice_T_CTor()                   a new empty list without a buffer.
 *   Slice_T_len(list)                its length; 0 when the handle names no
 *                                    object.
 *   Slice_T_elem(list, i)            element i, 0 <= i < length.
 *   Slice_T_subslice(list, s, e)     a new view of elements s..e-1 of the same
 *                                    buffer, for 0 <= s <= e <= capacity;
 *                                    length e-s, capacity capacity-s. A handle
 *                                    that names no object gives a new empty
 *                                    list for (0, 0).
 *   Slice_T_set(list, i, v)          stores v at i, 0 <= i < length.
 *   Slice_T_append(list, v)          stores v after the last element: in the
 *                                    shared buffer while capacity is left,
 *                                    else in a new, larger buffer of this
 *                                    view's own (capacity 4, then doubling).
 *
 * An index or bounds outside those ranges, a handle of another kind, or one
 * that names no object (except as said above) raises the host's runtime error
 * and changes nothing; the call then returns 0 (NULL for a text, -1 for a
 * handle). */

/* bool: 1 or 0 out; any non-zero char in is true */
int64_t Slice_bool_CTor(void);
int64_t Slice_bool_len(int64_t list);
char Slice_bool_elem(int64_t list, int64_t index);
int64_t Slice_bool_subslice(int64_t list, int64_t start, int64_t end);
void Slice_bool_set(int64_t list, int64_t index, char value);
void Slice_bool_append(int64_t list, char value);

/* byte: the element's 8 bits; one type with the uint8 list (handles are
 * interchangeable) */
int64_t Slice_byte_CTor(void);
int64_t Slice_byte_len(int64_t list);
char Slice_byte_elem(int64_t list, int64_t index);
int64_t Slice_byte_subslice(int64_t list, int64_t start, int64_t end);
void Slice_byte_set(int64_t list, int64_t index, char value);
void Slice_byte_append(int64_t list, char value);

/* float32: 32-bit float */
int64_t Slice_float32_CTor(void);
int64_t Slice_float32_len(int64_t list);
float Slice_float32_elem(int64_t list, int64_t index);
int64_t Slice_float32_subslice(int64_t list, int64_t start, int64_t end);
void Slice_float32_set(int64_t list, int64_t index, float value);
void Slice_float32_append(int64_t list, float value);

/* float64: 64-bit double */
int64_t Slice_float64_CTor(void);
int64_t Slice_float64_len(int64_t list);
double Slice_float64_elem(int64_t list, int64_t index);
int64_t Slice_float64_subslice(int64_t list, int64_t start, int64_t end);
void Slice_float64_set(int64_t list, int64_t index, double value);
void Slice_float64_append(int64_t list, double value);

/* int: signed 64-bit */
int64_t Slice_int_CTor(void);
int64_t Slice_int_len(int64_t list);
int64_t Slice_int_elem(int64_t list, int64_t index);
int64_t Slice_int_subslice(int64_t list, int64_t start, int64_t end);
void Slice_int_set(int64_t list, int64_t index, int64_t value);
void Slice_int_append(int64_t list, int64_t value);

/* int16: signed 16-bit */
int64_t Slice_int16_CTor(void);
int64_t Slice_int16_len(int64_t list);
int16_t Slice_int16_elem(int64_t list, int64_t index);
int64_t Slice_int16_subslice(int64_t list, int64_t start, int64_t end);
void Slice_int16_set(int64_t list, int64_t index, int16_t value);
void Slice_int16_append(int64_t list, int16_t value);

/* int32: reads sign-extend; writes store the low 32 bits; one type with the
 * rune list */
int64_t Slice_int32_CTor(void);
int64_t Slice_int32_len(int64_t list);
int64_t Slice_int32_elem(int64_t list, int64_t index);
int64_t Slice_int32_subslice(int64_t list, int64_t start, int64_t end);
void Slice_int32_set(int64_t list, int64_t index, int64_t value);
void Slice_int32_append(int64_t list, int64_t value);

/* int64: signed 64-bit (a list type apart from int) */
int64_t Slice_int64_CTor(void);
int64_t Slice_int64_len(int64_t list);
int64_t Slice_int64_elem(int64_t list, int64_t index);
int64_t Slice_int64_subslice(int64_t list, int64_t start, int64_t end);
void Slice_int64_set(int64_t list, int64_t index, int64_t value);
void Slice_int64_append(int64_t list, int64_t value);

/* int8: the element's 8 bits */
int64_t Slice_int8_CTor(void);
int64_t Slice_int8_len(int64_t list);
char Slice_int8_elem(int64_t list, int64_t index);
int64_t Slice_int8_subslice(int64_t list, int64_t start, int64_t end);
void Slice_int8_set(int64_t list, int64_t index, char value);
void Slice_int8_append(int64_t list, char value);

/* rune (a code point): as int32, and one type with the int32 list */
int64_t Slice_rune_CTor(void);
int64_t Slice_rune_len(int64_t list);
int64_t Slice_rune_elem(int64_t list, int64_t index);
int64_t Slice_rune_subslice(int64_t list, int64_t start, int64_t end);
void Slice_rune_set(int64_t list, int64_t index, int64_t value);
void Slice_rune_append(int64_t list, int64_t value);

/* string: elem returns a malloc'ed copy the caller frees; set/append copy
 * the text (NULL reads as empty) */
int64_t Slice_string_CTor(void);
int64_t Slice_string_len(int64_t list);
char*Slice_string_elem(int64_t list, int64_t index);
int64_t Slice_string_subslice(int64_t list, int64_t start, int64_t end);
void Slice_string_set(int64_t list, int64_t index, const char* value);
void Slice_string_append(int64_t list, const char* value);

/* uint: unsigned 64-bit */
int64_t Slice_uint_CTor(void);
int64_t Slice_uint_len(int64_t list);
uint64_t Slice_uint_elem(int64_t list, int64_t index);
int64_t Slice_uint_subslice(int64_t list, int64_t start, int64_t end);
void Slice_uint_set(int64_t list, int64_t index, uint64_t value);
void Slice_uint_append(int64_t list, uint64_t value);

/* uint16: unsigned 16-bit */
int64_t Slice_uint16_CTor(void);
int64_t Slice_uint16_len(int64_t list);
uint16_t Slice_uint16_elem(int64_t list, int64_t index);
int64_t Slice_uint16_subslice(int64_t list, int64_t start, int64_t end);
void Slice_uint16_set(int64_t list, int64_t index, uint16_t value);
void Slice_uint16_append(int64_t list, uint16_t value);

/* uint32: reads zero-extend; writes store the low 32 bits */
int64_t Slice_uint32_CTor(void);
int64_t Slice_uint32_len(int64_t list);
int64_t Slice_uint32_elem(int64_t list, int64_t index);
int64_t Slice_uint32_subslice(int64_t list, int64_t start, int64_t end);
void Slice_uint32_set(int64_t list, int64_t index, int64_t value);
void Slice_uint32_append(int64_t list, int64_t value);

/* uint64: unsigned 64-bit (a list type apart from uint) */
int64_t Slice_uint64_CTor(void);
int64_t Slice_uint64_len(int64_t list);
uint64_t Slice_uint64_elem(int64_t list, int64_t index);
int64_t Slice_uint64_subslice(int64_t list, int64_t start, int64_t end);
void Slice_uint64_set(int64_t list, int64_t index, uint64_t value);
void Slice_uint64_append(int64_t list, uint64_t value);

/* uint8: the element's 8 bits; one type with the byte list */
int64_t Slice_uint8_CTor(void);
int64_t Slice_uint8_len(int64_t list);
char Slice_uint8_elem(int64_t list, int64_t index);
int64_t Slice_uint8_subslice(int64_t list, int64_t start, int64_t end);
void Slice_uint8_set(int64_t list, int64_t index, char value);
void Slice_uint8_append(int64_t list, char value);

/* Instruction: elem returns a new handle naming the element in place in the
 * buffer; set/append copy the record named by the handle */
int64_t Slice_fenra_Instruction_CTor(void);
int64_t Slice_fenra_Instruction_len(int64_t list);
int64_t Slice_fenra_Instruction_elem(int64_t list, int64_t index);
int64_t Slice_fenra_Instruction_subslice(int64_t list, int64_t start, int64_t end);
void Slice_fenra_Instruction_set(int64_t list, int64_t index, int64_t value);
void Slice_fenra_Instruction_append(int64_t list, int64_t value);

/* ---- Header maps ------------------------------------------------------ */

/* A header-map handle names a slot that holds a map from text to string list,
 * or no map: a slot of its own (CTor), or the Headers field of a request
 * (fenra_ExecRequest_Headers_Get). A map handle of another kind raises the
 * host's runtime error. */

/* A new empty map. */
int64_t Map_string_Slice_string_CTor(void);
/* The number of keys; 0 when the handle names no object or the slot holds no
 * map. */
int64_t Map_string_Slice_string_len(int64_t map);
/* A new string-list handle: a view sharing the buffer of the list stored
 * under key. An absent key, or no map, raises the host's key error
 * "key not in map" and returns -1. */
int64_t Map_string_Slice_string_elem(int64_t map, const char* key);
/* 1 when key is present, else 0 (also when the handle names no object). */
char Map_string_Slice_string_contains(int64_t map, const char* key);
/* Stores a view sharing the buffer of the string list `list` under key,
 * replacing any earlier entry; a list handle that names no object stores an
 * empty list. A slot without a map gets a new map; a map handle that names no
 * object raises the host's runtime error. */
void Map_string_Slice_string_set(int64_t map, const char* key, int64_t list);
/* Removes key; an absent key, or a handle that names no object, changes
 * nothing. */
void Map_string_Slice_string_delete(int64_t map, const char* key);
/* A new string list of all keys, in no defined order; an empty list when the
 * handle names no object. */
int64_t Map_string_Slice_string_keys(int64_t map);

/* ---- Records ---------------------------------------------------------- */

/* Constructors: a new record whose fields are all empty (zero numbers, empty
 * texts, no values, empty lists, the zero time, no logger, no map). A BasicOp
 * has no accessors. */
int64_t fenra_ExecRequest_CTor(void);
int64_t fenra_ExecResponse_CTor(void);
int64_t fenra_Instruction_CTor(void);
int64_t fenra_InstructionsBag_CTor(void);
int64_t fenra_PyVal_CTor(void);
int64_t fenra_BasicOp_CTor(void);

/* Field accessors, fenra_<Record>_<Field>_Get(record) and _Set(record, v),
 * by kind of field:
 *   text          Get: a malloc'ed copy; Set: copies the text.
 *   number, bool  Get: the value; Set: stores it (a bool: any non-zero char
 *                 is true; an operation code: any number, unchecked).
 *   time, logger  Get: a new handle naming the field itself (a later Set of
 *                 the field is seen through it); Set: copies the time or
 *                 logger named by the handle, which must name one.
 *   value         Get: a new "any" handle naming the value the field holds;
 *                 -1 without an exception when it holds none. Set: the field
 *                 takes the value named by the handle (a value handle, a
 *                 time, or a plain list, which becomes a typed list); a
 *                 handle that names no object empties the field.
 *   header map    Get: a new map handle naming the field itself. Set: the
 *                 field takes the same map (later changes through either
 *                 handle are shared); a handle that names no object leaves
 *                 the field without a map.
 *   instructions  Get: a new list handle naming the field itself (set and
 *                 append through it change the record's list). Set: the
 *                 field takes a view sharing the buffer of the list named by
 *                 the handle; a handle that names no object empties it.
 * A record handle that names no object or another kind, or a Set argument of
 * the wrong kind, raises the host's runtime error and changes nothing; the
 * Get then returns 0 (NULL for a text, -1 for a handle). */

/* ExecRequest: Headers (header map), Payload (value), EntityID (text),
 * Timestamp (time), Logger (logger). */
int64_t fenra_ExecRequest_Headers_Get(int64_t rec);
void fenra_ExecRequest_Headers_Set(int64_t rec, int64_t map);
int64_t fenra_ExecRequest_Payload_Get(int64_t rec);
void fenra_ExecRequest_Payload_Set(int64_t rec, int64_t value);
char* fenra_ExecRequest_EntityID_Get(int64_t rec);
void fenra_ExecRequest_EntityID_Set(int64_t rec, const char* value);
int64_t fenra_ExecRequest_Timestamp_Get(int64_t rec);
void fenra_ExecRequest_Timestamp_Set(int64_t rec, int64_t time);
int64_t fenra_ExecRequest_Logger_Get(int64_t rec);
void fenra_ExecRequest_Logger_Set(int64_t rec, int64_t logger);

/* ExecResponse: Value (value), Timestamp (time), EntityID (text),
 * Instructions (instruction list). */
int64_t fenra_ExecResponse_Value_Get(int64_t rec);
void fenra_ExecResponse_Value_Set(int64_t rec, int64_t value);
int64_t fenra_ExecResponse_Timestamp_Get(int64_t rec);
void fenra_ExecResponse_Timestamp_Set(int64_t rec, int64_t time);
char* fenra_ExecResponse_EntityID_Get(int64_t rec);
void fenra_ExecResponse_EntityID_Set(int64_t rec, const char* value);
int64_t fenra_ExecResponse_Instructions_Get(int64_t rec);
void fenra_ExecResponse_Instructions_Set(int64_t rec, int64_t list);

/* Instruction: Operation (1 set, 2 append, 3 incr, 4 update), FQN (text),
 * EntityID (text), Timestamp (time), Value (value). */
int64_t fenra_Instruction_Operation_Get(int64_t rec);
void fenra_Instruction_Operation_Set(int64_t rec, int64_t op);
char* fenra_Instruction_FQN_Get(int64_t rec);
void fenra_Instruction_FQN_Set(int64_t rec, const char* value);
char* fenra_Instruction_EntityID_Get(int64_t rec);
void fenra_Instruction_EntityID_Set(int64_t rec, const char* value);
int64_t fenra_Instruction_Timestamp_Get(int64_t rec);
void fenra_Instruction_Timestamp_Set(int64_t rec, int64_t time);
int64_t fenra_Instruction_Value_Get(int64_t rec);
void fenra_Instruction_Value_Set(int64_t rec, int64_t value);

/* InstructionsBag: Instructions (instruction list); its lock is not
 * reachable. */
int64_t fenra_InstructionsBag_Instructions_Get(int64_t rec);
void fenra_InstructionsBag_Instructions_Set(int64_t rec, int64_t list);

/* PyVal, the host's answer to one feature read: Value (JSON text), Timestamp
 * (time), Fresh (bool). */
char* fenra_PyVal_Value_Get(int64_t rec);
void fenra_PyVal_Value_Set(int64_t rec, const char* value);
int64_t fenra_PyVal_Timestamp_Get(int64_t rec);
void fenra_PyVal_Timestamp_Set(int64_t rec, int64_t time);
char fenra_PyVal_Fresh_Get(int64_t rec);
void fenra_PyVal_Fresh_Set(int64_t rec, char fresh);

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

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* FENRA_H_ */
