"""Loads libfenra.so into this process.

The library is loaded with ctypes.PyDLL: calls keep the interpreter lock held,
and an exception the library raises through the Python C API is raised when
the call returns. FENRA_LIBRARY names the file; by default the one installed in
this package's folder is used, else (in a source tree) the build output
next to this package (build/libfenra.so).
"""

import ctypes
import os

_HERE = os.path.dirname(os.path.abspath(__file__))
_DEFAULT = os.path.join(_HERE, "libfenra.so")
if not os.path.exists(_DEFAULT):
    _DEFAULT = os.path.join(_HERE, "..", "..", "build", "libfenra.so")

lib = ctypes.PyDLL(os.environ.get("FENRA_LIBRARY", _DEFAULT))

# The handle exports; the other families declare theirs in their own modules.
lib.GoPyInit.argtypes = []
lib.GoPyInit.restype = None
lib.IncRef.argtypes = [ctypes.c_int64]
lib.IncRef.restype = None
lib.DecRef.argtypes = [ctypes.c_int64]
lib.DecRef.restype = None
lib.NumHandles.argtypes = []
lib.NumHandles.restype = ctypes.c_int64

# Texts the library returns are malloc'ed copies that the caller frees.
libc = ctypes.CDLL(None)
libc.free.argtypes = [ctypes.c_void_p]
libc.free.restype = None


def take_text(ptr):
    """Decodes a returned text (a c_void_p) and frees it."""
    if not ptr:
        return ""
    try:
        return ctypes.string_at(ptr).decode("utf-8", errors="replace")
    finally:
        libc.free(ptr)
