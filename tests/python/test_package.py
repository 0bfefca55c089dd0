"""The Python API of the fenra package, end to end through libfenra.so."""

import gc
import math
import unittest
from datetime import datetime, timedelta, timezone

import fenra

T0 = datetime(2021, 3, 4, 5, 6, 7, 500000, tzinfo=timezone.utc)
PLUS2 = timezone(timedelta(hours=2))


def program(body):
    """A handler whose body is the given lines (indented here)."""
    lines = "\n".join("    " + line for line in body.splitlines())
    return "def handler(payload, headers, entity_id, timestamp, **kwargs):\n" + lines + "\n"


def run(body, fqn="f.ns", **kw):
    kw.setdefault("entity_id", "u1")
    kw.setdefault("timestamp", T0)
    return fenra.Runtime(program(body), fqn).exec(**kw)


class HandleCounted(unittest.TestCase):
    """Checks that every test gives back all the handles it made."""

    def setUp(self):
        gc.collect()
        self.start = fenra.num_handles()

    def tearDown(self):
        gc.collect()
        self.assertEqual(fenra.num_handles(), self.start, "handles left registered")


class ValueTest(HandleCounted):
    def test_values(self):
        cases = [
            # (handler body, payload, expected value)
            ("return payload['n'] + 1", {"n": 2}, 3),
            ("return payload['x'] * 2", {"x": 1.25}, 2.5),
            ("return 7 // 2", None, 3),
            ("return 'é' + payload", "<&>", "é<&>"),
            ("return True", None, "True"),
            ("return {'a': 1}", None, '{"a": 1}'),
            ("return [1, 2, 3]", None, [1, 2, 3]),
            ("return [0.5, 1.5]", None, [0.5, 1.5]),
            ("return ['b', 'a']", None, ["b", "a"]),
            ("return [True, False]", None, ["True", "False"]),
            ("return [[1, 2], [3]]", None, [[1, 2], [3]]),
            ("return [timestamp]", None, ["2021-03-04T05:06:07.5Z"]),
            ("return []", None, None),
            ("return None", None, None),
            ("return len(payload['items'])", {"items": [1, 2, 3]}, 3),
        ]
        for body, payload, want in cases:
            with self.subTest(body=body):
                resp = run(body, payload=payload)
                self.assertEqual(resp.value, want)
                self.assertEqual(type(resp.value), type(want))

    def test_payload_json_text(self):
        resp = run("return payload['a']", payload_json='{"a": "x", "a": "y"}')
        self.assertEqual(resp.value, "y")
        with self.assertRaises(TypeError):
            run("return 1", payload={}, payload_json="{}")

    def test_bad_payload(self):
        for text, want in [("", "failed to unmarshal payload: unexpected end of JSON input"),
                           ("{", "failed to unmarshal payload: ")]:
            with self.subTest(text=text), self.assertRaises(fenra.Error) as cm:
                run("return 1", payload_json=text)
            self.assertTrue(str(cm.exception).startswith(want), str(cm.exception))
        with self.assertRaises(fenra.Error) as cm:  # a value JSON cannot hold
            run("return 1", payload={1, 2})
        self.assertIn("payload: a value of type set", str(cm.exception))

    def test_headers(self):
        body = ("return [headers['X-Id'], headers['one'],\n"
                "        [str(len(headers)), str(len(headers['Empty']))]]")
        resp = run(body, headers={"X-Id": ["1", "2"], "Empty": [], "one": "v"})
        self.assertEqual(resp.value, [["1", "2"], ["v"], ["3", "0"]])
        self.assertEqual(run("return len(headers)").value, 0)
        with self.assertRaises(TypeError):
            run("return 1", headers={"a": [1]})


