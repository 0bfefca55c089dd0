"""The fast path (fenra._native): one native call per request, batches,
limits, logging and the library's exported symbols."""

import gc
import logging
import math
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import weakref
from datetime import datetime, timedelta, timezone

import fenra

T0 = datetime(2021, 3, 4, 5, 6, 7, 500000, tzinfo=timezone.utc)
PLUS2 = timezone(timedelta(hours=2))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


def program(body):
    lines = "\n".join("    " + line for line in body.splitlines())
    return "def handler(payload, headers, entity_id, timestamp, **kwargs):\n" + lines + "\n"


def runtime(body, **kw):
    return fenra.Runtime(program(body), "f.ns", **kw)


def outcome(fn):
    """What a call gives, comparable across paths: its result or its error text."""
    try:
        r = fn()
    except RuntimeError as e:  # fenra.Error, or the bridge's own for unwritable values
        return ("error", str(e))
    return ("ok", r.value, r.timestamp, r.timestamp.utcoffset(), r.entity_id,
            [(i.operation, i.fqn, i.entity_id, i.timestamp, i.timestamp.utcoffset(), i.value)
             for i in r.instructions])


def forks(test):
    """Marks a test that forks a child which starts threads."""
    test = unittest.skipIf("tsan" in os.environ.get("LD_PRELOAD", ""),
                           "ThreadSanitizer starts no threads in a child of a threaded process")(test)
    return unittest.skipUnless(hasattr(os, "fork"), "needs fork")(test)


def thread_count():
    return len(os.listdir("/proc/self/task"))


def timezone_shifted(when):
    """The same instant in a zone two hours east of UTC."""
    return when.astimezone(timezone(timedelta(hours=2)))


def settled(result):
    """A batch's result as outcome() shows a call's: its fields, or its error text."""
    def give():
        if isinstance(result, BaseException):
            raise result
        return result
    return outcome(give)


class NativeLoadedTest(unittest.TestCase):
    def test_fast_path_is_built(self):
        self.assertIsNotNone(fenra._native, "the extension module was not found")


