"""fenra.MemoryStore: seeding, reads, and instructions applied as the
library's in-memory engine applies them, through Runtime.exec(store=)."""

import json
import os
import tempfile
import unittest
from datetime import datetime, timezone

import fenra

T0 = "2024-05-01T10:00:00Z"
T1 = "2024-05-01T11:30:00Z"
ZERO = datetime(1, 1, 1, tzinfo=timezone.utc)


def runtime(body, fqn="out.ns"):
    return fenra.Runtime("def handler(**req):\n" + body + "\n    return 1\n", fqn)


class StoreSemantics(unittest.TestCase):
    # (name, seed value of x.ns for u1 or None for none, the program's call,
    #  the value x.ns then holds for u1, or the error text)
    CASES = [
        ("set on missing", None, 'set_feature("x.ns", "u1", 5)', 5, None),
        ("set on present", 2, 'set_feature("x.ns", "u1", "a")', "a", None),
        ("set a list", None, 'set_feature("x.ns", "u1", [1, None])', [1, None], None),
        ("update on present", 2, 'update_feature("x.ns", "u1", 7)', 7, None),
        ("update on missing", None, 'update_feature("x.ns", "u1", 7)', None,
         "failed to execute state instruction update: feature not found "
         "(instruction 1 of 1, feature x.ns)"),
        ("append on missing", None, 'append_feature("x.ns", "u1", 1)', [1], None),
        ("append a list on missing", None, 'append_feature("x.ns", "u1", [1, 2])', [1, 2], None),
        ("append on a scalar", "a", 'append_feature("x.ns", "u1", "b")', ["a", "b"], None),
        ("append on a list", [1], 'append_feature("x.ns", "u1", 2)', [1, 2], None),
        ("append a list on a list", [1], 'append_feature("x.ns", "u1", [2, 3])', [1, 2, 3], None),
        ("append None", [1], 'append_feature("x.ns", "u1", None)', [1, None], None),
        ("incr on missing", None, 'incr_feature("x.ns", "u1", 3)', 3, None),
        ("incr on present", 4, 'incr_feature("x.ns", "u1", 3)', 7, None),
        ("incr by a float", 4, 'incr_feature("x.ns", "u1", 0.5)', 4.5, None),
        ("incr on null", None, 'set_feature("x.ns", "u1", None)\n    incr_feature("x.ns", "u1", 2)',
         2, None),
        ("incr by a string", 4, 'incr_feature("x.ns", "u1", "1")', 4,
         "failed to execute state instruction incr: cannot increment x.ns by a string "
         "(instruction 1 of 1, feature x.ns)"),
        ("incr on a string", "a", 'incr_feature("x.ns", "u1", 1)', "a",
         "failed to execute state instruction incr: cannot increment x.ns: not a number "
         "(instruction 1 of 1, feature x.ns)"),
        ("incr on a list", [1], 'incr_feature("x.ns", "u1", 1)', [1],
         "failed to execute state instruction incr: cannot increment x.ns: not a number "
         "(instruction 1 of 1, feature x.ns)"),
    ]

    def test_instructions_on_missing_and_present_values(self):
        for name, seed, call, want, error in self.CASES:
            with self.subTest(name):
                store = fenra.MemoryStore()
                if seed is not None:
                    store.set("x.ns", "u1", seed, T0)
                rt = runtime("    " + call)
                if error is None:
                    rt.exec(entity_id="u1", timestamp=T1, store=store)
                    self.assertEqual(store.get("x.ns", "u1"), want)
                    # Every write stamps the instruction's time (the request's here).
                    self.assertEqual(store.entry("x.ns", "u1")[1],
                                     datetime(2024, 5, 1, 11, 30, tzinfo=timezone.utc))
                else:
                    with self.assertRaises(fenra.Error) as cm:
                        rt.exec(entity_id="u1", timestamp=T1, store=store)
                    self.assertEqual(str(cm.exception), error)
                    self.assertEqual(store.get("x.ns", "u1"), want)

    def test_int_plus_int_stays_exact(self):
        # A program's ints are ints, and int + int stays exact beyond a
        # float's 53 bits; a float on either side makes a float sum.
        store = fenra.MemoryStore()
        rt = runtime('    set_feature("x.ns", "u1", 9007199254740993)\n'
                     '    incr_feature("x.ns", "u1", 1)\n'
                     '    set_feature("y.ns", "u1", 9007199254740993)\n'
                     '    incr_feature("y.ns", "u1", 1.0)')
        rt.exec(entity_id="u1", timestamp=T1, store=store)
        self.assertEqual(store.get("x.ns", "u1"), 9007199254740994)
        self.assertEqual(store.get("y.ns", "u1"), 9007199254740992)

    def test_every_entity_value(self):
        # Entity id "" answers every entity without a value of its own; a
        # write goes to the entity's own key and starts from that value.
        store = fenra.MemoryStore({"x.ns": {"": 10}})
        rt = runtime('    incr_feature("x.ns", req["entity_id"], 1)')
        rt.exec(entity_id="u1", timestamp=T1, store=store)
        self.assertEqual(store.get("x.ns", "u1"), 11)
        self.assertEqual(store.get("x.ns", "u2"), 10)
        self.assertEqual(store.get("x.ns", ""), 10)


