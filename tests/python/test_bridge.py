"""The host request bridge from a real Python process: requests built from
payload JSON, the feature callback protocol, and the log lines printed to
standard output."""

import ctypes
import gc
import os
import sys
import tempfile
import unittest
import weakref

import fenra._runtime  # noqa: F401  (declares the signatures)
from fenra._lib import lib, take_text

FQN = "clicks.default"
TS = '"2021-03-04T05:06:07Z"'
NOT_BYTES = "the host callback for feature other.default returned a value that is not bytes"
RAISED = "the host callback for feature other.default raised an exception"


def new(program, fqn=FQN):
    return lib.fenra_New(program.encode(), fqn.encode())


def json_any(handle, field):
    return take_text(lib.fenra_JsonAny(handle, field.encode()))


def request(payload="null", callback=None):
    return lib.fenra_PyExecReq(payload.encode(), callback)


def handler(body, result):
    """A program whose handler runs body (one line per item) and returns
    (result, TS, "e")."""
    lines = "".join("    %s\n" % line for line in body)
    return "def handler(**kw):\n%s    return (%s, %s, \"e\")\n" % (lines, result, TS)


def capture(fd, fn):
    """Runs fn with file descriptor fd sent to a temporary file; gives fn's
    result (or the exception it raised) and what was written."""
    sys.stdout.flush()
    sys.stderr.flush()
    with tempfile.TemporaryFile() as tmp:
        saved = os.dup(fd)
        os.dup2(tmp.fileno(), fd)
        try:
            try:
                result = fn()
            except Exception as e:  # handed back for the caller to check
                result = e
            sys.stdout.flush()
            sys.stderr.flush()
        finally:
            os.dup2(saved, fd)
            os.close(saved)
        tmp.seek(0)
        return result, tmp.read().decode("utf-8", errors="replace")


def run(program, callback=None, payload="null"):
    """Executes program on a new bridge request; gives the response's Value
    JSON, or raises the execution's error. Standard output is kept out of the
    test log."""
    rt = new(program)
    req = request(payload, callback)
    resp, _ = capture(1, lambda: lib.fenra_Runtime_Exec(rt, req))
    if isinstance(resp, Exception):
        raise resp
    return json_any(resp, "Value")


def has(*names):
    return all(hasattr(lib, n) for n in names)


def need_pyval_setters(test):
    if not has("fenra_PyVal_Value_Set", "fenra_PyVal_Fresh_Set", "fenra_PyVal_Timestamp_Set"):
        test.skipTest("the PyVal accessors are not in this library")
    lib.fenra_PyVal_Value_Set.argtypes = [ctypes.c_int64, ctypes.c_char_p]
    lib.fenra_PyVal_Value_Set.restype = None
    lib.fenra_PyVal_Fresh_Set.argtypes = [ctypes.c_int64, ctypes.c_char]
    lib.fenra_PyVal_Fresh_Set.restype = None
    lib.fenra_PyVal_Timestamp_Set.argtypes = [ctypes.c_int64, ctypes.c_int64]
    lib.fenra_PyVal_Timestamp_Set.restype = None


READ = 'v = get_feature("other.default", "e7")'