class BothPathsTest(unittest.TestCase):
    """One table run through the fast path and through the request bridge."""

    CASES = [
        # (handler body, exec keywords)
        ("return payload", dict(payload={"a": 1, "b": [True, None, 2.5], "c": {"z": 1, "a": "x"}})),
        ("return payload", dict(payload=[1, (2, 3), "é\u2028<&>", -0.0, 1e21, 1e20, 0.1])),
        ("return payload", dict(payload={1: "int key", 2.5: "f", True: "t", None: "n"})),
        # Keys that are one text once converted (the last value wins), and
        # more keys than a record dict is filled with at once.
        ("return [payload, len(payload)]", dict(payload={"a\ud800": 1, "b": 2, "a\udc00": 3})),
        ("return payload", dict(payload={"k%d" % i: i for i in range(20)})),
        ("return payload", dict(payload=2**60 + 1)),
        # Around the ints and texts read in place, and the subclasses that are not.
        ("return [[x, type(x)] for x in payload]",
         dict(payload=[0, -1, 1, 2**30 - 1, 2**30, -(2**30) + 1, -(2**30), True, False,
                       IntSub(3), FloatSub(1.5), StrSub("s"), "", "\x7f", "\x80", "é"])),
        # Equal keys that are distinct objects find the program's own literal.
        ("return [d['ab'] for d in payload] + [{'ab': 0} == d for d in payload]",
         dict(payload=[{"ab": 1}, {"".join(["a", "b"]): 2}, {"".join(["a", "b"]): 0}])),
        # Keys the program reads, changes and compares, short and long.
        ("payload.pop('a')\npayload['c'] = payload['b' * 70] + 1\n"
         "return [payload, sorted(payload), 'a' in payload, [k == 'c' for k in payload]]",
         dict(payload={"a": 1, "b" * 70: 2, "": {"a": None}})),
        # Ints a float cannot hold exactly stay exact when they fit 64 bits.
        ("return [type(payload['id']), payload['id']]", dict(payload={"id": 12345678901234567})),
        ("return [str(x) for x in payload]",
         dict(payload=[2**53, 2**53 + 1, 2**63 + 1, 2**64 - 1, -(2**63), -(2**63) - 1, 2**70])),
        # Lone surrogates read as U+FFFD; a high and a low one in a row as one character.
        ("return [payload, len(payload)]", dict(payload="a\ud800b\udc00\ud83d\ude00")),
        ("return payload", dict(payload=None)),
        ("return [type(payload['n']), payload['n'] + 1]", dict(payload={"n": 3})),
        ("return [1, 2.0, 2.5, -0.0, 1e300, 10000000000000000000000, 'x']", {}),
        ("return {'b': 1, 'a': [], 'c': {}}", {}),
        ("return (time.parse_time('2021-01-02T03:04:05.123456789+02:00'), "
         "time.parse_time('2020-01-01T00:00:00Z'), 'e1')", dict(entity_id="")),
        ("return time.now()", dict(timestamp=datetime(2021, 3, 4, 5, 6, 7, 1, tzinfo=PLUS2))),
        ("return str(time.now())", dict(timestamp="2021-03-04T05:06:07.25-07:00")),
        ("return str(time.now())",
         dict(timestamp=datetime(2021, 3, 4, 5, 6, 7, tzinfo=timezone(timedelta(seconds=30))))),
        ("return headers", dict(headers={"A": "1", "B": ["x", "y"], "C": []})),
        ("return headers", dict(headers={})),
        ("return [entity_id, 'x']", dict(entity_id="u\u00e9")),
        ("set_feature('s.ns', entity_id, payload)\n"
         "append_feature('a.ns', 'e2', [1, 2], time.parse_time('2022-02-02T02:02:02+05:30'))\n"
         "incr_feature('i.ns', entity_id, 2)\n"
         "update_feature('u.ns', entity_id, {'k': None})\n"
         "return 1", dict(payload={"x": [1.5]})),
        # Instruction values of every packed kind, and times of their own.
        ("set_feature('s.ns', entity_id, 'a\\xffb\u00e9')\n"
         "set_feature('t.ns', entity_id, True)\n"
         "set_feature('n.ns', entity_id, None)\n"
         "set_feature('i.ns', entity_id, 4611686018427387905)\n"
         "set_feature('d.ns', 'e2', 2.0, time.parse_time('2021-01-02T03:04:05+01:00'))\n"
         "set_feature('l.ns', entity_id, [1, 2], time.parse_time('2021-01-02T03:04:05Z'))\n"
         "return 1", {}),
        ("return (1, 'not a time')", {}),
        ("return (1, None, 'other')", dict(entity_id="u1")),
        ("fail('boom')", {}),
        ("return 1 // 0", {}),
        ("return payload", dict(payload={"x": float("nan")})),
        ("set_feature('a.ns', entity_id, 1)\n"
         "set_feature('s.ns', entity_id, float('nan'))\nreturn 1", {}),
        ("return float('nan')", {}),
        ("return time.parse_time('0000-01-01T00:00:00Z')", {}),
        ("return bytes('ab')", {}),
        ("return 'a\\x00b'", {}),
    ]
    READS = ("v1 = get_feature('x.ns', entity_id)\n"
             "v2 = f('y.ns', 'other')\n"
             "return [v1, v2, [type(v) for v in v1 + v2]]")
    ANSWERS = [
        None,
        41,
        {"k": [1, 2]},
        (7, T0),
        (7, datetime(2020, 5, 6, 7, 8, 9, 10, tzinfo=PLUS2), True),
        (None, T0, True),
        (3, None, False),
        float("inf"),
        (1, 2, 3, 4),
        (1, "2021-01-01"),
        (1, T0, "yes"),
        (1, datetime(2021, 1, 1)),
        {1, 2},
    ]

    def check(self, body, **kw):
        kw.setdefault("entity_id", "u1")
        kw.setdefault("timestamp", T0)
        rt = runtime(body)
        request = {k: v for k, v in kw.items() if k != "features"}

        def batch():
            r = rt.exec_many([request], features=kw.get("features"))[0]
            if isinstance(r, BaseException):
                raise r
            return r

        logging.disable(logging.CRITICAL)
        try:
            fast = outcome(lambda: rt.exec(**kw))
            bridge = outcome(lambda: rt._exec_bridge(**kw))
            # A batch's payloads take another road to the program; it ends the same.
            self.assertEqual(outcome(batch), fast)
        finally:
            logging.disable(logging.NOTSET)
        if bridge[0] == "error" and fast[0] == "error":
            # The fast path names the field where the bridge shows JSON's text.
            return fast, bridge
        self.assertEqual(fast, bridge)
        for a, b in zip(fast[1:2], bridge[1:2]):
            self.assertEqual(type(a), type(b))
            self.assertEqual(repr(a), repr(b))
        return fast, bridge

    def test_requests_and_results(self):
        for body, kw in self.CASES:
            with self.subTest(body=body, kw=kw):
                fast, bridge = self.check(body, **kw)
                self.assertEqual(fast[0], bridge[0], (fast, bridge))
                # Failures of the program read the same; a value JSON cannot
                # hold is named by its field on the fast path.
                if fast[0] == "error" and "cannot be held by JSON" not in fast[1]:
                    self.assertEqual(fast, bridge)

    def test_feature_answers(self):
        for answer in self.ANSWERS:
            with self.subTest(answer=answer):
                fast, bridge = self.check(self.READS, features=lambda *a, ans=answer: ans)
                self.assertEqual(fast[0], bridge[0], (fast, bridge))

    def test_read_arguments(self):
        calls = {"fast": [], "bridge": []}
        rt = runtime(self.READS)
        when = datetime(2021, 3, 4, 5, 6, 7, 999, tzinfo=PLUS2)
        for name, fn in (("fast", rt.exec), ("bridge", rt._exec_bridge)):
            fn(entity_id="u1", timestamp=when,
               features=lambda *a, c=calls[name]: c.append(a))
        self.assertEqual(calls["fast"], calls["bridge"])
        self.assertEqual(calls["fast"][0][2].utcoffset(), timedelta(hours=2))


