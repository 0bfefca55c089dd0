"""Signatures of the list, header-map and record exports of libfenra.

Handles are c_int64. Texts go in as c_char_p (bytes, or None for the empty
text) and come out as c_void_p, to be decoded and freed with
fenra._lib.take_text. Booleans and 8-bit elements travel as one byte.
"""

import ctypes

from fenra._lib import lib

_H = ctypes.c_int64
_TEXT_IN = ctypes.c_char_p
_TEXT_OUT = ctypes.c_void_p

# List families: the name in Slice_<name>_* and the C types of one element
# going in and coming out.
LIST_FAMILIES = {
    "bool": (ctypes.c_ubyte, ctypes.c_ubyte),
    "byte": (ctypes.c_ubyte, ctypes.c_ubyte),
    "float32": (ctypes.c_float, ctypes.c_float),
    "float64": (ctypes.c_double, ctypes.c_double),
    "int": (ctypes.c_int64, ctypes.c_int64),
    "int16": (ctypes.c_int16, ctypes.c_int16),
    "int32": (ctypes.c_int64, ctypes.c_int64),
    "int64": (ctypes.c_int64, ctypes.c_int64),
    "int8": (ctypes.c_byte, ctypes.c_byte),
    "rune": (ctypes.c_int64, ctypes.c_int64),
    "string": (_TEXT_IN, _TEXT_OUT),
    "uint": (ctypes.c_uint64, ctypes.c_uint64),
    "uint16": (ctypes.c_uint16, ctypes.c_uint16),
    "uint32": (ctypes.c_int64, ctypes.c_int64),
    "uint64": (ctypes.c_uint64, ctypes.c_uint64),
    "uint8": (ctypes.c_ubyte, ctypes.c_ubyte),
    "fenra_Instruction": (_H, _H),
}


def _declare(name, argtypes, restype):
    fn = getattr(lib, name)
    fn.argtypes = argtypes
    fn.restype = restype


for _name, (_in, _out) in LIST_FAMILIES.items():
    _declare("Slice_%s_CTor" % _name, [], _H)
    _declare("Slice_%s_len" % _name, [_H], ctypes.c_int64)
    _declare("Slice_%s_elem" % _name, [_H, ctypes.c_int64], _out)
    _declare("Slice_%s_subslice" % _name, [_H, ctypes.c_int64, ctypes.c_int64], _H)
    _declare("Slice_%s_set" % _name, [_H, ctypes.c_int64, _in], None)
    _declare("Slice_%s_append" % _name, [_H, _in], None)

_declare("Map_string_Slice_string_CTor", [], _H)
_declare("Map_string_Slice_string_len", [_H], ctypes.c_int64)
_declare("Map_string_Slice_string_elem", [_H, _TEXT_IN], _H)
_declare("Map_string_Slice_string_contains", [_H, _TEXT_IN], ctypes.c_ubyte)
_declare("Map_string_Slice_string_set", [_H, _TEXT_IN, _H], None)
_declare("Map_string_Slice_string_delete", [_H, _TEXT_IN], None)
_declare("Map_string_Slice_string_keys", [_H], _H)

RECORDS = ("ExecRequest", "ExecResponse", "Instruction", "InstructionsBag", "PyVal", "BasicOp")
for _rec in RECORDS:
    _declare("fenra_%s_CTor" % _rec, [], _H)

# Field accessors by kind: the C type a Get returns and a Set takes.
_TEXT = "text"
FIELDS = {
    ("ExecRequest", "Headers"): "header map",
    ("ExecRequest", "Payload"): "value",
    ("ExecRequest", "EntityID"): _TEXT,
    ("ExecRequest", "Timestamp"): "time",
    ("ExecRequest", "Logger"): "logger",
    ("ExecResponse", "Value"): "value",
    ("ExecResponse", "Timestamp"): "time",
    ("ExecResponse", "EntityID"): _TEXT,
    ("ExecResponse", "Instructions"): "instructions",
    ("Instruction", "Operation"): "number",
    ("Instruction", "FQN"): _TEXT,
    ("Instruction", "EntityID"): _TEXT,
    ("Instruction", "Timestamp"): "time",
    ("Instruction", "Value"): "value",
    ("InstructionsBag", "Instructions"): "instructions",
    ("PyVal", "Value"): _TEXT,
    ("PyVal", "Timestamp"): "time",
    ("PyVal", "Fresh"): "bool",
}
for (_rec, _field), _kind in FIELDS.items():
    _get = "fenra_%s_%s_Get" % (_rec, _field)
    _set = "fenra_%s_%s_Set" % (_rec, _field)
    if _kind == _TEXT:
        _declare(_get, [_H], _TEXT_OUT)
        _declare(_set, [_H, _TEXT_IN], None)
    elif _kind == "number":
        _declare(_get, [_H], ctypes.c_int64)
        _declare(_set, [_H, ctypes.c_int64], None)
    elif _kind == "bool":
        _declare(_get, [_H], ctypes.c_ubyte)
        _declare(_set, [_H, ctypes.c_ubyte], None)
    else:  # a handle in and out
        _declare(_get, [_H], _H)
        _declare(_set, [_H, _H], None)
