"""Bad input from a real Python process: deep and malformed payloads, texts
that are not UTF-8, handles that name nothing or were released, results that
cannot cross back, and a run of failures after which the library still
serves requests and holds no more handles than before."""

import ctypes
import json
import os
import sys
import tempfile
import unittest

import fenra
import fenra._records  # noqa: F401  (declares the signatures)
import fenra._runtime  # noqa: F401
from fenra._lib import lib, libc

FQN = "f.ns"
DEPTH = """def handler(payload, **kw):
    depth = 0
    for i in range(100000):
        if type(payload) == "list" and payload:
            payload = payload[0]
        elif type(payload) == "dict" and payload:
            payload = payload.values()[0]
        elif type(payload) in ("list", "dict"):
            return (depth + 1, "2021-03-04T05:06:07Z", "e")
        else:
            return (depth, "2021-03-04T05:06:07Z", "e")
        depth += 1
"""
ECHO = """def handler(payload, entity_id, **kw):
    return ([payload, entity_id, len(entity_id)], "2021-03-04T05:06:07Z")
"""


def raw_text(ptr):
    """The bytes of a returned text, freed; None for NULL."""
    if not ptr:
        return None
    try:
        return ctypes.string_at(ptr)
    finally:
        libc.free(ptr)


def quiet(fn):
    """Runs fn with standard output sent away (bridge requests log there)."""
    sys.stdout.flush()
    with tempfile.TemporaryFile() as tmp:
        saved = os.dup(1)
        os.dup2(tmp.fileno(), 1)
        try:
            return fn()
        finally:
            os.dup2(saved, 1)
            os.close(saved)


def exec_json(rt, req):
    resp = quiet(lambda: lib.fenra_Runtime_Exec(rt, req))
    return raw_text(lib.fenra_JsonAny(resp, b"Value"))


class PayloadTest(unittest.TestCase):
    def test_deep_payloads(self):
        rt = lib.fenra_New(DEPTH.encode(), FQN.encode())
        cases = [
            ("[" * 100000, "json: exceeded max depth of 1000"),
            ('{"a":' * 100000, "json: exceeded max depth of 1000"),
            ("[" * 1001 + "]" * 1001, "json: exceeded max depth of 1000"),
            ("[" * 1000 + "]" * 1000, 1000),
            ('{"a":' * 1000 + "1" + "}" * 1000, 1000),
            ("[" * 500 + '{"k": "x"}' + "]" * 500, 501),
        ]
        for payload, want in cases:
            with self.subTest(payload=payload[:20], want=want):
                before = lib.NumHandles()
                if isinstance(want, str):
                    with self.assertRaises(RuntimeError) as cm:
                        lib.fenra_PyExecReq(payload.encode(), None)
                    self.assertEqual(str(cm.exception), "failed to unmarshal payload: " + want)
                    self.assertEqual(lib.NumHandles(), before)
                else:
                    req = lib.fenra_PyExecReq(payload.encode(), None)
                    self.assertEqual(exec_json(rt, req), str(want).encode())

    def test_malformed_payloads_leave_nothing_behind(self):
        before = lib.NumHandles()
        for payload in [b"\xff", b"[1, \xff]", b'{"a": 1', b"[" * 1000 + b"x",
                        b'"\\ud800\\uzzzz"', b"\x00{}", b"1e999", b"--1", b"[]]"]:
            with self.subTest(payload=payload[:20]):
                with self.assertRaises(RuntimeError) as cm:
                    lib.fenra_PyExecReq(payload, None)
                self.assertTrue(str(cm.exception).startswith("failed to unmarshal payload: "))
        self.assertEqual(lib.NumHandles(), before)


