"""The runtime entry points from a real Python process: compiling, executing
(alone and with an engine), discovering dependencies, the JSON text of record
fields, and time texts."""

import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import fenra._runtime  # noqa: F401  (declares the signatures)
from fenra._lib import lib, take_text

FQN = "clicks.default"
TS = '"2021-03-04T05:06:07Z"'


def new(program, fqn=FQN):
    return lib.fenra_New(program.encode(), fqn.encode())


def json_any(handle, field):
    return take_text(lib.fenra_JsonAny(handle, field.encode()))


def rfc3339(handle):
    return take_text(lib.fenra_PyTimeRFC3339(handle))


def py_time(value, layout=""):
    return lib.fenra_PyTime(value.encode(), layout.encode())


def request(payload="null", callback=None):
    return lib.fenra_PyExecReq(payload.encode(), callback)


def returning(expr, ts=TS, entity='"e1"'):
    """A program whose handler returns (expr, ts, entity)."""
    return "def handler(**kw):\n    return (%s, %s, %s)\n" % (expr, ts, entity)


def exec_value(expr, **kw):
    """Executes a program returning expr and gives the response handle."""
    rt = new(returning(expr, **kw))
    return lib.fenra_Runtime_Exec(rt, request())


def capture_stdout(fn):
    """Runs fn with standard output (where requests log) sent to a temporary
    file; gives fn's result, or the exception it raised, and the output."""
    sys.stdout.flush()
    with tempfile.TemporaryFile() as tmp:
        saved = os.dup(1)
        os.dup2(tmp.fileno(), 1)
        try:
            try:
                result = fn()
            except Exception as e:  # handed back for the caller to check
                result = e
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        tmp.seek(0)
        return result, tmp.read().decode("utf-8", errors="replace")


def has(*names):
    return all(hasattr(lib, n) for n in names)


def strings(list_handle):
    """The texts of a string list (the list exports)."""
    lib.Slice_string_len.argtypes = [ctypes.c_int64]
    lib.Slice_string_len.restype = ctypes.c_int64
    lib.Slice_string_elem.argtypes = [ctypes.c_int64, ctypes.c_int64]
    lib.Slice_string_elem.restype = ctypes.c_void_p
    n = lib.Slice_string_len(list_handle)
    return [take_text(lib.Slice_string_elem(list_handle, i)) for i in range(n)]


class LibraryTest(unittest.TestCase):
    def test_does_not_name_libpython(self):
        readelf = shutil.which("readelf")
        if readelf is None:
            self.skipTest("readelf is not installed")
        out = subprocess.run([readelf, "-d", lib._name], check=True, capture_output=True,
                             text=True).stdout
        needed = [l for l in out.splitlines() if "(NEEDED)" in l]
        self.assertTrue(needed, out)  # the check reads the right table
        self.assertFalse([l for l in needed if "libpython" in l], needed)


class NewTest(unittest.TestCase):
    def test_compile_failures_raise_and_register_nothing(self):
        cases = [
            ("def clicks(x):\n    return 1\n", FQN,
             "`handler` func or `clicks` has not declared and is required by the Velor spec"),
            ('load("x.star", "y")\ndef handler(**kw):\n    return 1\n', FQN,
             "fenra cannot load files"),
            ("def handler(**kw):\n    return 1\n", ".x",
             None),  # compiles: handler is always a candidate
            ("def x(**kw):\n    return 1\n", "",
             "`handler` func or `` has not declared and is required by the Velor spec"),
        ]
        for program, fqn, want in cases:
            with self.subTest(program=program, fqn=fqn):
                before = lib.NumHandles()
                if want is None:
                    self.assertGreater(new(program, fqn), 0)
                    self.assertEqual(lib.NumHandles(), before + 1)
                    continue
                with self.assertRaises(RuntimeError) as cm:
                    new(program, fqn)
                self.assertEqual(str(cm.exception), want)
                self.assertEqual(lib.NumHandles(), before)

    def test_syntax_error_names_the_source(self):
        with self.assertRaises(RuntimeError) as cm:
            new("def handler(**kw):\n    return (\n")
        self.assertTrue(str(cm.exception).startswith("<fenra>:"), str(cm.exception))

    def test_null_texts_read_as_empty(self):
        with self.assertRaises(RuntimeError) as cm:
            lib.fenra_New(None, None)
        self.assertEqual(str(cm.exception),
                         "`handler` func or `` has not declared and is required by the Velor spec")

    def test_handles_count_up(self):
        a = new(returning("1"))
        b = new(returning("1"))
        self.assertEqual(b, a + 1)