class TimeAndEntityTest(HandleCounted):
    def test_response_timestamp(self):
        cases = [
            # (handler body, request timestamp, expected response timestamp)
            ("return (1, '2022-01-02T03:04:05+02:00')", T0,
             datetime(2022, 1, 2, 3, 4, 5, tzinfo=PLUS2)),
            ("return (1, '2022-01-02T03:04:05.123456789Z')", T0,
             datetime(2022, 1, 2, 3, 4, 5, 123456, tzinfo=timezone.utc)),
            ("return 1", T0, T0),
            ("return 1", T0.astimezone(PLUS2), T0.astimezone(PLUS2)),
            ("return (1, timestamp)", "2020-02-29T23:59:59.25-07:00",
             datetime(2020, 2, 29, 23, 59, 59, 250000, tzinfo=timezone(timedelta(hours=-7)))),
            ("return (1, time.now())", datetime(1, 1, 1, tzinfo=timezone.utc),
             datetime(1, 1, 1, tzinfo=timezone.utc)),
        ]
        for body, ts, want in cases:
            with self.subTest(body=body, ts=ts):
                got = run(body, timestamp=ts).timestamp
                self.assertEqual(got, want)
                self.assertEqual(got.utcoffset(), want.utcoffset())

    def test_default_timestamp_is_now(self):
        before = datetime.now(timezone.utc)
        got = run("return 1", timestamp=None).timestamp
        after = datetime.now(timezone.utc)
        self.assertLessEqual(before, got)
        self.assertLessEqual(got, after)

    def test_timestamp_arguments(self):
        with self.assertRaises(ValueError):
            run("return 1", timestamp=datetime(2021, 1, 1))  # naive
        with self.assertRaises(TypeError):
            run("return 1", timestamp=12)
        with self.assertRaises(fenra.Error) as cm:
            run("return 1", timestamp="yesterday")
        self.assertTrue(str(cm.exception).startswith('parsing time "yesterday"'))
        # An offset with seconds has no RFC 3339 form; the instant is kept.
        odd = datetime(2021, 1, 1, tzinfo=timezone(timedelta(minutes=5, seconds=7)))
        self.assertEqual(run("return 1", timestamp=odd).timestamp, odd)

    def test_entity_ids(self):
        cases = [
            # (handler body, request entity id, response entity id or error text)
            ("return 1", "u1", ""),
            ("return None", "u1", ""),
            ("return (1, timestamp, 'u2')", "", "u2"),
            ("return (1, timestamp, 'u1', 'ignored')", "u1", "u1"),
            ("return 1", "", fenra.Error("this program must return an entity_id along with "
                                         "the value")),
            ("return None", "", fenra.Error("this program must return an entity_id along "
                                            "with the value")),
            ("return (1, timestamp, 'u2')", "u1", fenra.Error(
                "execution returned entity id u2, but the request was for entity id u1")),
            ("return (1, timestamp, 3)", "u1", fenra.Error(
                "program returned a non string value as entity_id (third return tuple item)")),
            ("return (1, None)", "u1", fenra.Error(
                "program returned a tuple with an invalid timestamp: None")),
            ("return (1, 'soon')", "u1", fenra.Error(
                'returned timestamp("soon") was not Fenra\'s Time or RFC3339')),
        ]
        for body, eid, want in cases:
            with self.subTest(body=body, entity_id=eid):
                if isinstance(want, Exception):
                    with self.assertRaises(fenra.Error) as cm:
                        run(body, entity_id=eid)
                    self.assertEqual(str(cm.exception), str(want))
                    self.assertIsInstance(cm.exception, RuntimeError)
                else:
                    self.assertEqual(run(body, entity_id=eid).entity_id, want)

    def test_text_arguments(self):
        with self.assertRaises(ValueError):
            run("return 1", entity_id="u\0")
        with self.assertRaises(TypeError):
            run("return 1", entity_id=5)
        with self.assertRaises(ValueError):
            fenra.Runtime("def handler(**kw):\n  return 1\n", "a\0b")


class ErrorTest(HandleCounted):
    def test_compile_errors(self):
        cases = [
            ("def handler(**kw):\n  return nope\n", "undefined: nope"),
            ("def handler(**kw)\n  return 1\n", "<fenra>:1:"),
            ('load("x.star", "y")\ndef handler(**kw):\n  return 1\n', "fenra cannot load files"),
            ("def other(**kw):\n  return 1\n",
             "`handler` func or `clicks` has not declared and is required by the Velor spec"),
        ]
        for text, want in cases:
            with self.subTest(text=text), self.assertRaises(fenra.Error) as cm:
                fenra.Runtime(text, "clicks.default")
            self.assertIn(want, str(cm.exception))

    def test_script_error_carries_backtrace(self):
        text = ("def helper(x):\n"
                "    return 1 // x\n"
                "def handler(payload, **kw):\n"
                "    return helper(payload)\n")
        rt = fenra.Runtime(text, "f.ns")
        with self.assertRaises(fenra.Error) as cm:
            rt.exec(payload=0, entity_id="u1", timestamp=T0)
        msg = str(cm.exception)
        for part in ["Traceback", "<fenra>:4:", "in handler", "<fenra>:2:", "in helper",
                     "division by zero"]:
            self.assertIn(part, msg)
        # The runtime stays usable after a failed execution.
        self.assertEqual(rt.exec(payload=4, entity_id="u1", timestamp=T0).value, 0)

    def test_fail_builtin(self):
        with self.assertRaises(fenra.Error) as cm:
            run("fail('no ' + payload)", payload="luck")
        self.assertIn("no luck", str(cm.exception))

    def test_frozen_globals(self):
        text = "seen = []\ndef handler(**kw):\n    seen.append(1)\n    return len(seen)\n"
        with self.assertRaises(fenra.Error) as cm:
            fenra.Runtime(text, "f.ns").exec(entity_id="u1")
        self.assertIn("frozen", str(cm.exception))


