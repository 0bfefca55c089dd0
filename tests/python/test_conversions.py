"""Values crossing between Python, the library and the CLI: numbers and texts
that JSON carries (exact long integers, lone surrogates), values it cannot
carry (NaN, infinities, far times), and where failures say they happened."""

import os
import subprocess
import tempfile
import unittest

import fenra

CLI = os.environ.get("FENRA_CLI", "")


def run(program, **kw):
    kw.setdefault("entity_id", "e")
    return fenra.Runtime(program, "x.ns").exec(**kw)


class ValuesJsonCanCarry(unittest.TestCase):
    def test_long_integers_keep_their_exact_value(self):
        echo = "def handler(payload, **kw):\n    v, _ = f('id.ns', 'e')\n    return [payload['id'], v]"
        big = 12345678901234567  # a float would make it 12345678901234568
        resp = run(echo, payload_json='{"id": %d}' % big, features=lambda *a: big + 2)
        self.assertEqual(resp.value, [big, big + 2])
        # 2**53 + 2 is exact as a float and reads as one, as every other number does.
        resp = run("def handler(payload, **kw):\n    return type(payload)",
                   payload_json="9007199254740994")
        self.assertEqual(resp.value, "float")

    def test_lone_surrogates_read_as_one_replacement_character(self):
        program = "def handler(payload, **kw):\n    v, _ = f('s.ns', 'e')\n    return [payload['s'], v, len(payload['s'])]"
        resp = run(program, payload={"s": "a\ud800"}, features=lambda *a: "\udc00b")
        self.assertEqual(resp.value, ["a\ufffd", "\ufffdb", 4])


class ValuesJsonCannotCarry(unittest.TestCase):
    # (handler body, the bridge's error, the fast path's error): both name the field.
    CASES = [
        ("return float('nan')", "Value: json: unsupported value: NaN",
         "value: NaN cannot be held by JSON"),
        ("return [1.0, -float('inf')]", "Value: json: unsupported value: -Inf",
         "value[1]: an infinity cannot be held by JSON"),
        ("return (1, time.time(10000))", "Timestamp: json:", "timestamp: time 10000-"),
        ("set_feature('a.ns', 'e', 1)\n    set_feature('b.ns', 'e', float('inf'))\n    return 1",
         "Instructions: [1] set b.ns: Value: json: unsupported value: +Inf",
         "instructions[1].value: an infinity cannot be held by JSON"),
        ("set_feature('a.ns', 'e', time.time(-5))\n    return 1",
         "Instructions: [0] set a.ns: Value: json:", "instructions[0].value: json:"),
    ]

    def test_raise_fenra_error_naming_the_field(self):
        for body, bridge, fast in self.CASES:
            rt = fenra.Runtime("def handler(**kw):\n    " + body, "x.ns")
            paths = [("bridge", rt._exec_bridge, bridge)]
            if fenra._native is not None:
                paths.append(("fast", rt.exec, fast))
            for path, exec_, want in paths:
                with self.subTest(body=body, path=path):
                    with self.assertRaises(fenra.Error) as cm:
                        exec_(entity_id="e")
                    self.assertIs(type(cm.exception), fenra.Error)
                    self.assertIn(want, str(cm.exception))


class ErrorsSayWhere(unittest.TestCase):
    def test_a_handler_that_cannot_be_bound_fails_with_its_backtrace(self):
        with self.assertRaises(fenra.Error) as cm:
            run("def handler(extra, **kw):\n    return 1")
        self.assertEqual(str(cm.exception),
                         "Traceback (most recent call last):\n"
                         "  <fenra>:1:1: in handler\n"
                         "Error: handler: missing argument for extra")

    def test_discovery_failures_carry_the_backtrace(self):
        rt = fenra.Runtime("def handler(payload, **kw):\n    return payload['n'] + 1", "x.ns")
        with self.assertRaises(fenra.Error) as cm:
            rt.dependencies()
        text = str(cm.exception)
        self.assertTrue(text.startswith("Traceback (most recent call last):\n"), text)
        self.assertIn("<fenra>:2:", text)


@unittest.skipUnless(CLI, "FENRA_CLI names the fenra tool")
class CommandLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def program(self, text):
        path = os.path.join(self.dir.name, "prog.star")
        with open(path, "w") as f:
            f.write(text)
        return path

    def fenra(self, *args):
        return subprocess.run([CLI, *args], capture_output=True, text=True, timeout=60)

    def test_fqn_is_required(self):
        path = self.program("def handler(**kw):\n    return 1\n")
        for cmd in ("check", "run", "deps", "bench"):
            with self.subTest(cmd=cmd):
                r = self.fenra(cmd, path)
                self.assertEqual(r.returncode, 2)
                self.assertIn("fenra %s: --fqn FQN is required" % cmd, r.stderr)
        self.assertEqual(self.fenra("check", "--fqn", "x.ns", path).returncode, 0)

    def test_errors_name_the_program_file(self):
        bad = self.program("def handler(**kw):\n    return nosuch\n")
        r = self.fenra("check", "--fqn", "x.ns", bad)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "%s:2:12: undefined: nosuch\n" % bad)
        failing = self.program("def handler(**kw):\n    return 1 // 0\n")
        for cmd in (["run", "--entity-id", "e"], ["deps"]):
            with self.subTest(cmd=cmd[0]):
                r = self.fenra(*cmd, "--fqn", "x.ns", failing)
                self.assertEqual(r.returncode, 1)
                self.assertIn("  %s:2:14: in handler\n" % failing, r.stderr)

    def test_run_reports_values_json_cannot_hold_before_any_write(self):
        # The update would fail in the engine (there is no such feature); the
        # JSON failure is reported first, so no write was tried.
        path = self.program("def handler(**kw):\n"
                            "    update_feature('missing.ns', 'e', 1)\n"
                            "    set_feature('a.ns', 'e', float('nan'))\n"
                            "    return 1\n")
        r = self.fenra("run", "--fqn", "x.ns", "--entity-id", "e", path)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertIn("Instructions: [1] set a.ns: Value: json: unsupported value: NaN",
                      r.stderr)
        self.assertNotIn("feature not found", r.stderr)


if __name__ == "__main__":
    unittest.main()