class FailingInstructions(unittest.TestCase):
    def test_first_failure_stops_the_rest(self):
        store = fenra.MemoryStore({"c.ns": {"u1": 1}})
        rt = runtime('    set_feature("a.ns", "u1", 1)\n'
                     '    update_feature("b.ns", "u1", 2)\n'
                     '    incr_feature("c.ns", "u1", 5)')
        with self.assertRaises(fenra.Error) as cm:
            rt.exec(entity_id="u1", timestamp=T1, store=store)
        self.assertEqual(str(cm.exception),
                         "failed to execute state instruction update: feature not found "
                         "(instruction 2 of 3, feature b.ns)")
        # No rollback: the first stays applied; the third never ran.
        self.assertEqual(store.get("a.ns", "u1"), 1)
        self.assertNotIn(("b.ns", "u1"), store)
        self.assertEqual(store.get("c.ns", "u1"), 1)

    def test_failed_program_writes_nothing(self):
        store = fenra.MemoryStore()
        rt = runtime('    set_feature("a.ns", "u1", 1)\n    fail("boom")')
        with self.assertRaises(fenra.Error) as cm:
            rt.exec(entity_id="u1", timestamp=T1, store=store, log=lambda *a: None)
        self.assertIn("boom", str(cm.exception))
        self.assertEqual(len(store), 0)

    def test_unwritable_response_writes_nothing(self):
        # The response is written before the store sees an instruction.
        store = fenra.MemoryStore()
        rt = fenra.Runtime('def handler(**req):\n    set_feature("a.ns", "u1", 1)\n'
                           '    return float("nan")\n', "out.ns")
        with self.assertRaises(fenra.Error):
            rt.exec(entity_id="u1", timestamp=T1, store=store)
        self.assertEqual(len(store), 0)


class ExecWithStore(unittest.TestCase):
    PROGRAM = """
def handler(**req):
    n, ts = get_feature("count.ns", req["entity_id"])
    incr_feature("count.ns", req["entity_id"], 1)
    append_feature("seen.ns", req["entity_id"], req["payload"]["page"])
    return n, ts or req["timestamp"]
"""

    def test_reads_and_state_carry_across_executions(self):
        store = fenra.MemoryStore({"count.ns": {"u1": {"value": 5, "timestamp": T0}}})
        rt = fenra.Runtime(self.PROGRAM, "clicks.ns")
        r = rt.exec({"page": "a"}, entity_id="u1", timestamp=T1, store=store)
        self.assertEqual(r.value, 5)
        self.assertEqual(r.timestamp, datetime(2024, 5, 1, 10, tzinfo=timezone.utc))
        self.assertEqual([(i.operation_name, i.fqn, i.value) for i in r.instructions],
                         [("incr", "count.ns", 1), ("append", "seen.ns", "a")])
        r = rt.exec({"page": "b"}, entity_id="u1", timestamp=T1, store=store)
        self.assertEqual(r.value, 6)
        r = rt.exec({"page": "c"}, entity_id="u2", timestamp=T1, store=store)
        self.assertIsNone(r.value)  # no value for u2 yet
        self.assertEqual(store.get("seen.ns", "u1"), ["a", "b"])
        self.assertEqual(store.to_dict()["count.ns"],
                         {"u1": {"value": 7, "timestamp": T1},
                          "u2": {"value": 1, "timestamp": T1}})

    def test_store_and_features_exclude_each_other(self):
        rt = fenra.Runtime(self.PROGRAM, "clicks.ns")
        with self.assertRaises(TypeError):
            rt.exec({"page": "a"}, entity_id="u1", store=fenra.MemoryStore(), features={})

    def test_payload_json_and_headers(self):
        rt = fenra.Runtime('def handler(**req):\n'
                           '    return req["payload"]["a"][0] + len(req["headers"]["X"])\n', "h.ns")
        r = rt.exec(payload_json='{"a": [1, true]}', headers={"X": ["1", "2"]}, entity_id="u1",
                    store=fenra.MemoryStore())
        self.assertEqual(r.value, 3)
        with self.assertRaises(fenra.Error) as cm:
            rt.exec(payload_json="{", entity_id="u1", store=fenra.MemoryStore())
        self.assertTrue(str(cm.exception).startswith("failed to unmarshal payload: "))


