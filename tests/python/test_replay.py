"""Runtime.replay: requests from a JSON Lines file or an iterable, run in
order against one store, one record per request, malformed lines reported
and skipped, and a summary."""

import io
import json
import os
import tempfile
import unittest

import fenra

PROGRAM = """
def handler(**req):
    p = req["payload"]
    if p.get("fail"):
        fail("asked to fail")
    if p.get("update"):
        update_feature("missing.ns", req["entity_id"], 1)
    n, _ = get_feature("count.ns", req["entity_id"])
    incr_feature("count.ns", req["entity_id"], p.get("by", 1))
    return (n or 0) + p.get("by", 1), req["timestamp"]
"""

T = "2024-05-01T10:00:00Z"

LINES = [
    json.dumps({"payload": {"by": 2}, "entity_id": "u1", "timestamp": T}),   # 1 good
    json.dumps({"payload": {"fail": True}, "entity_id": "u1", "timestamp": T}),  # 2 script error
    "{not json",                                                             # 3 malformed
    "",                                                                      # 4 blank
    json.dumps({"payload": {}, "entity_id": "u1", "timestamp": T,
                "headers": {"X-A": ["1", "2"]}}),                            # 5 good
    json.dumps([1, 2]),                                                      # 6 malformed
    json.dumps({"payload": {}, "entityid": "u1"}),                           # 7 malformed
    json.dumps({"payload": {"update": True}, "entity_id": "u1", "timestamp": T}),  # 8 instruction
    json.dumps({"payload": {}, "entity_id": 7}),                             # 9 malformed
    json.dumps({"payload": {}, "entity_id": "u1", "timestamp": "noon"}),     # 10 bad time
    json.dumps({"payload": {}, "entity_id": "u2", "timestamp": T}),          # 11 good
]


def write(lines):
    d = tempfile.mkdtemp()
    path = os.path.join(d, "requests.jsonl")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


class ReplayFile(unittest.TestCase):
    def setUp(self):
        self.rt = fenra.Runtime(PROGRAM, "clicks.ns")
        self.quiet = lambda *a: None

    def test_good_failing_and_malformed_lines(self):
        store = fenra.MemoryStore({"count.ns": {"u1": 10}})
        replay = self.rt.replay(write(LINES), store=store, log=self.quiet)
        records = {r["line"]: r for r in replay}
        self.assertEqual(sorted(records), [1, 2, 3, 5, 6, 7, 8, 9, 10, 11])
        self.assertEqual(records[1], {
            # The handler returned no entity id of its own.
            "line": 1, "value": 12, "timestamp": T, "entity_id": "",
            "instructions": [{"op": "incr", "fqn": "count.ns", "entity_id": "u1", "value": 2,
                              "timestamp": T}]})
        self.assertIn("asked to fail", records[2]["error"])
        self.assertTrue(records[3]["error"].startswith("malformed request: not JSON: "))
        # State carried over: line 2 failed and applied nothing.
        self.assertEqual(records[5]["value"], 13)
        self.assertEqual(records[6]["error"],
                         "malformed request: a request must be an object, not an array")
        self.assertEqual(records[7]["error"], "malformed request: unknown key 'entityid' "
                         "(want payload, entity_id, timestamp, headers)")
        self.assertEqual(records[8]["error"],
                         "failed to execute state instruction update: feature not found "
                         "(instruction 1 of 2, feature missing.ns)")
        self.assertEqual(records[9]["error"],
                         "malformed request: entity_id must be a str, not a number")
        self.assertTrue(records[10]["error"].startswith('parsing time "noon"'))
        self.assertEqual(records[11]["value"], 1)
        self.assertEqual(store.get("count.ns", "u1"), 13)
        self.assertEqual(store.get("count.ns", "u2"), 1)

        s = replay.summary
        self.assertEqual((s.requests, s.ok, s.failed, s.malformed), (10, 3, 7, 4))
        self.assertEqual(s.failures["malformed request: entity_id must be a str, not a number"], 1)
        self.assertEqual(len(s.times), 6)  # malformed lines never ran
        self.assertLessEqual(s.p50, s.p99)
        text = str(s)
        self.assertTrue(text.startswith("requests: 10 (3 ok, 7 failed) in "), text)
        self.assertIn("p50", text)
        # A backtrace is summarised by its last line, the error itself.
        self.assertIn("asked to fail", text)
        self.assertNotIn("Traceback", text)

    def test_run_writes_json_lines(self):
        path = write(LINES)
        out = os.path.join(os.path.dirname(path), "out.jsonl")
        summary = self.rt.replay(path, log=self.quiet).run(out=out, progress=False)
        with open(out) as f:
            written = [json.loads(line) for line in f]
        again = list(self.rt.replay(path, log=self.quiet))
        self.assertEqual(written, again)
        self.assertEqual(summary.requests, 10)

    def test_bytes_that_are_not_utf8(self):
        path = write([json.dumps({"payload": {}, "entity_id": "u1", "timestamp": T})])
        with open(path, "ab") as f:
            f.write(b'{"entity_id": "\xff"}\n')
        records = list(self.rt.replay(path, log=self.quiet))
        self.assertEqual(records[1], {"line": 2, "error": "malformed request: not UTF-8 (byte 16)"})
        self.assertEqual(records[0]["value"], 1)

    def test_a_missing_file_raises(self):
        with self.assertRaises(FileNotFoundError):
            list(self.rt.replay("/nonexistent/requests.jsonl"))