class FailureTest(unittest.TestCase):
    def test_bad_values_name_the_field(self):
        cases = [
            # (handler body, payload, text the Error must contain)
            ("return 1", {"a": [1, {2, 3}]}, "payload['a'][1]: a value of type set"),
            ("return 1", {"a": {"b": math.inf}}, "payload['a']['b']: an infinity"),
            ("return 1", {"a": 10**400}, "payload['a']: integer too large"),
            ("return 1", {(1, 2): 3}, "a key of type tuple"),
            ("return [1.5, float('nan')]", None, "value[1]: NaN"),
            ("set_feature('s.ns', entity_id, [1.5, float('inf')])\nreturn 1", None,
             "instructions[0].value[1]: an infinity"),
            ("set_feature('s.ns', entity_id, 1)\n"
             "set_feature('s.ns', entity_id, 1, time.parse_time('0000-01-01T00:00:00Z'))\n"
             "return 1", None, "instruction timestamp"),
        ]
        for body, payload, want in cases:
            rt = runtime(body)
            with self.subTest(want=want), self.assertRaises(fenra.Error) as cm:
                rt.exec(payload, entity_id="u1", timestamp=T0)
            self.assertIn(want, str(cm.exception))
            # A batch gives the same failure in the request's slot.
            [got] = rt.exec_many([{"payload": payload, "entity_id": "u1", "timestamp": T0}])
            self.assertIsInstance(got, fenra.Error)
            self.assertEqual(str(got), str(cm.exception))

    def test_bad_payload_is_not_a_failed_execution(self):
        # The payload is converted on the execution's own thread; bad input
        # still raises before the program runs and logs nothing.
        rt = runtime("print('ran')\nreturn 1")
        with self.assertNoLogs("fenra", level="DEBUG"):
            for payload in ({"a": {1, 2}}, [1, float("nan")], {"k": 10**400}):
                with self.subTest(payload=payload), self.assertRaises(fenra.Error):
                    rt.exec(payload, entity_id="u1")
        # The runtime and the interpreter lock are fine afterwards.
        with self.assertLogs("fenra.program", level="INFO"):
            self.assertEqual(rt.exec({"a": 1}, entity_id="u1").value, 1)

    def test_str_subclass_keys_run_no_python_code(self):
        # Converting a payload runs no Python code (which could change the
        # dict being read): a str subclass's own hash is not called.
        hashed = []

        class Key(str):
            def __hash__(self):
                hashed.append(self)
                return str.__hash__(self)

        payload = {Key("k"): {Key("j"): 1}, "i": 2}
        hashed.clear()
        rt = runtime("return [sorted(payload), payload['k']['j']]")
        self.assertEqual(rt.exec(payload, entity_id="u1").value, [["i", "k"], 1])
        self.assertEqual(rt.exec_many([{"payload": payload, "entity_id": "u1"}])[0].value,
                         [["i", "k"], 1])
        self.assertEqual(hashed, [])

    def test_cycle(self):
        a = []
        a.append(a)
        with self.assertRaisesRegex(fenra.Error, "nested too deeply"):
            runtime("return 1").exec(a, entity_id="u1")

    def test_callable_that_raises(self):
        def boom(*a):
            raise LookupError("no such feature")

        with self.assertRaises(fenra.Error) as cm:
            runtime("return get_feature('x.ns', entity_id)").exec(entity_id="u1", features=boom)
        self.assertIn("LookupError: no such feature", str(cm.exception))
        self.assertIsInstance(cm.exception.__cause__, LookupError)

    def test_callable_interrupt_wins(self):
        def stop(*a):
            raise KeyboardInterrupt

        rt = runtime("return get_feature('x.ns', entity_id)")
        with self.assertRaises(KeyboardInterrupt):
            rt.exec(entity_id="u1", features=stop)
        with self.assertRaises(KeyboardInterrupt):
            rt.exec_many([{"entity_id": "u1"}] * 4, features=stop)

    def test_callable_that_runs_another_program(self):
        # A read answered by another execution, on the same thread; the
        # outer one still ends on its own step limit afterwards.
        inner = runtime("return payload * 10")
        outer = runtime("v, _ = get_feature('x.ns', entity_id)\n"
                        "for i in range(100000000):\n"
                        "    pass\n"
                        "return v")
        reads = lambda *a: inner.exec(4, entity_id="u1").value
        with self.assertRaisesRegex(fenra.Error, "step"):
            outer.exec(entity_id="u1", features=reads, limits=fenra.Limits(steps=1000))
        self.assertEqual(runtime("v, _ = get_feature('x.ns', entity_id)\nreturn v")
                         .exec(entity_id="u1", features=reads).value, 40)