class PayloadTest(unittest.TestCase):
    def test_payload_mapping(self):
        cases = [
            ('{"a": 1, "b": [true, null]}', '[type(p["a"]), p["a"], [repr(x) for x in p["b"]]]',
             '["float",1,["True","None"]]'),
            ("null", "p == None", '"True"'),
            ('  "text"  ', "p", '"text"'),
            ("\t[1, 2.5, -3e2]\n", "[type(x) for x in p]", '["float","float","float"]'),
            ("false", "type(p)", '"bool"'),
            ('{"a": 1, "a": 2}', "[len(p), p[\"a\"]]", "[1,2]"),
            ('{"m": {"k": ["x"]}}', 'p["m"]["k"][0]', '"x"'),
        ]
        for payload, expr, want in cases:
            with self.subTest(payload=payload):
                self.assertEqual(run(handler(["p = kw[\"payload\"]"], expr), payload=payload),
                                 want)

    def test_payload_is_kept_as_decoded(self):
        req = request('{"b": 1, "a": [true, null, 0.5]}')
        self.assertEqual(json_any(req, "Payload"), '{"a":[true,null,0.5],"b":1}')
        self.assertEqual(json_any(request("null"), "Payload"), "null")

    def test_bad_payloads_raise(self):
        cases = [
            ("", "unexpected end of JSON input"),
            ("{", "unexpected end of JSON input"),
            ("[1,]", "invalid character ']' looking for beginning of value"),
            ("1 2", "invalid character '2' after top-level value"),
            ('{"a" 1}', "invalid character '1' after object key"),
            ('{"a":1,}', "invalid character '}' looking for beginning of object key string"),
        ]
        for payload, want in cases:
            with self.subTest(payload=payload):
                before = lib.NumHandles()
                with self.assertRaises(RuntimeError) as cm:
                    request(payload)
                self.assertEqual(str(cm.exception), "failed to unmarshal payload: " + want)
                self.assertEqual(lib.NumHandles(), before)

    def test_null_payload_pointer_reads_as_empty(self):
        with self.assertRaises(RuntimeError) as cm:
            lib.fenra_PyExecReq(None, None)
        self.assertEqual(str(cm.exception),
                         "failed to unmarshal payload: unexpected end of JSON input")

    def test_new_request_fields(self):
        req = request()
        self.assertGreater(req, 0)
        self.assertEqual(json_any(req, "EntityID"), '""')
        self.assertEqual(json_any(req, "Timestamp"), '"0001-01-01T00:00:00Z"')
        self.assertEqual(json_any(req, "Headers"), "null")


