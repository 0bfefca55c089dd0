"""Signatures of the runtime entry points and the request bridge.

Texts go in as bytes (UTF-8); returned texts are c_void_p pointers that
fenra._lib.take_text decodes and frees. The feature callback of
fenra_PyExecReq is passed as the Python object itself (ctypes.py_object).
"""

import ctypes

from fenra._lib import lib

_H = ctypes.c_int64

lib.fenra_New.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
lib.fenra_New.restype = _H
lib.fenra_Runtime_Exec.argtypes = [_H, _H]
lib.fenra_Runtime_Exec.restype = _H
lib.fenra_Runtime_ExecWithEngine.argtypes = [_H, _H, _H, _H]
lib.fenra_Runtime_ExecWithEngine.restype = _H
lib.fenra_Runtime_DiscoverDependencies.argtypes = [_H]
lib.fenra_Runtime_DiscoverDependencies.restype = _H
lib.fenra_JsonAny.argtypes = [_H, ctypes.c_char_p]
lib.fenra_JsonAny.restype = ctypes.c_void_p
lib.fenra_PyTime.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
lib.fenra_PyTime.restype = _H
lib.fenra_PyTimeRFC3339.argtypes = [_H]
lib.fenra_PyTimeRFC3339.restype = ctypes.c_void_p

lib.fenra_PyExecReq.argtypes = [ctypes.c_char_p, ctypes.py_object]
lib.fenra_PyExecReq.restype = _H