class InstructionTest(HandleCounted):
    def test_instructions(self):
        body = "\n".join([
            "set_feature('a.ns', entity_id, payload)",
            "incr_feature('b.ns', 'u9', by=2.5)",
            "append_feature('c.ns', entity_id, [1, 2], time.parse_time('2020-01-01T00:00:00Z'))",
            "update_feature(fqn='d.ns', entity_id='', value='x')",
            "return 1",
        ])
        resp = run(body, payload={"k": "v"})
        got = [(i.operation, i.operation_name, i.fqn, i.entity_id, i.timestamp, i.value)
               for i in resp.instructions]
        self.assertEqual(got, [
            (1, "set", "a.ns", "u1", T0, '{"k": "v"}'),
            (3, "incr", "b.ns", "u9", T0, 2.5),
            (2, "append", "c.ns", "u1", datetime(2020, 1, 1, tzinfo=timezone.utc), [1, 2]),
            (4, "update", "d.ns", "", T0, "x"),
        ])
        self.assertIs(resp.instructions[0].operation, fenra.InstructionOp.SET)
        self.assertEqual(run("return 1").instructions, [])

    def test_unknown_operation_name(self):
        i = fenra.Instruction(operation=9, fqn="", entity_id="", timestamp=T0, value=None)
        self.assertEqual(i.operation_name, "unknown")


class FeaturesTest(HandleCounted):
    READ = ("v, ts = get_feature('other.ns', entity_id)\n"
            "return [str(v), str(type(v)), str(ts)]")

    def test_results(self):
        at = datetime(2020, 5, 6, 7, 8, 9, tzinfo=PLUS2)
        cases = [
            # (features result, what the program sees: [str(v), type(v), str(ts)])
            (None, ["None", "NoneType", "None"]),
            (42, ["42.0", "float", "2021-03-04 05:06:07.5 +0000 UTC"]),
            ("s", ["s", "string", "2021-03-04 05:06:07.5 +0000 UTC"]),
            ((True, at), ["True", "bool", "2020-05-06 07:08:09 +0200 +0200"]),
            ((1.5, at, True), ["1.5", "float", "2020-05-06 07:08:09 +0200 +0200"]),
            ((None, at), ["None", "NoneType", "None"]),
            (("x", None), ["x", "string", "2021-03-04 05:06:07.5 +0000 UTC"]),
        ]
        for result, want in cases:
            with self.subTest(result=result):
                got = run(self.READ, features=lambda fqn, eid, when: result).value
                self.assertEqual(got[0], want[0])
                self.assertEqual(got[1], want[1])
                self.assertEqual(got[2], want[2])

    def test_containers(self):
        body = ("v, _ = get_feature('other.ns', entity_id)\n"
                "return [str(v['a'][1]), str(len(v['a'])), str(v['b'])]")
        got = run(body, features=lambda *a: {"a": [1, 2], "b": None}).value
        self.assertEqual(got, ["2.0", "2", "None"])

    def test_arguments(self):
        calls = []

        def features(fqn, entity_id, when):
            calls.append((fqn, entity_id, when))
            return len(calls)

        body = ("a, _ = get_feature('x.ns', entity_id)\n"
                "b, _ = f('y.ns', 'other')\n"
                "return [a, b]")
        self.assertEqual(run(body, features=features).value, [1, 2])
        second = T0.replace(microsecond=0)
        self.assertEqual(calls, [("x.ns", "u1", second), ("y.ns", "other", second)])
        self.assertEqual(calls[0][2].utcoffset(), timedelta(0))

    def test_no_features(self):
        self.assertEqual(run(self.READ).value, ["None", "NoneType", "None"])

    def test_failures(self):
        class Junk:
            pass

        def raises(*a):
            raise LookupError("no such feature")

        def raises_empty(*a):
            raise ValueError()

        cases = [
            # (features, text in the error, type of the error's cause or None)
            (raises, "couldn't get feature value: LookupError: no such feature", LookupError),
            (raises_empty, "couldn't get feature value: ValueError", ValueError),
            (lambda *a: Junk(), "features returned a value JSON cannot hold", None),
            (lambda *a: math.nan, "features returned a value JSON cannot hold", None),
            (lambda *a: (1, T0, True, 4), "features returned a tuple of 4 items", None),
            (lambda *a: (1,), "features returned a tuple of 1 items", None),
            (lambda *a: (1, "2021-01-01T00:00:00Z"), "a timestamp of type str", None),
            (lambda *a: (1, T0, "yes"), "fresh of type str", None),
            (lambda *a: (1, datetime(2021, 1, 1)), "must be an aware datetime", ValueError),
            (lambda a: 1, "TypeError", TypeError),  # wrong arity
        ]
        for features, want, cause in cases:
            with self.subTest(want=want), self.assertRaises(fenra.Error) as cm:
                run(self.READ, features=features)
            msg = str(cm.exception)
            self.assertIn(want, msg)
            self.assertIn("<fenra>:", msg)  # a script error: the read's line is named
            if cause is None:
                self.assertIsNone(cm.exception.__cause__)
            else:
                self.assertIsInstance(cm.exception.__cause__, cause)

    def test_interrupt_propagates(self):
        def features(*a):
            raise KeyboardInterrupt

        with self.assertRaises(KeyboardInterrupt):
            run(self.READ, features=features)

    def test_reads_release_their_handles(self):
        rt = fenra.Runtime(program("\n".join(
            "get_feature('x%d.ns', entity_id)" % i for i in range(5)) + "\nreturn 1"), "f.ns")
        before = fenra.num_handles()
        for features in [lambda *a: (1, T0, True), lambda *a: None, lambda *a: object()]:
            try:
                rt.exec(entity_id="u1", features=features)
            except fenra.Error:
                pass
        self.assertEqual(fenra.num_handles(), before)