class ExecManyTest(unittest.TestCase):
    def test_order_failures_and_limits_in_slots(self):
        rt = runtime("if payload['n'] == 3:\n"
                     "    fail('three')\n"
                     "if payload['n'] == 5:\n"
                     "    for i in range(100000000):\n"
                     "        pass\n"
                     "return payload['n'] * 2",
                     limits=fenra.Limits(steps=10000))
        reqs = [{"payload": {"n": i}, "entity_id": "u%d" % i} for i in range(40)]
        reqs[7] = {"payload": {"n": {1, 2}}, "entity_id": "u7"}
        reqs[9] = {"payload": {"n": 9}, "entity_id": 9}
        for threads in (1, 2, 4):
            with self.subTest(threads=threads):
                logging.disable(logging.CRITICAL)
                try:
                    out = rt.exec_many(reqs, threads=threads)
                finally:
                    logging.disable(logging.NOTSET)
                self.assertEqual(len(out), 40)
                for i, r in enumerate(out):
                    if i == 3:
                        self.assertIsInstance(r, fenra.Error)
                        self.assertIn("three", str(r))
                    elif i == 5:
                        self.assertIsInstance(r, fenra.Error)
                        self.assertIn("step", str(r))
                    elif i == 7:
                        self.assertIsInstance(r, fenra.Error)
                        self.assertIn("payload['n']", str(r))
                    elif i == 9:
                        self.assertIsInstance(r, TypeError)
                    else:
                        self.assertEqual(r.value, i * 2)

    def test_callable_that_raises_fails_its_slot(self):
        rt = runtime("return get_feature('x.ns', entity_id)[0]")

        def lookup(fqn, eid, when):
            if eid == "bad":
                raise LookupError("no feature for " + eid)
            return len(eid)

        reqs = [{"entity_id": "bad" if i % 5 == 2 else "u" * (i + 1)} for i in range(12)]
        logging.disable(logging.CRITICAL)
        try:
            out = rt.exec_many(reqs, features=lookup, threads=2)
        finally:
            logging.disable(logging.NOTSET)
        for i, r in enumerate(out):
            if i % 5 == 2:
                self.assertIsInstance(r, fenra.Error)
                self.assertIn("LookupError: no feature for bad", str(r))
                self.assertIsInstance(r.__cause__, LookupError)
            else:
                self.assertEqual(r.value, i + 1)

    def test_same_as_exec(self):
        rt = runtime("a = get_feature('x.ns', entity_id)\n"
                     "set_feature('s.ns', entity_id, a)\n"
                     "return [payload, a, headers]")
        reqs = [{"payload": {"i": i, "s": "x" * i}, "entity_id": "u%d" % (i % 3),
                 "timestamp": T0 + timedelta(seconds=i), "headers": {"h": str(i)}}
                for i in range(30)]
        table = {"x.ns": 1, ("x.ns", "u1"): (2, T0, True), ("x.ns", "u2"): (None, T0)}

        def lookup(fqn, eid, when):
            return table.get((fqn, eid), table.get(fqn))

        want = [outcome(lambda r=r: rt.exec(**r, features=lookup)) for r in reqs]
        for features in (table, lookup):
            got = rt.exec_many(reqs, features=features, threads=2)
            self.assertEqual([outcome(lambda r=r: r) for r in got], want)

    def test_payload_keys_the_program_does_not_read(self):
        # A program that only subscripts its payload with constant keys gets a
        # dict of those in a batch; the other values are still checked as they
        # would be converted, so a batch gives what exec gives, failures alike.
        class Text(str):
            pass

        reader = runtime("return [payload['a'], payload['1']]")
        whole = runtime("return [payload['a'], payload['1'], len(payload)]")
        cases = [
            {"a": 1, "1": "x", "b": [1, {"c": 2}], "d": "text", "e": None},
            {"a": 1, 1: "an int key reads as '1'", "zz": True},
            {"a": "é", "1": "ü", "other": "ñ" * 10, "n": 2 ** 70, Text("s"): Text("t")},
            {"a": 1, "1": 2, 3.5: "a float key reads as '3.5'"},
            {"a": 1, "1": 2, "bad": float("nan")},
            {"a": 1, "1": 2, "deep": {"x": [{1, 2}]}},
            {"a": 1, "1": 2, (1, 2): "a tuple key"},
            {"1": 3},
        ]
        for rt in (reader, whole):
            want = [outcome(lambda p=p: rt.exec(p, entity_id="u1", timestamp=T0)) for p in cases]
            got = rt.exec_many([{"payload": p, "entity_id": "u1", "timestamp": T0}
                                for p in cases], threads=1)
            self.assertEqual([settled(r) for r in got], want)
        self.assertEqual([w[0] for w in want], ["ok"] * 4 + ["error"] * 4)

    def test_shared_and_alternating_request_times(self):
        # Requests sharing one datetime object, alternating between two, in a
        # zone of fixed offset or a named one: each runs at its own time.
        from zoneinfo import ZoneInfo
        rt = runtime("return str(timestamp)")
        a, b = T0, T0 + timedelta(hours=1)
        c = datetime(2026, 7, 1, 12, tzinfo=ZoneInfo("Europe/Berlin"))
        times = [a] * 40 + [a, b] * 20 + [c, a, c, b] * 10 + [timezone_shifted(a)] * 3
        reqs = [{"payload": i, "entity_id": "u1", "timestamp": t} for i, t in enumerate(times)]
        want = [outcome(lambda r=r: rt.exec(**r)) for r in reqs]
        for threads in (1, 2):
            got = rt.exec_many(reqs, threads=threads)
            self.assertEqual([settled(r) for r in got], want)

    def test_long_batch_gives_what_exec_gives(self):
        # More requests than a batch keeps alive at once, so that its job
        # slots and their buffers serve request after request: payloads and
        # instruction lists that outgrow a slot's first storage, then small
        # ones again, failures and printed lines in between.
        rt = runtime("n = int(payload['n'])\n"
                     "if n % 97 == 13:\n"
                     "    fail('bad %d' % n)\n"
                     "for i in range(n % 7):\n"
                     "    set_feature('s.ns', entity_id, 'v' * (n % 50) + str(i))\n"
                     "if n % 11 == 0:\n"
                     "    print('p', n)\n"
                     "if n % 2:\n"
                     "    return 't%d' % n\n"
                     "return [n, payload['blob'][:3], len(payload['blob']), entity_id]")
        reqs = [{"payload": {"n": i, "blob": "x" * (i * 37 % 3000)}, "entity_id": "u%d" % (i % 5),
                 "timestamp": T0 + timedelta(seconds=i % 3)} for i in range(1200)]
        logs = []
        want = [outcome(lambda r=r: rt.exec(**r, log=lambda *a: None)) for r in reqs]
        self.assertEqual(sum(w[0] == "error" for w in want), len(range(13, 1200, 97)))
        for threads in (1, 2, 4):
            with self.subTest(threads=threads):
                del logs[:]
                got = rt.exec_many(reqs, threads=threads, log=lambda *a: logs.append(a))
                self.assertEqual([settled(r) for r in got], want)
                printed = [a[2] for a in logs if a[0] == "fenra.program"]
                self.assertEqual(printed, ["p %d" % i for i in range(0, 1200, 11)
                                           if i % 97 != 13])

    def test_batches_share_kept_threads(self):
        # Threads are kept for later batches rather than started per call, and
        # a small batch runs on the calling thread alone.
        rt = runtime("return payload['n']")
        reqs = [{"payload": {"n": i}, "entity_id": "u1"} for i in range(200)]
        rt.exec_many(reqs, threads=4)
        before = thread_count()
        for _ in range(50):
            self.assertEqual([r.value for r in rt.exec_many(reqs, threads=4)], list(range(200)))
            self.assertEqual(rt.exec_many(reqs[:3], threads=4)[2].value, 2)
        self.assertLessEqual(thread_count(), before)

    @forks
    def test_batch_in_a_forked_child(self):
        # A child has none of its parent's kept threads; its batches still run,
        # on threads of its own.
        rt = runtime("return payload['n'] * 2")
        reqs = [{"payload": {"n": i}, "entity_id": "u1"} for i in range(300)]
        rt.exec_many(reqs, threads=2)
        pid = os.fork()
        if pid == 0:
            ok = False
            try:
                rt.exec(payload={"n": 1}, entity_id="u1")  # starts the child's watcher of Ctrl-C
                before = thread_count()
                ok = [getattr(r, "value", r) for r in rt.exec_many(reqs, threads=2)] == [
                    i * 2 for i in range(300)]
                ok = ok and thread_count() == before + 1
            finally:
                os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)

    def test_bad_arguments(self):
        rt = runtime("return 1")
        with self.assertRaises(TypeError):
            rt.exec_many([{"payload": 1, "entity": "u1"}])
        with self.assertRaises(TypeError):
            rt.exec_many([1])
        with self.assertRaises(ValueError):
            rt.exec_many([{}], threads=0)
        with self.assertRaisesRegex(fenra.Error, "a key must be an FQN"):
            rt.exec_many([{}], features={1: 2})
        self.assertEqual(rt.exec_many([]), [])

    def test_what_ends_a_batch_far_into_it(self):
        # A malformed item, or a log callable that raises, ends the batch with
        # that exception whichever of its threads met it; the runtime goes on.
        rt = runtime("if payload == 450:\n    print('late')\nreturn payload")
        good = [{"payload": i, "entity_id": "u1"} for i in range(600)]

        def refuse(*a):
            raise LookupError("log refused")

        cases = [(good[:500] + [7] + good[500:], {}, TypeError, r"requests\[500\] must be a dict"),
                 (good, {"log": refuse}, LookupError, "log refused")]
        for reqs, kw, exc, text in cases:
            for threads in (1, 4):
                with self.subTest(exc=exc, threads=threads):
                    with self.assertRaisesRegex(exc, text):
                        rt.exec_many(reqs, threads=threads, **kw)
                    self.assertEqual([r.value for r in rt.exec_many(good, threads=threads)],
                                     list(range(600)))