class ReplayIterable(unittest.TestCase):
    def test_dicts_and_lines(self):
        rt = fenra.Runtime(PROGRAM, "clicks.ns")
        reqs = [{"payload": {"by": 3}, "entity_id": "u1", "timestamp": T},
                {"payload": {"by": 1}, "entity_id": "u1", "timestamp": T},
                "not a dict, not JSON"]
        replay = rt.replay(reqs)
        records = list(replay)
        self.assertEqual([r.get("value") for r in records], [3, 4, None])
        self.assertEqual(records[2]["line"], 3)
        self.assertEqual(replay.store.get("count.ns", "u1"), 4)
        # An open file is an iterable of lines.
        replay = rt.replay(io.StringIO("\n".join(LINES[:1] * 2)))
        self.assertEqual([r["value"] for r in replay], [2, 4])
        with self.assertRaises(RuntimeError):
            list(replay)  # a replay runs once

    def test_distinct_failure_messages_are_bounded(self):
        rt = fenra.Runtime(PROGRAM, "clicks.ns")
        replay = rt.replay([{"k%d" % i: 1} for i in range(5)])
        replay.summary.MAX_MESSAGES = 2
        list(replay)
        s = replay.summary
        self.assertEqual((s.requests, s.failed, len(s.failures)), (5, 5, 3))
        self.assertEqual(s.failures[s.OTHER], 3)

    def test_a_runaway_program_fails_its_line_only(self):
        rt = fenra.Runtime("def handler(**req):\n"
                           "    if req['payload']:\n"
                           "        for i in range(1 << 40):\n"
                           "            pass\n"
                           "    return 1\n", "loop.ns")
        records = list(rt.replay([{"payload": True, "entity_id": "u"},
                                  {"payload": False, "entity_id": "u"}],
                                 limits=fenra.Limits(timeout=0.05), log=lambda *a: None))
        self.assertIn("error", records[0])
        self.assertEqual(records[1]["value"], 1)


class FeaturesMapping(unittest.TestCase):
    def test_bridge_path_reads_a_dict(self):
        rt = fenra.Runtime('def handler(**req):\n'
                           '    return [f("a.ns", "u1")[0], f("a.ns", "u2")[0], f("b.ns", "u1")[0]]\n',
                           "m.ns")
        features = {"a.ns": 1, ("a.ns", "u2"): 2}
        fast = rt.exec(entity_id="u1", features=features)
        bridge = rt.exec(payload_json="null", entity_id="u1", features=features)
        self.assertEqual(fast.value, [1, 2, None])
        self.assertEqual(bridge.value, fast.value)


if __name__ == "__main__":
    unittest.main()
