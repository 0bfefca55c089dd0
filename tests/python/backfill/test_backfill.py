"""fenra.backfill: a feature program over the rows of a pandas DataFrame in one process."""

import json
import unittest
from datetime import datetime, timedelta, timezone

import pandas as pd

import fenra
import fixture
from fixture import FQN, PROGRAM, T0


class BackfillTest(unittest.TestCase):
    def test_rows_failures_and_as_of_reads(self):
        frame = fixture.requests()
        out = fenra.backfill(frame, PROGRAM, FQN, features=fixture.history())
        self.assertEqual(list(out.columns),
                         ["value", "timestamp", "entity_id", "instructions", "error"])
        self.assertTrue(out.index.equals(frame.index))
        bad = {
            1003: "n is 3",
            1005: "payload",
            1006: "timestamp: missing",
            1008: "timestamp: 2024-05-01T13:20:00 has no zone",
            1009: "entity_id: want a str, not float",
        }
        for row, (i, r) in enumerate(out.iterrows()):
            n = i - 1000
            with self.subTest(row=i):
                if i in bad or n % 7 == 3:
                    self.assertIn(bad.get(i, "n is %d" % n), r["error"])
                    self.assertIsNone(r["value"])
                    self.assertIsNone(r["instructions"])
                    self.assertTrue(pd.isna(r["timestamp"]))
                    continue
                self.assertIsNone(r["error"])
                entity = fixture.ENTITIES[n % 4]
                want = fixture.expected_clicks(n, entity)
                value = json.loads(r["value"])
                self.assertEqual(value["n"], n)
                self.assertEqual(value["clicks"], want)
                self.assertEqual(value["at"] is None, want is None)
                self.assertEqual(r["timestamp"], T0 + timedelta(minutes=10 * n, microseconds=250))
                [ins] = json.loads(r["instructions"])
                self.assertEqual((ins["FQN"], ins["EntityID"], ins["Value"]),
                                 ("seen.shop", entity, 1))

    def test_payload_and_field_forms(self):
        program = ("def handler(payload, headers, entity_id, timestamp, **kwargs):\n"
                   "    v = json.encode([payload, headers.get('X-K'), entity_id])\n"
                   "    return v, timestamp, entity_id or 'none'\n")
        t = T0.isoformat()
        cases = [
            # (rows, keyword arguments, the value or the error of each row)
            ([{"p": {"a": 1}, "e": "u", "t": t}], dict(payload="p", entity_id="e", timestamp="t"),
             [[{"a": 1}, None, "u"]]),
            ([{"p": '{"a": [1, 2]}', "e": 7, "t": t}],
             dict(payload="p", entity_id="e", timestamp="t"), [[{"a": [1, 2]}, None, "7"]]),
            ([{"a": 1, "b": None, "t": t}, {"a": 2, "b": "x", "t": t}],
             dict(payload=["a", "b"], entity_id=None, timestamp="t"),
             [[{"a": 1, "b": None}, None, ""], [{"a": 2, "b": "x"}, None, ""]]),
            ([{"p": None, "h": {"X-K": ["v"]}, "t": t}, {"p": 1, "h": None, "t": t}],
             dict(payload="p", entity_id=None, timestamp="t", headers="h"),
             [[None, ["v"], ""], [1, None, ""]]),
            ([{"p": 1, "e": "a\0b", "t": t}, {"p": 1, "e": "", "t": 5}],
             dict(payload="p", entity_id="e", timestamp="t"),
             ["ValueError: entity_id contains a zero character",
              "timestamp: want a time, not int"]),
        ]
        for rows, kw, want in cases:
            with self.subTest(kw=kw):
                out = fenra.backfill(iter(rows), program, FQN, **kw)
                got = [r.error if r.error is not None else json.loads(r.value)
                       for r in out.itertuples()]
                self.assertEqual(got, want)

    def test_features_forms(self):
        program = ("def handler(entity_id, **kwargs):\n"
                   "    v, t = get_feature('a.ns', entity_id)\n"
                   "    return json.encode([v, str(t)])\n")
        rows = pd.DataFrame({"payload": [None, None], "entity_id": ["u1", "u2"],
                             "timestamp": [T0, T0 + timedelta(seconds=1)]})
        old = datetime(2020, 1, 1, tzinfo=timezone.utc)
        cases = [
            (None, [[None, "None"]] * 2),
            ({"a.ns": 3}, [[3, "2024-05-01 12:00:00 +0000 UTC"],
                           [3, "2024-05-01 12:00:01 +0000 UTC"]]),
            ({("a.ns", "u2"): (4, old)}, [[None, "None"],
                                          [4, "2020-01-01 00:00:00 +0000 UTC"]]),
            (lambda fqn, e, when: e + fqn, [["u1a.ns", "2024-05-01 12:00:00 +0000 UTC"],
                                            ["u2a.ns", "2024-05-01 12:00:01 +0000 UTC"]]),
        ]
        for features, want in cases:
            with self.subTest(features=features):
                out = fenra.backfill(rows, program, FQN, features=features)
                self.assertEqual(out["error"].tolist(), [None, None])
                self.assertEqual([json.loads(v) for v in out["value"]], want)

    def test_job_errors(self):
        frame = fixture.requests(4)
        naive = frame.assign(timestamp=pd.date_range("2024-01-01", periods=4))
        cases = [
            (dict(rows=frame, program="def handler(:\n"), fenra.Error, "got ':'"),
            (dict(rows=frame, payload="body"), ValueError, "no column 'body'"),
            (dict(rows=frame, payload=["payload", "n"]), ValueError, "no column 'n'"),
            (dict(rows=naive), ValueError, "column 'timestamp' holds times without a zone"),
            (dict(rows=frame, features=pd.DataFrame({"fqn": ["a.b"]})), ValueError,
             "the features have no column 'entity_id', 'timestamp', 'value'"),
            (dict(rows=frame, features=pd.DataFrame(
                {"fqn": ["a.b", 3], "entity_id": ["u", "u"], "value": [1, 2],
                 "timestamp": [T0, "yesterday"]})), ValueError,
             "features row 1: fqn: want a str, not int; features row 1: timestamp: "
             "'yesterday' is not an RFC 3339 time"),
            (dict(rows=frame, features=42), TypeError, "features must be a mapping"),
        ]
        for kw, error, text in cases:
            with self.subTest(kw=sorted(kw)):
                kw.setdefault("program", PROGRAM)
                with self.assertRaises(error) as cm:
                    fenra.backfill(kw.pop("rows"), kw.pop("program"), FQN, **kw)
                self.assertIn(text, str(cm.exception))

    def test_value_times_pandas_cannot_hold(self):
        program = ("def handler(payload, **kwargs):\n"
                   "    return payload['v'], payload['t'], 'e'\n")
        times = ["0001-01-01T00:00:00Z", "2024-01-02T03:04:05.5Z", "9999-12-31T00:00:00Z"]
        rows = [{"payload": {"v": 1, "t": t}, "timestamp": T0} for t in times]
        out = fenra.backfill(rows, program, FQN, entity_id=None)
        self.assertEqual(out["error"].tolist(), [
            "timestamp: the value's time 0001-01-01T00:00:00+00:00 is outside the times "
            "pandas holds (1677 to 2262)", None,
            "timestamp: the value's time 9999-12-31T00:00:00+00:00 is outside the times "
            "pandas holds (1677 to 2262)"])
        self.assertEqual(out["value"].tolist(), [None, 1, None])
        self.assertEqual(out["timestamp"][1], pd.Timestamp("2024-01-02T03:04:05.5Z"))

    def test_empty(self):
        out = fenra.backfill(fixture.requests(0), PROGRAM, FQN, features=fixture.history())
        self.assertEqual(len(out), 0)
        self.assertEqual(str(out["timestamp"].dtype), "datetime64[ns, UTC]")


if __name__ == "__main__":
    unittest.main()