class LimitsTest(unittest.TestCase):
    LOOP = "n = 0\nfor i in range(int(payload)):\n    n += i\nreturn n"

    def test_limits(self):
        cases = [
            # (runtime limits, call limits, payload, text of the error or None)
            (None, None, 100000, None),
            (fenra.Limits(steps=1000), None, 100000, "step"),
            (fenra.Limits(steps=1000), None, 10, None),
            (fenra.Limits(steps=1000), fenra.Limits(steps=10**9), 100000, None),
            (None, fenra.Limits(steps=1000), 100000, "step"),
            (None, fenra.Limits(timeout=0.001), 10**9, "deadline"),
            (None, fenra.Limits(memory=10000), None, "memory"),
        ]
        for rt_limits, call_limits, payload, want in cases:
            with self.subTest(rt=rt_limits, call=call_limits, payload=payload):
                body = self.LOOP if payload is not None else \
                    "x = []\nfor i in range(100000):\n    x.append(str(i))\nreturn len(x)"
                rt = runtime(body, limits=rt_limits)
                logging.disable(logging.CRITICAL)
                try:
                    if want is None:
                        rt.exec(payload, entity_id="u1", limits=call_limits)
                    else:
                        with self.assertRaises(fenra.Error) as cm:
                            rt.exec(payload, entity_id="u1", limits=call_limits)
                        self.assertIn(want, str(cm.exception).lower())
                        # The runtime stays usable.
                        self.assertEqual(runtime("return 2").exec(entity_id="u1").value, 2)
                finally:
                    logging.disable(logging.NOTSET)

    def test_bad_limits(self):
        for limits, exc in [(fenra.Limits(steps=-1), ValueError),
                            (fenra.Limits(steps=1.5), TypeError),
                            (fenra.Limits(timeout="1"), TypeError), ((1, 2, 3), TypeError)]:
            with self.subTest(limits=limits), self.assertRaises(exc):
                runtime("return 1", limits=limits)