class ExecTest(unittest.TestCase):
    def test_runtime_naming_no_object_gives_minus_one_without_exception(self):
        req = request()
        for rt in (0, -1, -5, 10**15):
            with self.subTest(runtime=rt):
                before = lib.NumHandles()
                # PyDLL raises any pending exception, so a plain return shows there is none;
                # the other handles are not looked at.
                self.assertEqual(lib.fenra_Runtime_Exec(rt, req), -1)
                self.assertEqual(lib.fenra_Runtime_Exec(rt, 0), -1)
                self.assertEqual(lib.fenra_Runtime_ExecWithEngine(rt, 7, 0, 9), -1)
                self.assertEqual(lib.fenra_Runtime_DiscoverDependencies(rt), -1)
                self.assertEqual(lib.NumHandles(), before)

    def test_wrong_kinds_raise(self):
        rt = new(returning("1"))
        req = request()
        cases = [
            (lambda: lib.fenra_Runtime_Exec(req, req), "handle %d is not a compiled program" % req),
            (lambda: lib.fenra_Runtime_DiscoverDependencies(req),
             "handle %d is not a compiled program" % req),
            (lambda: lib.fenra_Runtime_Exec(rt, rt), "handle %d is not an ExecRequest" % rt),
            (lambda: lib.fenra_Runtime_Exec(rt, 0), "request handle 0 names no object"),
            (lambda: lib.fenra_Runtime_Exec(rt, 10**15),
             "request handle %d names no object" % 10**15),
            (lambda: lib.fenra_Runtime_ExecWithEngine(rt, req, req, 0),
             "handle %d is not a context" % req),
            (lambda: lib.fenra_Runtime_ExecWithEngine(rt, 0, req, rt),
             "handle %d is not an engine" % rt),
            (lambda: lib.fenra_Runtime_ExecWithEngine(rt, 0, 0, 0),
             "request handle 0 names no object"),
        ]
        for call, want in cases:
            with self.subTest(want=want):
                before = lib.NumHandles()
                with self.assertRaises(RuntimeError) as cm:
                    call()
                self.assertEqual(str(cm.exception), want)
                self.assertEqual(lib.NumHandles(), before)

    def test_each_execution_registers_a_new_response(self):
        rt = new(returning('kw["payload"]["n"] * 2'))
        req = request('{"n": 21}')
        before = lib.NumHandles()
        first = lib.fenra_Runtime_Exec(rt, req)
        second = lib.fenra_Runtime_Exec(rt, req)
        self.assertGreater(first, 0)
        self.assertEqual(second, first + 1)
        self.assertEqual(lib.NumHandles(), before + 2)
        for resp in (first, second):
            self.assertEqual(json_any(resp, "Value"), "42")
            self.assertEqual(json_any(resp, "EntityID"), '"e1"')
        # The request itself is unchanged by executing it.
        self.assertEqual(json_any(req, "Payload"), '{"n":21}')
        self.assertEqual(json_any(req, "EntityID"), '""')

    def test_execution_errors_raise(self):
        cases = [
            ("def handler(**kw):\n    return None\n",
             "this program must return an entity_id along with the value"),
            (returning("1", entity="7"),
             "program returned a non string value as entity_id (third return tuple item)"),
            (returning("1", ts='"yesterday"'),
             'returned timestamp("yesterday") was not Fenra\'s Time or RFC3339'),
        ]
        for program, want in cases:
            with self.subTest(want=want):
                rt = new(program)
                req = request()
                before = lib.NumHandles()
                with self.assertRaises(RuntimeError) as cm:
                    lib.fenra_Runtime_Exec(rt, req)
                self.assertEqual(str(cm.exception), want)
                self.assertEqual(lib.NumHandles(), before)

    def test_script_failure_raises_its_backtrace(self):
        rt = new("def handler(**kw):\n    return 1 // 0\n")
        err, logged = capture_stdout(lambda: lib.fenra_Runtime_Exec(rt, request()))
        self.assertIs(type(err), RuntimeError)
        msg = str(err)
        self.assertIn("Traceback", msg)
        self.assertIn("<fenra>:2", msg)
        self.assertIn("division by zero", msg)
        self.assertIn('"backtrace"=', logged)

    def test_error_texts_that_are_not_utf8_stay_runtime_errors(self):
        rt = new('def handler(**kw):\n    fail("bad \\xff")\n')
        req = request()
        err, _ = capture_stdout(lambda: lib.fenra_Runtime_Exec(rt, req))
        self.assertIs(type(err), RuntimeError)
        self.assertTrue(str(err).endswith("fail: bad \ufffd"), str(err))
        with self.assertRaises(RuntimeError) as cm:
            lib.fenra_JsonAny(req, b"a\xffb")
        self.assertIs(type(cm.exception), RuntimeError)
        self.assertEqual(str(cm.exception), "fenra.ExecRequest has no field a\ufffdb")

    def test_exec_with_engine_without_engine(self):
        cases = [
            (returning('"plain"'), None),
            ('def handler(**kw):\n    get_feature("other.default", "e1")\n    return 1\n',
             "couldn't get feature value: no engine to read feature other.default"),
            ('def handler(**kw):\n    set_feature("other.default", "e1", 5)\n'
             '    return (1, "2021-03-04T05:06:07Z", "e1")\n',
             "failed to execute state instruction set: no engine to apply the instruction to"),
        ]
        for program, want in cases:
            with self.subTest(program=program):
                rt = new(program)
                req = request()
                if want is None:
                    resp = lib.fenra_Runtime_ExecWithEngine(rt, 0, req, 0)
                    self.assertGreater(resp, 0)
                    self.assertEqual(json_any(resp, "Value"), '"plain"')
                    continue
                err, _ = capture_stdout(lambda: lib.fenra_Runtime_ExecWithEngine(rt, 0, req, 0))
                self.assertIs(type(err), RuntimeError)
                self.assertIn(want, str(err))