class InvalidUtf8Test(unittest.TestCase):
    """Texts that are not UTF-8 cross as bytes: they are kept as given where
    they are stored, become U+FFFD in JSON, and never crash."""

    def test_texts_into_an_execution(self):
        rt = lib.fenra_New(ECHO.encode(), FQN.encode())
        req = lib.fenra_PyExecReq(b'["a\xffb"]', None)
        lib.fenra_ExecRequest_EntityID_Set(req, b"e\xfe\xc3")
        self.assertEqual(raw_text(lib.fenra_ExecRequest_EntityID_Get(req)), b"e\xfe\xc3")
        out = json.loads(exec_json(rt, req))
        self.assertEqual(out, [["a\ufffdb"], "e\ufffd\ufffd", 3])

    def test_program_and_fqn(self):
        cases = [
            (b'def handler(**kw):\n    return ("\xff\xfe", TS, "e")\n', b"f.ns", None),
            (b'def handler(**kw):\n    return ("\\xff", TS, "e")\n', b"f.ns", None),
            (b"def h\xff(**kw):\n    return 1\n", b"f.ns", "<fenra>:1:6: invalid UTF-8 encoding"),
            (b"def handler(**kw):\n    return (1, TS, 'e')\n", b"f\xff.ns", None),
            (b"def handler(**kw):\n    return (1, TS, 'e')\n# \xc0\xaf\n", b"f.ns", None),
        ]
        for program, fqn, error in cases:
            with self.subTest(program=program, fqn=fqn):
                if error is not None:
                    before = lib.NumHandles()
                    with self.assertRaisesRegex(RuntimeError, error):
                        lib.fenra_New(program, fqn)
                    self.assertEqual(lib.NumHandles(), before)
                    continue
                rt = lib.fenra_New(program.replace(b"TS", b'"2021-03-04T05:06:07Z"'), fqn)
                self.assertGreater(rt, 0)
                value = exec_json(rt, lib.fenra_PyExecReq(b"null", None))
                json.loads(value)  # valid JSON, whatever the bytes were

    def test_stored_texts_come_back_unchanged(self):
        bad = b"x\xff\xc3(\xed\xa0\x80y"
        ins = lib.fenra_Instruction_CTor()
        lib.fenra_Instruction_FQN_Set(ins, bad)
        self.assertEqual(raw_text(lib.fenra_Instruction_FQN_Get(ins)), bad)
        strings = lib.Slice_string_CTor()
        lib.Slice_string_append(strings, bad)
        self.assertEqual(raw_text(lib.Slice_string_elem(strings, 0)), bad)
        headers = lib.Map_string_Slice_string_CTor()
        lib.Map_string_Slice_string_set(headers, bad, strings)
        self.assertEqual(lib.Map_string_Slice_string_contains(headers, bad), 1)
        keys = lib.Map_string_Slice_string_keys(headers)
        self.assertEqual(raw_text(lib.Slice_string_elem(keys, 0)), bad)
        # JSON output stays valid UTF-8.
        self.assertEqual(json.loads(raw_text(lib.fenra_JsonAny(ins, b"FQN"))),
                         "x\ufffd\ufffd(\ufffd\ufffd\ufffdy")

    def test_texts_that_are_parsed(self):
        cases = [
            (lambda: lib.fenra_PyTime(b"2021-03-04T05:06:07\xffZ", b""),
             r'cannot parse "\\xffZ" as "Z07:00"'),
            (lambda: lib.fenra_PyTime(b"2021", b"2006\xff"), r'cannot parse "" as "\\xff"'),
            (lambda: lib.fenra_JsonAny(lib.fenra_Instruction_CTor(), b"FQ\xffN"),
             "fenra.Instruction has no field FQ\ufffdN"),
        ]
        for call, error in cases:
            with self.subTest(error=error):
                with self.assertRaisesRegex(RuntimeError, error):
                    call()
        # A PyVal's JSON text is only read when a feature is served.
        pv = lib.fenra_PyVal_CTor()
        lib.fenra_PyVal_Value_Set(pv, b'"\xff"')
        self.assertEqual(raw_text(lib.fenra_PyVal_Value_Get(pv)), b'"\xff"')