class InterruptTest(unittest.TestCase):
    SPIN = "for i in range(1 << 60):\n    pass\nreturn 1"

    def interrupt_soon(self):
        t = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        t.start()
        return t

    def test_ctrl_c_ends_a_long_exec(self):
        # The timeout only keeps a broken build from hanging the suite.
        rt = runtime(self.SPIN, limits=fenra.Limits(timeout=60))
        for call in (lambda: rt.exec(entity_id="u1"),
                     lambda: rt.exec_many([{"entity_id": "u1"}] * 3, threads=2)):
            t = self.interrupt_soon()
            logging.disable(logging.CRITICAL)
            try:
                with self.assertRaises(KeyboardInterrupt):
                    call()
            finally:
                logging.disable(logging.NOTSET)
                t.join()
            # The runtime still works afterwards.
            self.assertEqual(runtime("return 1").exec(entity_id="u1").value, 1)

    @forks
    def test_ctrl_c_ends_a_long_exec_in_a_forked_child(self):
        # The parent's watcher of interrupts is a thread, which a child lacks.
        rt = runtime(self.SPIN, limits=fenra.Limits(timeout=20))
        with self.assertRaises(KeyboardInterrupt):
            t = self.interrupt_soon()
            try:
                rt.exec(entity_id="u1")
            finally:
                t.join()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                logging.disable(logging.CRITICAL)
                start = time.monotonic()
                t = self.interrupt_soon()
                try:
                    rt.exec(entity_id="u1")
                except KeyboardInterrupt:
                    code = 0 if time.monotonic() - start < 5 else 2
                t.join()
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)

    def test_ctrl_c_ends_a_long_exec_after_short_ones(self):
        # After many short executions a runtime keeps the interpreter lock for
        # the next one; Ctrl-C must still end it when it runs long.
        rt = runtime("n = 0\nfor i in range(int(payload)):\n    n += i\nreturn n",
                     limits=fenra.Limits(timeout=60))
        for _ in range(200):
            self.assertEqual(rt.exec(3, entity_id="u1").value, 3)
        t = self.interrupt_soon()
        start = time.monotonic()
        logging.disable(logging.CRITICAL)
        try:
            with self.assertRaises(KeyboardInterrupt):
                rt.exec(1 << 60, entity_id="u1")
        finally:
            logging.disable(logging.NOTSET)
            t.join()
        self.assertLess(time.monotonic() - start, 30)
        self.assertEqual(rt.exec(3, entity_id="u1").value, 3)

    def test_long_exec_after_short_ones_gives_the_same_result(self):
        # An execution that outgrows the time it may hold the interpreter lock
        # hands it back for the rest of its run: it runs once, reads once.
        rt = runtime("n = 0\nfor i in range(int(payload)):\n    n += i\n"
                     "print('sum', n)\nset_feature('s.ns', entity_id, n)\n"
                     "return [n, get_feature('x.ns', entity_id)[0]]")
        seen = []
        for _ in range(100):
            rt.exec(3, entity_id="u1", features={"x.ns": 1}, log=lambda *a: None)
        n = 3_000_000
        reads = []
        r = rt.exec(n, entity_id="u1", features=lambda *a: reads.append(a) or 7,
                    log=lambda *a: seen.append(a))
        want = n * (n - 1) // 2
        self.assertEqual(r.value, [want, 7])
        self.assertEqual([(i.fqn, i.value) for i in r.instructions], [("s.ns", want)])
        self.assertEqual(seen, [("fenra.program", logging.INFO, "sum %d" % want)])
        self.assertEqual(len(reads), 1)

    def test_other_threads_run_during_a_long_exec(self):
        rt = runtime("n = 0\nfor i in range(int(payload)):\n    n += i\nreturn n")
        ticks = []
        done = threading.Event()

        def other():
            while not done.is_set():
                ticks.append(1)
                time.sleep(0.001)

        t = threading.Thread(target=other)
        t.start()
        try:
            rt.exec(30_000_000, entity_id="u1")  # a first execution, long: the lock is released
        finally:
            done.set()
            t.join()
        self.assertGreater(len(ticks), 5)