class CallbackTest(unittest.TestCase):
    def test_arguments(self):
        calls = []

        def callback(*args):
            calls.append(args)
            calls.append(json_any(args[3], "Fresh"))  # the handle names a live PyVal
            return b""

        program = handler([READ, 'w = f("third.x", "")'], "1")
        self.assertEqual(run(program, callback), "1")
        self.assertEqual(len(calls), 4)
        (fqn, entity_id, ts, h1), fresh, second, _ = calls
        self.assertEqual((fqn, entity_id, ts), ("other.default", "e7", "0001-01-01T00:00:00Z"))
        self.assertEqual(second[:3], ("third.x", "", "0001-01-01T00:00:00Z"))
        self.assertEqual([type(a) for a in calls[0]], [str, str, str, int])
        self.assertEqual(fresh, "false")
        self.assertGreater(second[3], h1)  # a new PyVal per read

    def test_request_time_to_the_second(self):
        if not has("fenra_ExecRequest_Timestamp_Set"):
            self.skipTest("the request accessors are not in this library")
        lib.fenra_ExecRequest_Timestamp_Set.argtypes = [ctypes.c_int64, ctypes.c_int64]
        lib.fenra_ExecRequest_Timestamp_Set.restype = None
        for value, want in [("2021-03-04T05:06:07.987654321Z", "2021-03-04T05:06:07Z"),
                            ("2021-03-04T05:06:07.5+02:00", "2021-03-04T05:06:07+02:00")]:
            with self.subTest(value=value):
                seen = []
                req = request(callback=lambda *a: seen.append(a[2]) or b"")
                lib.fenra_ExecRequest_Timestamp_Set(req, lib.fenra_PyTime(value.encode(), b""))
                rt = new(handler([READ], "1"))
                capture(1, lambda: lib.fenra_Runtime_Exec(rt, req))
                self.assertEqual(seen, [want])

    def test_empty_answer_gives_no_value(self):
        self.assertEqual(run(handler([READ], "str(v)"), lambda *a: b""), '"(None, None)"')

    def test_failed_reads(self):
        def raises(*a):
            raise ValueError("no such feature here")

        cases = [
            (lambda *a: b"boom", "couldn't get feature value: boom", None),
            (lambda *a: b"ab\x00cd", "couldn't get feature value: ab", None),
            (lambda *a: "text", "couldn't get feature value: " + NOT_BYTES,
             "TypeError: expected bytes, str found"),
            (lambda *a: None, "couldn't get feature value: " + NOT_BYTES,
             "TypeError: expected bytes, NoneType found"),
            (lambda *a: bytearray(b"x"), "couldn't get feature value: " + NOT_BYTES,
             "TypeError: expected bytes, bytearray found"),
            (raises, "couldn't get feature value: " + RAISED,
             'in raises\n    raise ValueError("no such feature here")\n'
             "ValueError: no such feature here"),
            (lambda: b"", "couldn't get feature value: " + RAISED, "TypeError"),
        ]
        program = handler([READ], "1")
        for callback, want, printed in cases:
            with self.subTest(want=want, printed=printed):
                err, stderr = capture(2, lambda: run(program, callback))
                # The library's own error, not the callback's exception, reaches the caller.
                self.assertIs(type(err), RuntimeError)
                self.assertTrue(str(err).endswith("Error in get_feature: " + want), str(err))
                if printed is None:
                    self.assertEqual(stderr, "")
                else:
                    self.assertIn(printed, stderr)

    def test_request_serves_again_after_a_failed_read(self):
        answers = iter([b"first fails", b"", b""])
        rt = new(handler([READ, 'w = get_feature("other.default", "e8")'], "str(w)"))
        req = request(callback=lambda *a: next(answers))
        err, _ = capture(1, lambda: lib.fenra_Runtime_Exec(rt, req))
        self.assertIs(type(err), RuntimeError)
        self.assertIn("couldn't get feature value: first fails", str(err))
        resp, _ = capture(1, lambda: lib.fenra_Runtime_Exec(rt, req))
        self.assertEqual(json_any(resp, "Value"), '"(None, None)"')

    def test_non_callable_host_answers_with_no_value(self):
        for host in (None, 42, "callback", object()):
            with self.subTest(host=host):
                before = lib.NumHandles()
                self.assertEqual(run(handler([READ], "str(v)"), host), '"(None, None)"')
                # rt, request and response only: no PyVal was registered
                self.assertEqual(lib.NumHandles(), before + 3)

    def test_handles_grow_by_one_per_unreleased_read(self):
        program = handler([READ, READ, READ], "1")
        cases = [
            (lambda *a: b"", 3),
            (lambda fqn, e, ts, h: (lib.IncRef(h), lib.DecRef(h)) and b"", 0),
        ]
        for callback, pyvals in cases:
            with self.subTest(pyvals=pyvals):
                before = lib.NumHandles()
                run(program, callback)
                self.assertEqual(lib.NumHandles(), before + 3 + pyvals)

    def test_texts_the_host_cannot_take(self):
        calls = []
        cases = [
            ('get_feature("a\\xffb", "e")', "cannot pass the feature name to the host callback: "
             "not valid UTF-8"),
            ('get_feature("a\\x00b", "e")', "cannot pass the feature name to the host callback: "
             "it holds a zero byte"),
            ('get_feature("a.b", "\\xfe")', "cannot pass the entity id to the host callback: "
             "not valid UTF-8"),
        ]
        for read, want in cases:
            with self.subTest(read=read):
                with self.assertRaises(RuntimeError) as cm:
                    run(handler([read], "1"), lambda *a: calls.append(a) or b"")
                self.assertTrue(str(cm.exception).endswith(want), str(cm.exception))
        self.assertEqual(calls, [])

    def test_request_keeps_the_callable_alive(self):
        class Callback:
            calls = 0

            def __call__(self, *args):
                Callback.calls += 1
                return b""

        cb = Callback()
        ref = weakref.ref(cb)
        req = request(callback=cb)
        del cb
        gc.collect()
        self.assertIsNotNone(ref())
        rt = new(handler([READ], "str(v)"))
        capture(1, lambda: lib.fenra_Runtime_Exec(rt, req))
        self.assertEqual(Callback.calls, 1)
        lib.IncRef(req)
        lib.DecRef(req)  # the request's entry goes, and with it its reference
        gc.collect()
        self.assertIsNone(ref())

    def test_answers(self):
        need_pyval_setters(self)

        def answer(value, fresh=0, ts=None):
            def callback(fqn, entity_id, when, handle):
                lib.fenra_PyVal_Value_Set(handle, value.encode())
                lib.fenra_PyVal_Fresh_Set(handle, fresh)
                if ts is not None:
                    lib.fenra_PyVal_Timestamp_Set(handle, lib.fenra_PyTime(ts.encode(), b""))
                return b""
            return callback

        cases = [
            (answer("42", 1), "[type(v[0]), v[0]]", '["float",42]'),
            (answer('{"k": [1, "x"]}'), '[len(v[0]), v[0]["k"][0], v[0]["k"][1]]', '[1,1,"x"]'),
            (answer(""), "str(v)", '"(None, None)"'),
            (answer('"s"', 0, "2021-03-04T05:06:07.5+02:00"), "[v[0], str(v[1])]",
             '["s","2021-03-04 05:06:07.5 +0200 +0200"]'),
        ]
        for callback, expr, want in cases:
            with self.subTest(want=want):
                self.assertEqual(run(handler([READ], expr), callback), want)

    def test_bad_value_json(self):
        need_pyval_setters(self)
        for text in ("not json", "{", "[1,]"):
            with self.subTest(text=text):
                def callback(fqn, entity_id, when, handle):
                    lib.fenra_PyVal_Value_Set(handle, text.encode())
                    return b""
                with self.assertRaises(RuntimeError) as cm:
                    run(handler([READ], "1"), callback)
                self.assertIn("couldn't get feature value: failed to unmarshal value: ",
                              str(cm.exception))


