"""fenra.testing: check_cases against golden files, and the pytest plugin
run by Debian's pytest on a small project: a pass and a readable diff."""

import json
import os
import subprocess
import tempfile
import unittest

import fenra
from fenra.testing import CaseMismatch, check_cases

PROGRAM = """
def handler(**req):
    n, _ = get_feature("count.ns", req["entity_id"])
    incr_feature("count.ns", req["entity_id"], 1)
    return (n or 0) + 1
"""

T = "2024-05-01T10:00:00Z"


def case(eid, expect, **request):
    request.setdefault("timestamp", T)
    return {"request": dict(request, entity_id=eid), "expect": expect}


class CheckCases(unittest.TestCase):
    def test_cases_pass_in_order_against_one_store(self):
        cases = [case("u1", {"value": 6}),
                 case("u1", {"value": 7, "instructions": [
                     {"op": "incr", "fqn": "count.ns", "entity_id": "u1", "value": 1,
                      "timestamp": T}]}),
                 case("", {"error": "this program must return an entity_id along with the value"})]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "cases.json")
            with open(path, "w") as f:
                json.dump({"store": {"count.ns": {"u1": 5}}, "cases": cases}, f)
            records = check_cases(PROGRAM, "clicks.ns", path)
        self.assertEqual([r.get("value") for r in records], [6, 7, None])

    def test_mismatch_lists_every_differing_case_with_a_diff(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "clicks.jsonl")
            with open(path, "w") as f:
                for c in [case("u1", {"value": 1}), case("u1", {"value": 5}),
                          case("u1", {"value": 3, "entity_id": "u9"})]:
                    f.write(json.dumps(c) + "\n")
            with self.assertRaises(CaseMismatch) as cm:
                check_cases(PROGRAM, "clicks.ns", path)
        text = str(cm.exception)
        self.assertTrue(text.startswith("2 of 3 cases differ for clicks.ns"), text)
        self.assertIn("clicks.jsonl:2: request", text)
        self.assertIn('-  "value": 5\n+  "value": 2', text)
        self.assertIn('-  "entity_id": "u9",\n+  "entity_id": "",', text)
        self.assertNotIn("clicks.jsonl:1", text)

    def test_update_rewrites_only_differing_expectations(self):
        with tempfile.TemporaryDirectory() as d:
            lines = [json.dumps(case("u1", {"value": 1})), "",
                     json.dumps(case("u1", {"value": 5, "entity_id": ""})),
                     json.dumps(case("", {"value": 3}))]
            jsonl = os.path.join(d, "clicks.jsonl")
            with open(jsonl, "w") as f:
                f.write("\n".join(lines) + "\n")
            check_cases(PROGRAM, "clicks.ns", jsonl, update=True)
            with open(jsonl) as f:
                got = f.read().splitlines()
            self.assertEqual(got[:2], lines[:2])  # the passing case, the blank line
            self.assertEqual(json.loads(got[2])["expect"], {"value": 2, "entity_id": ""})
            self.assertEqual(json.loads(got[3])["expect"], {
                "error": "this program must return an entity_id along with the value"})
            check_cases(PROGRAM, "clicks.ns", jsonl)  # passes now
            # A JSON file keeps its form and its store.
            doc = {"store": {"count.ns": {"u1": 5}}, "cases": [case("u1", {"value": 0})]}
            path = os.path.join(d, "cases.json")
            with open(path, "w") as f:
                json.dump(doc, f)
            check_cases(PROGRAM, "clicks.ns", path, update=True)
            with open(path) as f:
                self.assertEqual(json.load(f)["cases"][0]["expect"], {"value": 6})
            check_cases(PROGRAM, "clicks.ns", path)

    def test_bad_cases_are_reported(self):
        rt = fenra.Runtime(PROGRAM, "clicks.ns")
        for cases, text in [([{"request": {}}], 'case 1: a case is {"request"'),
                            ([{"request": {}, "expect": {"valeu": 1}}],
                             "case 1: expect has unknown key 'valeu'"),
                            ([{"request": {"entity": "u1"}, "expect": {}}],
                             "case 1: bad request: unknown key 'entity'")]:
            with self.subTest(text):
                with self.assertRaises(ValueError) as cm:
                    check_cases(rt, "clicks.ns", cases)
                self.assertIn(text, str(cm.exception))


CONFTEST = 'pytest_plugins = ["fenra.testing"]\n'

TESTS = '''
import json
from fenra.testing import check_cases

PROGRAM = """{program}"""

def test_store_fixture_is_fresh(fenra_store):
    assert len(fenra_store) == 0
    fenra_store.set("count.ns", "u1", 1)

def test_store_fixture_again(fenra_store):
    assert fenra_store.get("count.ns", "u1") is None

def test_golden_pass(fenra_store):
    fenra_store.set("count.ns", "u1", 41)
    check_cases(PROGRAM, "clicks.ns", "pass.jsonl", store=fenra_store)

def test_golden_fail():
    check_cases(PROGRAM, "clicks.ns", "fail.jsonl")
'''


class PytestPlugin(unittest.TestCase):
    def write_project(self, d):
        """A pytest project: the conftest, the tests and both golden files expecting 42."""
        with open(os.path.join(d, "conftest.py"), "w") as f:
            f.write(CONFTEST)
        with open(os.path.join(d, "test_clicks.py"), "w") as f:
            f.write(TESTS.format(program=PROGRAM))
        for name in ("pass.jsonl", "fail.jsonl"):
            with open(os.path.join(d, name), "w") as f:
                f.write(json.dumps(case("u1", {"value": 42})) + "\n")

    def run_pytest(self, d, *args):
        env = dict(os.environ)
        env.pop("FENRA_UPDATE_CASES", None)
        env["PYTHONPATH"] = os.pathsep.join(
            p for p in [os.path.dirname(os.path.dirname(fenra.__file__)),
                        env.get("PYTHONPATH")] if p)
        r = subprocess.run(["/usr/bin/python3", "-m", "pytest", "-p", "no:cacheprovider",
                            "-q", *args, d], cwd=d, env=env, capture_output=True, text=True,
                           timeout=120)
        return r.returncode, r.stdout + r.stderr

    def test_plugin_with_debian_pytest(self):
        with tempfile.TemporaryDirectory() as d:
            self.write_project(d)
            code, out = self.run_pytest(d)
        self.assertEqual(code, 1, out)
        self.assertIn("1 failed, 3 passed", out)
        self.assertIn("1 of 1 cases differ for clicks.ns", out)
        self.assertIn('-  "value": 42\n', out)
        self.assertIn('+  "value": 1\n', out)
        # The diff is the report: no frames of fenra.testing in between.
        self.assertNotIn("fenra/testing.py", out)

    def test_update_option(self):
        with tempfile.TemporaryDirectory() as d:
            self.write_project(d)
            code, out = self.run_pytest(d, "--fenra-update-cases")
            self.assertEqual(code, 0, out)
            with open(os.path.join(d, "fail.jsonl")) as f:
                self.assertEqual(json.loads(f.read())["expect"], {"value": 1})
            code, out = self.run_pytest(d)
            self.assertEqual(code, 0, out)
            self.assertIn("4 passed", out)

if __name__ == "__main__":
    unittest.main()