class Threads(unittest.TestCase):
    def test_concurrent_executions_share_one_store(self):
        # Executions run without the interpreter lock; each instruction is
        # applied under the store's own lock, so no increment is lost.
        import threading

        store = fenra.MemoryStore()
        rt = runtime('    incr_feature("n.ns", "u1", 1)\n    append_feature("l.ns", "u1", 1)')

        def work():
            for _ in range(200):
                rt.exec(entity_id="u1", timestamp=T1, store=store)
                store.to_dict()

        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(store.get("n.ns", "u1"), 800)
        self.assertEqual(len(store.get("l.ns", "u1")), 800)


class Seeding(unittest.TestCase):
    def test_seed_forms_and_round_trip(self):
        seed = {"a.ns": {"u1": 1, "u2": {"value": {"value": 2}, "timestamp": T0}},
                "b.ns": {"": [1, "x"]}, "c.ns": 4}
        store = fenra.MemoryStore(seed)
        self.assertEqual(store.get("a.ns", "u1"), 1)
        self.assertEqual(store.entry("a.ns", "u1"), (1, ZERO))  # no timestamp: the zero time
        # A dict with a "value" key is given wrapped, and stays a dict.
        self.assertEqual(store.get("a.ns", "u2"), {"value": 2})
        self.assertEqual(store.get("b.ns", "anyone"), [1, "x"])
        self.assertEqual(store.get("c.ns", "anyone"), 4)  # {fqn: value}: every entity
        self.assertEqual(store.get("d.ns", "u1", "none"), "none")
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "store.json")
            store.save(path)
            again = fenra.MemoryStore(path)
        self.assertEqual(again.to_dict(), store.to_dict())
        self.assertEqual(sorted(again),
                         [("a.ns", "u1"), ("a.ns", "u2"), ("b.ns", ""), ("c.ns", "")])
        records = fenra.MemoryStore([{"fqn": "a.ns", "entity_id": "u1", "value": 3,
                                      "timestamp": T1}])
        self.assertEqual(records.entry("a.ns", "u1"),
                         (3, datetime(2024, 5, 1, 11, 30, tzinfo=timezone.utc)))

    def test_bad_seeds_name_the_place(self):
        cases = [
            ({"a.ns": float("inf")}, ValueError, "seed['a.ns']: value cannot"),
            ({"a.ns": {"u1": float("nan")}}, ValueError, "seed['a.ns']['u1']: value cannot"),
            ({"a.ns": {"u1": {"value": 1, "timestamp": "yesterday"}}}, ValueError,
             "seed['a.ns']['u1']: timestamp: parsing time \"yesterday\""),
            ({"a.ns": {3: 1}}, TypeError, "seed['a.ns'][3]: entity_id must be a str"),
            ([{"fqn": "a.ns", "value": 1, "ttl": 3}], ValueError, "seed[0]: unknown key ttl"),
            (42, TypeError, "seed must be a dict"),
        ]
        for seed, exc, text in cases:
            with self.subTest(seed=seed):
                with self.assertRaises(exc) as cm:
                    fenra.MemoryStore(seed)
                self.assertIn(text, str(cm.exception))
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "bad.json")
            with open(path, "w") as f:
                f.write("{nope")
            with self.assertRaises(ValueError) as cm:
                fenra.MemoryStore(path)
            self.assertIn("bad.json: not JSON", str(cm.exception))

    def test_clear(self):
        store = fenra.MemoryStore({"a.ns": {"u1": 1}})
        store.clear()
        self.assertEqual((len(store), store.get("a.ns", "u1")), (0, None))
        self.assertEqual(json.loads(json.dumps(store.to_dict())), {})


if __name__ == "__main__":
    unittest.main()