class LoggingTest(unittest.TestCase):
    def test_print_and_failure_go_to_logging(self):
        rt = runtime("print('hello', payload)\nif payload == '2':\n    fail('bad')\nreturn 1")
        with self.assertLogs("fenra", level="INFO") as cm:
            rt.exec("1", entity_id="u1")
            with self.assertRaises(fenra.Error):
                rt.exec("2", entity_id="u1")
        self.assertEqual(cm.records[0].name, "fenra.program")
        self.assertEqual(cm.records[0].getMessage(), "hello 1")
        self.assertEqual(cm.records[0].levelno, logging.INFO)
        failure = [r for r in cm.records if r.name == "fenra"]
        self.assertEqual(len(failure), 1)
        self.assertEqual(failure[0].levelno, logging.ERROR)
        self.assertIn("execution failed", failure[0].getMessage())
        self.assertIn("bad", failure[0].getMessage())

    def test_log_callable_and_batches(self):
        seen = []
        rt = runtime("print('n', payload)\nreturn 1", log=lambda *a: seen.append(a))
        rt.exec("1", entity_id="u1")
        rt.exec_many([{"payload": str(i), "entity_id": "u1"} for i in range(5)], threads=2)
        other = []
        rt.exec("9", entity_id="u1", log=lambda *a: other.append(a))
        self.assertEqual(seen, [("fenra.program", logging.INFO, "n %d" % i) for i in [1] + list(range(5))])
        self.assertEqual(other, [("fenra.program", logging.INFO, "n 9")])

    def test_nothing_written_to_fd1(self):
        rt = runtime("print('hello')\nfail('x')")
        with tempfile.TemporaryFile() as f:
            saved = os.dup(1)
            os.dup2(f.fileno(), 1)
            try:
                logging.disable(logging.CRITICAL)
                with self.assertRaises(fenra.Error):
                    rt.exec(entity_id="u1")
                rt.exec_many([{"entity_id": "u1"}] * 3)
            finally:
                logging.disable(logging.NOTSET)
                os.dup2(saved, 1)
                os.close(saved)
            f.seek(0)
            self.assertEqual(f.read(), b"")