class HandleTest(unittest.TestCase):
    def released(self, make):
        h = make()
        lib.IncRef(h)
        lib.DecRef(h)
        return h

    def test_released_and_foreign_handles_at_the_entry_points(self):
        rt = lib.fenra_New(ECHO.encode(), FQN.encode())
        req = lib.fenra_PyExecReq(b"null", None)
        lib.fenra_ExecRequest_EntityID_Set(req, b"e")
        gone_rt = self.released(lambda: lib.fenra_New(ECHO.encode(), FQN.encode()))
        gone_req = self.released(lambda: lib.fenra_PyExecReq(b"null", None))
        gone_time = self.released(lambda: lib.fenra_PyTime(b"2021-03-04T05:06:07Z", b""))
        before = lib.NumHandles()
        # Calls that find no object give -1 without an exception, as documented.
        for h in (0, -1, gone_rt, 2**62):
            with self.subTest(runtime=h):
                self.assertEqual(lib.fenra_Runtime_Exec(h, req), -1)
                self.assertEqual(lib.fenra_Runtime_DiscoverDependencies(h), -1)
        raising = [
            (lambda: lib.fenra_Runtime_Exec(rt, gone_req), "request handle %d names no object"
             % gone_req),
            (lambda: lib.fenra_Runtime_Exec(rt, 0), "request handle 0 names no object"),
            (lambda: lib.fenra_Runtime_Exec(req, req), "handle %d is not a compiled program" % req),
            (lambda: lib.fenra_Runtime_Exec(rt, rt), "handle %d is not an ExecRequest" % rt),
            (lambda: lib.fenra_Runtime_DiscoverDependencies(req), "is not a compiled program"),
            (lambda: lib.fenra_PyTimeRFC3339(gone_time), "handle %d does not name a time"
             % gone_time),
            (lambda: lib.fenra_PyTimeRFC3339(rt), "does not name a time"),
            (lambda: lib.fenra_JsonAny(gone_req, b"Payload"), "handle %d names no object"
             % gone_req),
            (lambda: lib.fenra_JsonAny(rt, b"Value"), "handle %d does not name a record" % rt),
            (lambda: lib.fenra_ExecRequest_Timestamp_Set(req, gone_time),
             "no time.Time: handle %d is not registered" % gone_time),
            (lambda: lib.Slice_string_append(req, b"x"),
             r"no \[\]string: handle %d names another kind of object" % req),
        ]
        for call, error in raising:
            with self.subTest(error=error):
                with self.assertRaisesRegex(RuntimeError, error):
                    call()
        self.assertEqual(lib.NumHandles(), before)
        # The live handles still work.
        self.assertEqual(json.loads(exec_json(rt, req)), [None, "e", 1])

    def test_decref_below_zero_releases_one_entry_only(self):
        rt = lib.fenra_New(ECHO.encode(), FQN.encode())
        req = lib.fenra_PyExecReq(b"[1]", None)
        lib.fenra_ExecRequest_EntityID_Set(req, b"e")
        lib.IncRef(rt)
        lib.IncRef(req)
        before = lib.NumHandles()
        for _ in range(5):
            lib.DecRef(rt)
        self.assertEqual(lib.NumHandles(), before - 1)
        self.assertEqual(lib.fenra_Runtime_Exec(rt, req), -1)
        rt2 = lib.fenra_New(ECHO.encode(), FQN.encode())
        self.assertEqual(json.loads(exec_json(rt2, req)), [[1], "e", 1])

    def test_list_indexes_at_the_extremes(self):
        h = lib.Slice_int64_CTor()
        lib.Slice_int64_append(h, 5)
        for i in (-2**63, -1, 1, 2**63 - 1):
            with self.subTest(index=i):
                with self.assertRaisesRegex(RuntimeError, "out of range"):
                    lib.Slice_int64_elem(h, i)
                with self.assertRaisesRegex(RuntimeError, "out of range"):
                    lib.Slice_int64_set(h, i, 7)
        for start, end in [(-2**63, 0), (0, 2**63 - 1), (2**63 - 1, 2**63 - 1), (1, -2**63)]:
            with self.subTest(start=start, end=end):
                with self.assertRaisesRegex(RuntimeError, "out of range"):
                    lib.Slice_int64_subslice(h, start, end)
        self.assertEqual(lib.Slice_int64_len(h), 1)
        self.assertEqual(lib.Slice_int64_elem(h, 0), 5)


class PackageTest(unittest.TestCase):
    def test_failures_in_a_row_leave_the_runtime_serving(self):
        rt = fenra.Runtime("""
def handler(payload, **kw):
    if payload == "cycle":
        x = []
        x.append(x)
        return x
    if payload == "deep":
        x = []
        for i in range(5000):
            x = [x]
        return x
    if payload == "read":
        return get_feature("a.ns", "e")[0]
    if payload == "repeat":
        return "x" * (1 << 62)
    if payload == "list":
        return [0] * (1 << 40)
    return payload
""", FQN)
        start = fenra.num_handles()

        def raises(*args):
            raise KeyError("store down")

        cases = [
            ("cycle", None, "value nested too deeply to convert"),
            ("deep", None, "value nested too deeply to convert"),
            ("read", raises, "KeyError"),
            ("read", lambda *a: object(), "a.ns"),
            ("read", lambda *a: float("nan"), "a.ns"),
            ("repeat", None, "too large"),
            ("list", None, "too large"),
        ]
        for payload, features, error in cases:
            with self.subTest(payload=payload, error=error):
                with self.assertRaisesRegex(fenra.Error, error):
                    quiet(lambda: rt.exec(payload=payload, entity_id="e", features=features))
                self.assertEqual(fenra.num_handles(), start)
                self.assertEqual(quiet(lambda: rt.exec(payload="ok", entity_id="e")).value, "ok")
        self.assertEqual(fenra.num_handles(), start)


if __name__ == "__main__":
    unittest.main()
