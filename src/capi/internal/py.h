// The parts of the host's Python C API the binding calls. They are resolved
// from the process that loads the library, which never names the Python
// library among the objects it needs.
#ifndef FENRA_CAPI_INTERNAL_PY_H_
#define FENRA_CAPI_INTERNAL_PY_H_

extern "C" {

typedef struct _object PyObject;
typedef enum { PyGILState_LOCKED, PyGILState_UNLOCKED } PyGILState_STATE;

extern PyObject* PyExc_RuntimeError;
extern PyObject* PyExc_KeyError;

void PyErr_SetString(PyObject* type, const char* message);
PyObject* PyErr_Occurred(void);
void PyErr_Print(void);
int PyCallable_Check(PyObject* o);
PyGILState_STATE PyGILState_Ensure(void);
void PyGILState_Release(PyGILState_STATE state);
PyObject* PyTuple_New(long size);
int PyTuple_SetItem(PyObject* tuple, long pos, PyObject* item);
PyObject* Py_BuildValue(const char* format, ...);
PyObject* PyObject_CallObject(PyObject* callable, PyObject* args);
char* PyBytes_AsString(PyObject* o);
void Py_DecRef(PyObject* o);
void Py_IncRef(PyObject* o);
}

#endif  // FENRA_CAPI_INTERNAL_PY_H_