def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


class FlatTest(unittest.TestCase):
    def test_handles_and_memory_flat_over_100000_requests(self):
        rt = runtime("a = get_feature('x.ns', entity_id)\n"
                     "set_feature('s.ns', entity_id, [a, payload])\n"
                     "return {'p': payload, 'a': a}")
        payload = {"k%d" % i: i for i in range(10)}

        def features(fqn, eid, when):
            return {"v": [1, 2, 3]}

        def batch(n):
            for _ in range(n // 1000):
                rt.exec_many([{"payload": payload, "entity_id": "u1"}] * 500,
                             features={"x.ns": 1})
                for _ in range(500):
                    rt.exec(payload, entity_id="u1", features=features)

        batch(20000)
        handles, before = fenra.num_handles(), rss_kb()
        batch(100000)
        self.assertEqual(fenra.num_handles(), handles)
        # AddressSanitizer keeps freed memory in quarantine (256 MB by default), so
        # resident memory says nothing under it; its own build checks for leaks.
        if "asan" not in os.environ.get("LD_PRELOAD", ""):
            self.assertLess(rss_kb() - before, 16 * 1024, "memory grew over 100,000 requests")

    def test_responses_out_of_the_collector_stay_collectable(self):
        # A response holding no container is left out of the garbage collector's
        # passes; one whose value is a container is not, and setting any attribute
        # (here a cycle back to the response) puts it back, so the cycle is freed.
        class Box:
            pass

        rt = runtime("return payload")
        # (A dict result reads back as its text.)
        for payload, tracked in (("x", False), (3, False), ({"a": 1}, False), ([1], True)):
            for make in (lambda: rt.exec(payload, entity_id="u1"),
                         lambda: rt.exec_many([{"payload": payload, "entity_id": "u1"}])[0]):
                r = make()
                with self.subTest(payload=payload):
                    self.assertEqual(gc.is_tracked(r), tracked)
                    box = Box()
                    box.r = r
                    r._raw = box
                    self.assertTrue(gc.is_tracked(r))
                    gone = weakref.ref(box)
                    del r, box
                    gc.collect()
                    self.assertIsNone(gone())


class BoundaryTest(unittest.TestCase):
    def test_library_exports_only_its_c_interface(self):
        library = os.environ.get("FENRA_LIBRARY", os.path.join(ROOT, "build", "libfenra.so"))
        with open(os.path.join(ROOT, "include", "fenra.h")) as f:
            declared = set(re.findall(r"\b([A-Za-z_][A-Za-z_0-9]*)\s*\(", f.read()))
        out = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                             capture_output=True, text=True).stdout
        exported = {line.split()[-1] for line in out.splitlines()
                    if line.split()[1] in ("T", "D", "B", "W", "V", "R")}
        self.assertTrue(exported, "no exports found")
        self.assertLessEqual(exported, declared, "exported but not declared in fenra.h")


if __name__ == "__main__":
    unittest.main()