class DependenciesTest(HandleCounted):
    def test_dependencies(self):
        cases = [
            ("return 1", []),
            ("get_feature('b.ns', entity_id)\nf('a.ns', 'x')\nf('b.ns', 'y')\nreturn 1",
             ["a.ns", "b.ns"]),
            ("v, ts = f('a.ns', entity_id)\nif v != None:\n    f('never.ns', '')\nreturn 1",
             ["a.ns"]),
        ]
        for body, want in cases:
            with self.subTest(body=body):
                self.assertEqual(fenra.Runtime(program(body), "f.ns").dependencies(), want)

    def test_cyclic_read(self):
        rt = fenra.Runtime(program("f('self.ns', '')\nreturn 1"), "self.ns")
        with self.assertRaises(fenra.Error) as cm:
            rt.dependencies()
        self.assertIn("cyclic Get: you tried to fetch the feature your'e in", str(cm.exception))


class HandleTest(unittest.TestCase):
    def test_counts_return_to_start(self):
        gc.collect()
        start = fenra.num_handles()
        rt = fenra.Runtime(program("f('x.ns', entity_id)\nset_feature('y.ns', entity_id, 1)\n"
                                   "return payload"), "f.ns")
        self.assertEqual(fenra.num_handles(), start + 1)
        for _ in range(3):
            resp = rt.exec(payload=2, entity_id="u1", headers={"a": ["b"]},
                           features=lambda *a: (1, T0))
            self.assertEqual(resp.value, 2)
        with self.assertRaises(fenra.Error):
            rt.exec(payload=2)  # no entity id
        self.assertEqual(rt.dependencies(), ["x.ns"])
        self.assertEqual(fenra.num_handles(), start + 1)
        del rt
        gc.collect()
        self.assertEqual(fenra.num_handles(), start)

    def test_failed_compile_registers_nothing(self):
        start = fenra.num_handles()
        with self.assertRaises(fenra.Error):
            fenra.Runtime("def nope(): pass\n", "f.ns")
        self.assertEqual(fenra.num_handles(), start)

    def test_close(self):
        start = fenra.num_handles()
        with fenra.Runtime(program("return 1"), "f.ns") as rt:
            self.assertEqual(fenra.num_handles(), start + 1)
            self.assertEqual(rt.exec(entity_id="u").value, 1)
        self.assertEqual(fenra.num_handles(), start)
        with self.assertRaises(ValueError):
            rt.exec(entity_id="u")
        rt.close()  # again: nothing happens
        self.assertEqual(fenra.num_handles(), start)

    def test_handle_object(self):
        from fenra._lib import lib
        start = fenra.num_handles()
        raw = lib.fenra_PyVal_CTor()
        h = fenra.Handle(raw)
        self.assertEqual(h.value, raw)
        self.assertEqual(fenra.num_handles(), start + 1)
        h2 = fenra.Handle(raw)  # a second owner of the same entry
        h.close()
        self.assertEqual(fenra.num_handles(), start + 1)
        h.close()  # released once only
        self.assertTrue(h.closed)
        with self.assertRaises(ValueError):
            h.value
        del h2
        gc.collect()
        self.assertEqual(fenra.num_handles(), start)
        for bad in [0, -1]:
            with self.assertRaises(ValueError):
                fenra.Handle(bad)


if __name__ == "__main__":
    unittest.main()