class DiscoverTest(unittest.TestCase):
    def test_discovery(self):
        cases = [
            (returning("1"), []),
            ('def handler(**kw):\n'
             '    get_feature("b.x", "e")\n'
             '    f("a.y", "e")\n'
             '    get_feature("b.x", "e")\n'
             '    return 1\n', ["a.y", "b.x"]),
        ]
        for program, want in cases:
            with self.subTest(want=want):
                rt = new(program)
                before = lib.NumHandles()
                got = lib.fenra_Runtime_DiscoverDependencies(rt)
                self.assertGreater(got, 0)  # also for an empty list
                self.assertEqual(lib.NumHandles(), before + 1)
                if has("Slice_string_len", "Slice_string_elem"):
                    self.assertEqual(strings(got), want)

    def test_discovery_failure_raises(self):
        rt = new("x = 1 // 0\ndef handler(**kw):\n    return 1\n")
        with self.assertRaises(RuntimeError) as cm:
            lib.fenra_Runtime_DiscoverDependencies(rt)
        self.assertIn("division by zero", str(cm.exception))


class JsonAnyTest(unittest.TestCase):
    def test_response_value_follows_the_writer(self):
        cases = [
            ("None", "null"),
            ("True", '"True"'),  # script booleans travel as their string form
            ("42", "42"),
            ("-7", "-7"),
            ("1.5", "1.5"),
            ("0.1 + 0.2", "0.30000000000000004"),
            ("1e21", "1e+21"),
            ("1e20", "100000000000000000000"),
            ("-1e21", "-1e+21"),
            ("0.000001", "0.000001"),
            ("0.0000001", "1e-7"),
            ("-1.5e-9", "-1.5e-9"),
            ("123456789.0", "123456789"),
            ("'<a&b>'", r'"\u003ca\u0026b\u003e"'),
            (r"'\u2028\u2029'", r'"\u2028\u2029"'),
            (r"'a\xffb'", r'"a\ufffdb"'),
            (r"'q\"b\\t\n\t\x01\x7f'", r'"q\"b\\t\n\t\u0001' + '\x7f"'),
            ("'é☃😀'", '"é☃😀"'),
            ("[1, 2, 3]", "[1,2,3]"),
            ("['x', 2.5, None]", '["x",2.5,null]'),
            ("[]", "null"),
            ("time.time(year=2021, month=3, day=4, hour=5, minute=6, second=7, "
             "nanosecond=120000000)", '"2021-03-04T05:06:07.12Z"'),
            ("time.time(year=2021, month=3, day=4, hour=5, minute=6, second=7, "
             "nanosecond=1, location='Europe/Paris')", '"2021-03-04T05:06:07.000000001+01:00"'),
        ]
        for expr, want in cases:
            with self.subTest(expr=expr):
                self.assertEqual(json_any(exec_value(expr), "Value"), want)

    def test_response_fields(self):
        rt = new('def handler(**kw):\n'
                 '    set_feature("a.b", "e1", 5)\n'
                 '    incr_feature("a.c", "e2", 1.5)\n'
                 '    append_feature("a.d", "e1", "<x>")\n'
                 '    update_feature("a.e", "e1", [1, 2])\n'
                 '    return ("v", "2021-03-04T05:06:07.120+02:00", "e9")\n')
        resp = lib.fenra_Runtime_Exec(rt, request())
        zero = '"0001-01-01T00:00:00Z"'
        self.assertEqual(json_any(resp, "Value"), '"v"')
        self.assertEqual(json_any(resp, "Timestamp"), '"2021-03-04T05:06:07.12+02:00"')
        self.assertEqual(json_any(resp, "EntityID"), '"e9"')
        self.assertEqual(
            json_any(resp, "Instructions"),
            '[{"Operation":1,"FQN":"a.b","EntityID":"e1","Timestamp":%s,"Value":5},'
            '{"Operation":3,"FQN":"a.c","EntityID":"e2","Timestamp":%s,"Value":1.5},'
            '{"Operation":2,"FQN":"a.d","EntityID":"e1","Timestamp":%s,"Value":"\\u003cx\\u003e"},'
            '{"Operation":4,"FQN":"a.e","EntityID":"e1","Timestamp":%s,"Value":[1,2]}]'
            % (zero, zero, zero, zero))
        # No instruction at all: a list without a buffer.
        self.assertEqual(json_any(exec_value("1"), "Instructions"), "null")

    def test_request_fields(self):
        req = request('{"b": 1, "a": [true, null], "c": {"z": "<>&", "y": 1e21}}')
        cases = [
            ("Payload", '{"a":[true,null],"b":1,"c":{"y":1e+21,"z":"\\u003c\\u003e\\u0026"}}'),
            ("EntityID", '""'),
            ("Timestamp", '"0001-01-01T00:00:00Z"'),
            ("Headers", "null"),
            ("Logger", "{}"),
        ]
        for field, want in cases:
            with self.subTest(field=field):
                self.assertEqual(json_any(req, field), want)

    def test_pyval_fields(self):
        seen = {}

        def callback(fqn, entity_id, ts, handle):
            for field in ("Value", "Timestamp", "Fresh"):
                seen[field] = json_any(handle, field)
            return b""

        rt = new('def handler(**kw):\n    get_feature("x.y", "e")\n    return (1, %s, "e")\n'
                 % TS)
        lib.fenra_Runtime_Exec(rt, request(callback=callback))
        self.assertEqual(seen, {"Value": '""', "Timestamp": '"0001-01-01T00:00:00Z"',
                                "Fresh": "false"})

    def test_failures_raise_and_give_no_text(self):
        rt = new(returning("1"))
        req = request()
        resp = exec_value("1")
        cases = [
            (0, "Value", "handle 0 names no object"),
            (-3, "Value", "handle -3 names no object"),
            (10**15, "Value", "handle %d names no object" % 10**15),
            (rt, "Value", "handle %d does not name a record" % rt),
            (resp, "value", "fenra.ExecResponse has no field value"),
            (resp, "", "fenra.ExecResponse has no field "),
            (resp, "Payload", "fenra.ExecResponse has no field Payload"),
            (req, "DependencyGetter", "json: unsupported type: fenra.DependencyGetter"),
            (py_time("2021-03-04T05:06:07Z"), "Value", "time.Time has no field Value"),
            (exec_value("float('nan')"), "Value", "json: unsupported value: NaN"),
            (exec_value("float('inf')"), "Value", "json: unsupported value: +Inf"),
            (exec_value("[1.0, -float('inf')]"), "Value", "json: unsupported value: -Inf"),
            (exec_value("time.time(year=10000)"), "Value",
             "json: error calling MarshalJSON for type time.Time: "
             "Time.MarshalJSON: year outside of range [0,9999]"),
        ]
        for handle, field, want in cases:
            with self.subTest(field=field, want=want):
                with self.assertRaises(RuntimeError) as cm:
                    lib.fenra_JsonAny(handle, field.encode())
                self.assertEqual(str(cm.exception), want)

    def test_records_of_the_record_exports(self):
        if not has("fenra_ExecRequest_CTor", "fenra_PyVal_CTor", "fenra_Instruction_CTor"):
            self.skipTest("the record exports are not in this library")
        for ctor in ("fenra_ExecRequest_CTor", "fenra_ExecResponse_CTor",
                     "fenra_Instruction_CTor", "fenra_InstructionsBag_CTor", "fenra_PyVal_CTor"):
            getattr(lib, ctor).restype = ctypes.c_int64
        cases = [
            ("fenra_ExecRequest_CTor", "Payload", "null"),
            ("fenra_ExecRequest_CTor", "Headers", "null"),
            ("fenra_ExecResponse_CTor", "Value", "null"),
            ("fenra_ExecResponse_CTor", "Instructions", "null"),
            ("fenra_Instruction_CTor", "Operation", "0"),
            ("fenra_Instruction_CTor", "Timestamp", '"0001-01-01T00:00:00Z"'),
            ("fenra_InstructionsBag_CTor", "Instructions", "null"),
            ("fenra_PyVal_CTor", "Fresh", "false"),
            ("fenra_PyVal_CTor", "Value", '""'),
        ]
        for ctor, field, want in cases:
            with self.subTest(ctor=ctor, field=field):
                self.assertEqual(json_any(getattr(lib, ctor)(), field), want)

    def test_headers_and_instruction_elements(self):
        needed = ("Map_string_Slice_string_CTor", "Map_string_Slice_string_set",
                  "Slice_string_CTor", "Slice_string_append", "fenra_ExecRequest_Headers_Set",
                  "fenra_ExecResponse_Instructions_Get", "Slice_fenra_Instruction_elem")
        if not has(*needed):
            self.skipTest("the list, map and record exports are not in this library")
        h = ctypes.c_int64
        for name, args, res in [
                ("Map_string_Slice_string_CTor", [], h),
                ("Map_string_Slice_string_set", [h, ctypes.c_char_p, h], None),
                ("Slice_string_CTor", [], h),
                ("Slice_string_append", [h, ctypes.c_char_p], None),
                ("fenra_ExecRequest_Headers_Set", [h, h], None),
                ("fenra_ExecResponse_Instructions_Get", [h], h),
                ("Slice_fenra_Instruction_elem", [h, h], h)]:
            getattr(lib, name).argtypes = args
            getattr(lib, name).restype = res
        values = lib.Slice_string_CTor()
        for v in (b"1", b"<2>"):
            lib.Slice_string_append(values, v)
        headers = lib.Map_string_Slice_string_CTor()
        lib.Map_string_Slice_string_set(headers, b"b", values)
        lib.Map_string_Slice_string_set(headers, b"a", lib.Slice_string_CTor())  # no buffer
        req = request()
        lib.fenra_ExecRequest_Headers_Set(req, headers)
        self.assertEqual(json_any(req, "Headers"), '{"a":null,"b":["1","\\u003c2\\u003e"]}')

        rt = new('def handler(**kw):\n'
                 '    set_feature("a.b", "e1", 5)\n'
                 '    incr_feature("a.c", "e2", 1.5)\n'
                 '    return (1, %s, "e")\n' % TS)
        resp = lib.fenra_Runtime_Exec(rt, req)
        second = lib.Slice_fenra_Instruction_elem(lib.fenra_ExecResponse_Instructions_Get(resp), 1)
        cases = [("Operation", "3"), ("FQN", '"a.c"'), ("EntityID", '"e2"'),
                 ("Timestamp", '"0001-01-01T00:00:00Z"'), ("Value", "1.5")]
        for field, want in cases:
            with self.subTest(field=field):
                self.assertEqual(json_any(second, field), want)

    def test_plain_lists_in_value_fields(self):
        needed = ("Slice_byte_CTor", "Slice_byte_append", "Slice_float64_CTor",
                  "Slice_float64_append", "fenra_ExecRequest_Payload_Set")
        if not has(*needed):
            self.skipTest("the list and record exports are not in this library")
        h = ctypes.c_int64
        for name, args, res in [("Slice_byte_CTor", [], h),
                                ("Slice_byte_append", [h, ctypes.c_char], None),
                                ("Slice_float64_CTor", [], h),
                                ("Slice_float64_append", [h, ctypes.c_double], None),
                                ("fenra_ExecRequest_Payload_Set", [h, h], None)]:
            getattr(lib, name).argtypes = args
            getattr(lib, name).restype = res

        def byte_list(data):
            lst = lib.Slice_byte_CTor()
            for b in data:
                lib.Slice_byte_append(lst, bytes([b]))
            return lst

        floats = lib.Slice_float64_CTor()
        for d in (0.5, 1e21, 1e-7):
            lib.Slice_float64_append(floats, d)
        cases = [
            (byte_list(b"\x01\x02\x03"), '"AQID"'),
            (byte_list(b"\xff\xfe"), '"//4="'),
            (byte_list(b"hi\x00"), '"aGkA"'),
            (lib.Slice_byte_CTor(), "null"),  # no buffer
            (floats, "[0.5,1e+21,1e-7]"),
        ]
        for handle, want in cases:
            with self.subTest(want=want):
                req = request()
                lib.fenra_ExecRequest_Payload_Set(req, handle)
                self.assertEqual(json_any(req, "Payload"), want)