class LogTest(unittest.TestCase):
    def lines(self, program, payload="null"):
        rt = new(program)
        req = request(payload)
        resp, out = capture(1, lambda: lib.fenra_Runtime_Exec(rt, req))
        return resp, out

    def test_print_lines(self):
        cases = [
            ('print("hello")', 'program "level"=0 "msg"="hello"\n'),
            ('print("a", 1, None)', 'program "level"=0 "msg"="a 1 None"\n'),
            ('print("")', 'program "level"=0 "msg"=""\n'),
            (r'print("say \"hi\"\n\tx\\y\a\b\f\r\v")',
             r'program "level"=0 "msg"="say \"hi\"\n\tx\\y\a\b\f\r\v"' + "\n"),
            (r'print("\x01\x7f\xff")', r'program "level"=0 "msg"="\x01\x7f\xff"' + "\n"),
            (r'print("é\u200b\ufeff\U0001F600")',
             'program "level"=0 "msg"="é\\u200b\\ufeff\U0001F600"\n'),
            # Spaces other than the ASCII one, format, private-use and
            # unassigned code points are escaped; marks and symbols are not.
            (r'print("a\u00a0b\u2009c\u3000")',
             r'program "level"=0 "msg"="a\u00a0b\u2009c\u3000"' + "\n"),
            (r'print("\u0600\u2066\U000E0001")',
             r'program "level"=0 "msg"="\u0600\u2066\U000e0001"' + "\n"),
            (r'print("\ue000\U000F0000\u0378\U0001FFFE")',
             r'program "level"=0 "msg"="\ue000\U000f0000\u0378\U0001fffe"' + "\n"),
            (r'print("e\u0301 \u20ac \u0e01\u0e31")',
             'program "level"=0 "msg"="e\u0301 \u20ac \u0e01\u0e31"\n'),
        ]
        for stmt, want in cases:
            with self.subTest(stmt=stmt):
                resp, out = self.lines(handler([stmt], "1"))
                self.assertGreater(resp, 0)
                self.assertEqual(out, want)

    def test_lines_in_program_order(self):
        program = 'print("top")\n' + handler(['print("one")', 'print("two")'], "1")
        resp, out = self.lines(program)
        self.assertEqual(out, 'program "level"=0 "msg"="top"\n'
                              'program "level"=0 "msg"="one"\n'
                              'program "level"=0 "msg"="two"\n')

    def test_failure_line(self):
        resp, out = self.lines("def handler(**kw):\n    fail(\"bad thing\")\n")
        self.assertIs(type(resp), RuntimeError)
        bt = str(resp)
        quoted = (bt.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n"))
        self.assertEqual(out, ' "msg"="execution failed" "error"="fail: bad thing" '
                              '"backtrace"="%s"\n' % quoted)
        self.assertIn("bad thing", bt)

    def test_unlogged_failures_print_nothing(self):
        resp, out = self.lines("def handler(**kw):\n    return None\n")
        self.assertIs(type(resp), RuntimeError)
        self.assertEqual(out, "")


if __name__ == "__main__":
    unittest.main()