class TimeTest(unittest.TestCase):
    def test_parse_and_format(self):
        cases = [
            ("2021-03-04T05:06:07Z", "", "2021-03-04T05:06:07Z"),
            ("2021-03-04T05:06:07.5+02:00", "", "2021-03-04T05:06:07+02:00"),
            ("2021-03-04T05:06:07,123456789-07:30", "", "2021-03-04T05:06:07-07:30"),
            ("0001-01-01T00:00:00Z", "", "0001-01-01T00:00:00Z"),
            ("Thu Mar  4 05:06:07 2021", "Mon Jan _2 15:04:05 2006", "2021-03-04T05:06:07Z"),
            ("Monday, 04-Mar-21 17:06:07 QQQ", "Monday, 02-Jan-06 15:04:05 MST",
             "2021-03-04T17:06:07Z"),
            ("04 Mar 21 17:06 UTC", "02 Jan 06 15:04 MST", "2021-03-04T17:06:00Z"),
            ("1/2/69 3:04:05 PM", "1/2/06 3:04:05 PM", "1969-01-02T15:04:05Z"),
            ("1/2/68 3:04:05 am", "1/2/06 3:04:05 pm", "2068-01-02T03:04:05Z"),
            ("12:00:00 AM", "03:04:05 PM", "0000-01-01T00:00:00Z"),
            ("March 5, 2021 at 4PM", "January 2, 2006 at 3PM", "2021-03-05T16:00:00Z"),
            ("2021 063", "2006 002", "2021-03-04T00:00:00Z"),
            ("2021  63", "2006 __2", "2021-03-04T00:00:00Z"),
            ("Mar  4", "Jan _2", "0000-03-04T00:00:00Z"),
            ("2021-3-4 5:6:7", "2006-1-2 15:4:5", "2021-03-04T05:06:07Z"),
            ("05:06:07.123456789", "15:04:05.000000000", "0000-01-01T05:06:07Z"),
            ("05:06:07", "15:04:05.999", "0000-01-01T05:06:07Z"),
            ("05:06:07.25", "15:04:05", "0000-01-01T05:06:07Z"),
            ("2021-03-04 05:06:07 +0530", "2006-01-02 15:04:05 -0700", "2021-03-04T05:06:07+05:30"),
            ("2021-03-04 05:06:07 -03:00", "2006-01-02 15:04:05 -07:00", "2021-03-04T05:06:07-03:00"),
            ("2021-03-04 05:06:07 +05", "2006-01-02 15:04:05 -07", "2021-03-04T05:06:07+05:00"),
            ("2021-03-04 05:06:07 +053000", "2006-01-02 15:04:05 -070000",
             "2021-03-04T05:06:07+05:30"),
            ("2021-03-04 05:06:07 +05:30:00", "2006-01-02 15:04:05 -07:00:00",
             "2021-03-04T05:06:07+05:30"),
            ("2021-03-04 05:06:07 Z", "2006-01-02 15:04:05 Z0700", "2021-03-04T05:06:07Z"),
            ("2021-03-04 05:06:07 +0100", "2006-01-02 15:04:05 Z0700", "2021-03-04T05:06:07+01:00"),
            ("Thursday 2021-03-04", "Monday 2006-01-02", "2021-03-04T00:00:00Z"),
            ("Mon 2021-03-04", "Mon 2006-01-02", "2021-03-04T00:00:00Z"),  # weekday not checked
        ]
        for value, layout, want in cases:
            with self.subTest(value=value, layout=layout):
                h = py_time(value, layout)
                self.assertGreater(h, 0)
                self.assertEqual(rfc3339(h), want)

    def test_parse_errors(self):
        rfc = "2006-01-02T15:04:05Z07:00"
        cases = [
            ("", "", 'parsing time "" as "%s": cannot parse "" as "2006"' % rfc),
            ("x2021", "2006", 'parsing time "x2021" as "2006": cannot parse "x2021" as "2006"'),
            ("2021-03-04T05:06:07Zjunk", "",
             'parsing time "2021-03-04T05:06:07Zjunk": extra text: "junk"'),
            ("2021-13-04T05:06:07Z", "", 'parsing time "2021-13-04T05:06:07Z": month out of range'),
            ("2021-02-30", "2006-01-02", 'parsing time "2021-02-30": day out of range'),
            ("25:00", "15:04", 'parsing time "25:00": hour out of range'),
            ("10:00 XM", "03:04 PM",
             'parsing time "10:00 XM" as "03:04 PM": cannot parse "XM" as "PM"'),
            ("05:06:07.12", "15:04:05.000",
             'parsing time "05:06:07.12" as "15:04:05.000": cannot parse ".12" as ".000"'),
        ]
        for value, layout, want in cases:
            with self.subTest(value=value, layout=layout):
                before = lib.NumHandles()
                with self.assertRaises(RuntimeError) as cm:
                    py_time(value, layout)
                self.assertEqual(str(cm.exception), want)
                self.assertEqual(lib.NumHandles(), before)

    def test_null_texts_read_as_empty(self):
        with self.assertRaises(RuntimeError) as cm:
            lib.fenra_PyTime(None, None)
        self.assertTrue(str(cm.exception).startswith('parsing time ""'))

    def test_rfc3339_of_no_time_raises(self):
        for handle in (0, -1, 10**15, new(returning("1"))):
            with self.subTest(handle=handle):
                with self.assertRaises(RuntimeError) as cm:
                    lib.fenra_PyTimeRFC3339(handle)
                self.assertEqual(str(cm.exception), "handle %d does not name a time" % handle)

    def test_rfc3339_of_a_new_records_timestamp(self):
        if not has("fenra_ExecRequest_CTor", "fenra_ExecRequest_Timestamp_Get"):
            self.skipTest("the record exports are not in this library")
        lib.fenra_ExecRequest_CTor.restype = ctypes.c_int64
        lib.fenra_ExecRequest_Timestamp_Get.argtypes = [ctypes.c_int64]
        lib.fenra_ExecRequest_Timestamp_Get.restype = ctypes.c_int64
        ts = lib.fenra_ExecRequest_Timestamp_Get(lib.fenra_ExecRequest_CTor())
        self.assertEqual(rfc3339(ts), "0001-01-01T00:00:00Z")


if __name__ == "__main__":
    unittest.main()
