"""The fenra command-line tool run as a real process: help, pretty output, limits, bench's
percentiles, replay over a file of requests, and the REPL through a pipe."""

import fcntl
import json
import os
import pty
import select
import signal
import subprocess
import tempfile
import termios
import time
import unittest

CLI = os.environ.get("FENRA_CLI", "")

COMMANDS = ["run", "replay", "repl", "deps", "check", "bench", "script", "crds", "connector"]

# Counts the requests per entity, remembers the items seen, and fails on demand.
COUNTER = """\
def handler(payload, entity_id, **kw):
    n, _ = get_feature("count.shop", entity_id)
    incr_feature("count.shop", entity_id, 1)
    append_feature("seen.shop", entity_id, payload["item"])
    if payload.get("boom"):
        return 1 // 0
    return (n or 0) + 1, "2024-05-01T00:00:00Z", entity_id
"""

RUNAWAY_LOOP = """\
def handler(**kw):
    n = 0
    for i in range(1 << 62):
        n += i
    return n
"""

RUNAWAY_MEMORY = """\
def handler(**kw):
    x = []
    for i in range(1 << 62):
        x.append("abc" * 100)
    return len(x)
"""


def proc_status(pid, field):
    """A field of /proc/PID/status, such as State or SigCgt."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return line.split()[1]
    return ""


def cpu_seconds(pid):
    """The CPU time the process has used so far, user and system."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_for(pid, predicate, what):
    """Polls the process's status until predicate holds (at most a minute)."""
    deadline = time.monotonic() + 60
    while not predicate(pid):
        if time.monotonic() > deadline:
            raise AssertionError("process %d never %s" % (pid, what))
        time.sleep(0.01)


SIGINT_BIT = 1 << (signal.SIGINT - 1)


@unittest.skipUnless(CLI, "FENRA_CLI names the fenra tool")
class CliTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def file(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def fenra(self, *args, stdin=None):
        return subprocess.run([CLI, *args], capture_output=True, text=True, input=stdin,
                              timeout=120)


class Help(CliTest):
    def test_every_command_describes_itself_on_stdout(self):
        for cmd in COMMANDS:
            for flag in ("--help", "-h"):
                with self.subTest(cmd=cmd, flag=flag):
                    r = self.fenra(cmd, flag)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertTrue(r.stdout.startswith("usage: fenra %s" % cmd), r.stdout)
                    self.assertEqual(r.stderr, "")
        r = self.fenra("--help")
        self.assertEqual(r.returncode, 0)
        for cmd in COMMANDS:
            self.assertIn("fenra %s" % cmd, r.stdout)

    def test_usage_errors_go_to_stderr_with_status_2(self):
        prog = self.file("p.star", "def handler(**kw):\n    return 1\n")
        cases = [
            (["run", "--fqn", "a.b", prog, "--nosuch"], "unknown flag --nosuch"),
            (["replay", prog], "--fqn FQN is required"),
            (["repl", "extra"], "unexpected argument extra"),
            (["bench", "--fqn", "a.b", prog, "-n", "0"], "-n wants a positive count"),
            (["run", "--fqn", "a.b", prog, "--timeout", "2x"], 'unknown unit "x"'),
            (["run", "--fqn", "a.b", prog, "--timeout", "-1s"], "must not be negative"),
            (["replay", "--fqn", "a.b", prog, "--max-memory", "12q"], 'unknown unit "q"'),
            (["bench", "--fqn", "a.b", prog, "--max-steps", "many"], "--max-steps wants a count"),
            (["run", "--fqn", "a.b", prog, "--header", "novalue"], "--header wants NAME=VALUE"),
            (["nosuch"], "unknown command nosuch"),
            ([], "usage:"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.fenra(*args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertIn(message, r.stderr)


class RunOutput(CliTest):
    def test_pretty_is_the_same_response_indented_with_operation_names(self):
        prog = self.file("p.star", """\
def handler(**kw):
    set_feature("a.ns", "e", 1)
    append_feature("b.ns", "e", [1, 2])
    incr_feature("c.ns", "e", 2)
    update_feature("a.ns", "e", {"k": "v"})
    return {"x": [], "y": {}}, "2024-05-01T00:00:00Z", "e"
""")
        args = ["run", "--fqn", "x.ns", prog, "--timestamp", "2024-05-01T12:00:00Z"]
        plain = self.fenra(*args)
        pretty = self.fenra(*args, "--pretty")
        self.assertEqual(plain.returncode, 0, plain.stderr)
        self.assertEqual(pretty.returncode, 0, pretty.stderr)
        self.assertEqual(len(plain.stdout.splitlines()), 1)
        self.assertIn('\n  "Instructions": [\n    {\n      "Operation": "set",', pretty.stdout)
        want = json.loads(plain.stdout)
        names = {1: "set", 2: "append", 3: "incr", 4: "update"}
        for ins in want["Instructions"]:
            ins["Operation"] = names[ins["Operation"]]
        self.assertEqual(json.loads(pretty.stdout), want)
        self.assertEqual([i["Operation"] for i in want["Instructions"]],
                         ["set", "append", "incr", "update"])

    def test_features_seed_every_entity_or_one_entity_at_a_time(self):
        prog = self.file("p.star", """\
def handler(entity_id, **kw):
    v, ts = get_feature("clicks.shop", entity_id)
    return [v, ts.unix], "2024-05-01T00:00:00Z", entity_id
""")
        everyone = self.file("all.json", '{"clicks.shop": 5}')
        records = self.file("rec.json", json.dumps([
            {"fqn": "clicks.shop", "value": 1},
            {"fqn": "clicks.shop", "entity_id": "u2", "value": 7,
             "timestamp": "2024-01-01T00:00:00Z"},
        ]))
        cases = [
            (everyone, "u1", [5, -62135596800]),
            (records, "u1", [1, -62135596800]),
            (records, "u2", [7, 1704067200]),
        ]
        for features, entity, want in cases:
            with self.subTest(features=os.path.basename(features), entity=entity):
                r = self.fenra("run", "--fqn", "x.shop", prog, "--entity-id", entity,
                               "--features", features)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(json.loads(r.stdout)["Value"], want)

    def test_bad_features_files_are_refused_naming_the_record(self):
        prog = self.file("p.star",
                         "def handler(**kw):\n    return 1, '2024-05-01T00:00:00Z', 'e'\n")
        cases = [
            ('[{"fqn": "a.b", "value": 1}, {"value": 2}]', "record 1: fqn is required"),
            ('[{"fqn": "a.b", "timestamp": "soon"}]', "record 0: timestamp"),
            ('[{"fqn": "a.b", "entity": "u1"}]', 'record 0: unknown field "entity"'),
            ('[3]', "record 0: want an object"),
            ('"text"', "want a JSON object"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                path = self.file("f.json", text)
                r = self.fenra("run", "--fqn", "x.shop", prog, "--features", path)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)


class Limits(CliTest):
    def test_a_runaway_program_is_stopped_by_the_limit_that_is_set(self):
        cases = [
            (RUNAWAY_LOOP, ["--timeout", "200ms"], "execution exceeded its deadline",
             "(stopped by --timeout 200ms)"),
            (RUNAWAY_LOOP, ["--max-steps", "1000"], "execution exceeded its budget of 1000 steps",
             "(stopped by --max-steps)"),
            (RUNAWAY_MEMORY, ["--max-memory", "1MiB"],
             "execution exceeded its memory budget of 1048576 bytes", "(stopped by --max-memory)"),
        ]
        for body, flags, message, note in cases:
            prog = self.file("p.star", body)
            with self.subTest(flags=flags, cmd="run"):
                r = self.fenra("run", "--fqn", "x.ns", prog, "--entity-id", "e", *flags)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertIn(message, r.stderr)
                self.assertIn(note, r.stderr)
            with self.subTest(flags=flags, cmd="replay"):
                r = self.fenra("replay", "--fqn", "x.ns", prog, *flags,
                               stdin='{"entity_id": "e"}\n{"entity_id": "f"}\n')
                self.assertEqual(r.returncode, 1)
                lines = [json.loads(l) for l in r.stdout.splitlines()]
                self.assertEqual([l["line"] for l in lines], [1, 2])
                for l in lines:
                    self.assertIn(message, l["error"])
                self.assertIn("requests: 2 (0 ok, 2 failed)", r.stderr)
            with self.subTest(flags=flags, cmd="repl"):
                # The session goes on after the stopped input.
                r = self.fenra("repl", *flags, stdin=body + "\nhandler()\n1 + 1\n")
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "2\n")

    def test_limits_leave_a_well_behaved_program_alone(self):
        prog = self.file("p.star", """\
def handler(**kw):
    return sum_([1, 2]), "2024-05-01T00:00:00Z", "e"
def sum_(xs):
    t = 0
    for x in xs:
        t += x
    return t
""")
        r = self.fenra("run", "--fqn", "x.ns", prog, "--timeout", "5s", "--max-steps", "100",
                       "--max-memory", "64MiB")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["Value"], 3)


class Bench(CliTest):
    def test_reports_mean_and_percentiles_of_the_request_it_was_given(self):
        # The program fails unless the header, time and payload arrive.
        prog = self.file("p.star", """\
def handler(payload, headers, timestamp, **kw):
    if headers.get("X-Shop") != ["a"] or timestamp.year != 2024 or (payload or {}).get("n") != 3:
        fail("request not as given: %r %r %r" % (headers, timestamp, payload))
    return payload["n"] * 2, "2024-05-01T00:00:00Z", "e"
""")
        given = ["--header", "X-Shop=a", "--timestamp", "2024-05-01T00:00:00Z",
                 "--payload", '{"n": 3}']
        r = self.fenra("bench", "--fqn", "x.ns", prog, "-n", "200", *given)
        self.assertEqual(r.returncode, 0, r.stderr)
        figures = dict(line.split(": ", 1) for line in r.stdout.splitlines())
        self.assertEqual(figures["requests"], "200")
        p50, p99 = int(figures["p50 ns/request"]), int(figures["p99 ns/request"])
        self.assertGreater(p50, 0)
        self.assertLessEqual(p50, p99)
        self.assertGreater(int(figures["ns/request"]), 0)
        self.assertGreater(int(figures["response bytes"]), 0)
        for missing in range(0, len(given), 2):
            flags = given[:missing] + given[missing + 2:]
            with self.subTest(without=given[missing]):
                r = self.fenra("bench", "--fqn", "x.ns", prog, "-n", "5", *flags)
                self.assertEqual(r.returncode, 1)
                self.assertIn("request not as given", r.stderr)


class Replay(CliTest):
    REQUESTS = "\n".join([
        '{"payload": {"item": "a"}, "entity_id": "u1", "timestamp": "2024-05-01T12:00:00Z"}',
        '{"payload": {"item": "b", "boom": true}, "entity_id": "u1"}',
        'not json',
        '',
        '{"payload": {"item": "c"}, "entity_id": "u1", "timestamp": "2024-05-01T12:02:00Z",'
        ' "headers": {"X-A": "1", "X-B": ["2", "3"]}}',
        '{"payload": {"item": "d"}, "entity": "u2"}',
        '[1, 2]',
        '{"payload": {"item": "e"}, "entity_id": "u2", "timestamp": "yesterday"}',
        '{"payload": {"item": "f"}, "entity_id": "u2", "timestamp": "2024-05-01T12:03:00Z"}',
    ]) + "\n"

    def test_good_failing_and_malformed_lines(self):
        prog = self.file("counter.star", COUNTER)
        features = self.file("f.json", json.dumps(
            [{"fqn": "count.shop", "entity_id": "u2", "value": 10}]))
        requests = self.file("requests.jsonl", self.REQUESTS)
        r = self.fenra("replay", "--fqn", "x.shop", prog, "--requests", requests,
                       "--features", features)
        self.assertEqual(r.returncode, 1)
        out = [json.loads(l) for l in r.stdout.splitlines()]
        self.assertEqual([o["line"] for o in out], [1, 2, 3, 5, 6, 7, 8, 9])
        # State carries over: u1's count is 1, then 2 (the failed request wrote nothing);
        # u2 starts from its seed.
        self.assertEqual(out[0], {
            "line": 1, "value": 1, "timestamp": "2024-05-01T00:00:00Z", "entity_id": "u1",
            "instructions": [
                {"op": "incr", "fqn": "count.shop", "entity_id": "u1", "value": 1,
                 "timestamp": "2024-05-01T12:00:00Z"},
                {"op": "append", "fqn": "seen.shop", "entity_id": "u1", "value": "a",
                 "timestamp": "2024-05-01T12:00:00Z"}]})
        self.assertEqual(out[3]["value"], 2)
        self.assertEqual(out[7]["value"], 11)
        errors = {o["line"]: o["error"] for o in out if "error" in o}
        self.assertEqual(sorted(errors), [2, 3, 6, 7, 8])
        self.assertIn("counter.star:6:18: in handler", errors[2])
        self.assertTrue(errors[2].endswith("integer division by zero"), errors[2])
        self.assertTrue(errors[3].startswith("malformed request: invalid character"), errors[3])
        self.assertIn('unknown field "entity"', errors[6])
        self.assertIn("want a JSON object", errors[7])
        self.assertIn("timestamp", errors[8])
        for o in out:
            self.assertEqual(set(o), {"line", "error"} if "error" in o else
                             {"line", "value", "timestamp", "entity_id", "instructions"})

        summary = r.stderr.splitlines()
        self.assertTrue(summary[0].startswith("requests: 8 (3 ok, 5 failed) in "), summary)
        self.assertEqual(summary[1], "failures:")
        failures = {line.split(None, 1)[1]: int(line.split()[0]) for line in summary[2:7]}
        self.assertEqual(failures["Error: integer division by zero"], 1)
        self.assertEqual(sum(failures.values()), 5)
        self.assertRegex(summary[7], r"^time per request: p50 [\d.]+(ns|µs|ms|s), "
                                     r"p99 [\d.]+(ns|µs|ms|s), mean [\d.]+(ns|µs|ms|s)$")
        self.assertEqual(len(summary), 8)
        self.assertNotIn("\r", r.stderr)  # no progress line without a terminal

    def test_all_good_exits_0_and_writes_to_out(self):
        prog = self.file("counter.star", COUNTER)
        out = os.path.join(self.dir.name, "out.jsonl")
        stdin = "".join('{"payload": {"item": "%d"}, "entity_id": "u1"}\n' % i for i in range(5))
        r = self.fenra("replay", "--fqn", "x.shop", prog, "--requests", "-", "--out", out,
                       stdin=stdin)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "")
        with open(out) as f:
            self.assertEqual([json.loads(l)["value"] for l in f], [1, 2, 3, 4, 5])
        self.assertIn("requests: 5 (5 ok, 0 failed)", r.stderr)
        self.assertNotIn("failures:", r.stderr)

    def test_a_response_json_cannot_hold_fails_its_line_and_writes_nothing(self):
        prog = self.file("p.star", """\
def handler(payload, **kw):
    n, _ = get_feature("n.ns", "e")
    set_feature("n.ns", "e", (n or 0) + 1)
    return float(payload), "2024-05-01T00:00:00Z", "e"
""")
        stdin = '{"payload": 1}\n{"payload": "nan"}\n{"payload": 2}\n'
        r = self.fenra("replay", "--fqn", "x.ns", prog, "--pretty", stdin=stdin)
        self.assertEqual(r.returncode, 1)
        # --pretty writes each object indented; they follow one another.
        decoder, text, out = json.JSONDecoder(), r.stdout, []
        while text.strip():
            obj, end = decoder.raw_decode(text.lstrip())
            out.append(obj)
            text = text.lstrip()[end:]
        self.assertIn("NaN", out[1]["error"])
        self.assertEqual([o["instructions"][0]["value"] for o in (out[0], out[2])], [1, 2])

    def test_a_terminal_gets_a_progress_line_before_the_summary(self):
        prog = self.file("counter.star", COUNTER)
        requests = self.file("requests.jsonl", self.REQUESTS)
        master, slave = pty.openpty()
        try:
            p = subprocess.run([CLI, "replay", "--fqn", "x.shop", prog, "--requests", requests],
                               stdout=subprocess.DEVNULL, stderr=slave, timeout=120)
            os.close(slave)
            slave = -1
            err = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal is closed once everything is read
                    break
                if not chunk:
                    break
                err += chunk
        finally:
            os.close(master)
            if slave >= 0:
                os.close(slave)
        self.assertEqual(p.returncode, 1)
        text = err.decode()
        # The bar counts the file's 9 lines; the last update shows every request and error.
        self.assertRegex(text, r"\[#+\] 100% 8 requests  \d+/s  5 errors")
        self.assertIn("\r\x1b[K", text)
        self.assertIn("requests: 8 (3 ok, 5 failed)", text.rsplit("\x1b[K", 1)[1])

    def test_a_line_without_end_is_refused_without_holding_it(self):
        prog = self.file("counter.star", COUNTER)
        stdin = ('{"payload": {"item": "a"}, "entity_id": "u1"}\r\n' +
                 '{"payload": "' + "x" * (64 << 20) + '"}\n' +
                 '{"payload": {"item": "b"}, "entity_id": "u1"}')  # no line end at the end
        r = self.fenra("replay", "--fqn", "x.shop", prog, stdin=stdin)
        self.assertEqual(r.returncode, 1)
        out = [json.loads(l) for l in r.stdout.splitlines()]
        self.assertEqual(out[1], {"line": 2, "error": "malformed request: line longer than 64 MiB"})
        self.assertEqual([out[0]["value"], out[2]["value"]], [1, 2])

    def test_ctrl_c_ends_the_replay_with_the_summary_so_far(self):
        prog = self.file("counter.star", COUNTER)
        p = subprocess.Popen([CLI, "replay", "--fqn", "x.shop", prog], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            p.stdin.write('{"payload": {"item": "a"}, "entity_id": "u1"}\n' * 2)
            p.stdin.flush()
            # Once it catches SIGINT and sleeps, it waits for more input.
            wait_for(p.pid, lambda pid: int(proc_status(pid, "SigCgt"), 16) & SIGINT_BIT and
                     proc_status(pid, "State") == "S", "waited for input")
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        self.assertEqual(p.returncode, 130)
        self.assertEqual([json.loads(l)["value"] for l in out.splitlines()], [1, 2])
        self.assertIn("interrupted after line 2\nrequests: 2 (2 ok, 0 failed)", err)

    def test_program_output_is_marked_with_its_line(self):
        prog = self.file("p.star", "def handler(entity_id, **kw):\n"
                                   "    print('hello', entity_id)\n"
                                   "    return 1, '2024-05-01T00:00:00Z', entity_id\n")
        r = self.fenra("replay", "--fqn", "x.ns", prog,
                       stdin='{"entity_id": "a"}\n\n{"entity_id": "b"}\n')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.splitlines()[:2], ["line 1: hello a", "line 3: hello b"])


class Repl(CliTest):
    SESSION = """\
x = 20
x + 1
def double(n):
    # a comment, then a blank line ends the block
    return n * 2

double(x)
1 // 0
nosuch
[i for i in range(3)
 if i != 1]
for i in range(2):
    print("i", i)

v, ts = get_feature("clicks.shop", "u1")
v
set_feature("clicks.shop", "u1", v + 1)
get_feature("clicks.shop", "u1")[0]
update_feature("missing.shop", "u1", 3)
_
time.now()
get_feature("me.shop", "u1")
\"\"\"two
lines\"\"\"
"""

    def test_a_session_through_a_pipe(self):
        features = self.file("f.json", '{"clicks.shop": 41}')
        r = self.fenra("repl", "--fqn", "me.shop", "--features", features,
                       "--timestamp", "2024-05-01T12:00:00Z", stdin=self.SESSION)
        self.assertEqual(r.returncode, 1)  # some inputs failed
        self.assertEqual(r.stdout.splitlines(), [
            "21",
            "40",
            "[0, 2]",
            "i 0",
            "i 1",
            "41.0",
            'instruction {"op":"set","fqn":"clicks.shop","entity_id":"u1","value":42,'
            '"timestamp":"2024-05-01T12:00:00Z"}',
            "42.0",
            'instruction {"op":"update","fqn":"missing.shop","entity_id":"u1","value":3,'
            '"timestamp":"2024-05-01T12:00:00Z"}',
            "42.0",
            "2024-05-01 12:00:00 +0000 UTC",
            '"two\\nlines"',
        ])
        err = r.stderr
        # Positions are those of the input as typed.
        self.assertIn("<input 5>:1:3: in <toplevel>\nError: integer division by zero", err)
        self.assertIn("<input 6>:1:1: undefined: nosuch", err)
        self.assertIn("failed to execute state instruction update: feature not found", err)
        self.assertIn("cyclic Get", err)

    def test_a_clean_session_prints_no_prompts_and_exits_0(self):
        r = self.fenra("repl", stdin="a = [1]\na.append(2)\na\nstruct(k = 1).k\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "[1, 2]\n1\n")
        self.assertEqual(r.stderr, "")

    def test_ctrl_c_in_a_terminal_stops_the_input_and_the_session_goes_on(self):
        master, slave = pty.openpty()

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        p = subprocess.Popen([CLI, "repl", "--timeout", "0"], stdin=slave, stdout=slave,
                             stderr=slave, preexec_fn=controlling_terminal)
        os.close(slave)
        out = b""

        mark = 0  # where the answer to the last input starts in out

        def send(data):
            nonlocal mark
            mark = len(out)
            os.write(master, data)

        def read_until(text, seconds=60):
            # Looks only at what came after the last input, so an earlier
            # prompt or message cannot answer for a later one.
            nonlocal out
            deadline = time.monotonic() + seconds
            while text not in out[mark:] and time.monotonic() < deadline:
                if select.select([master], [], [], 0.1)[0]:
                    try:
                        out += os.read(master, 4096)
                    except OSError:
                        break
            return text in out[mark:]

        try:
            self.assertTrue(read_until(b">>> "), out)
            send(b"for i in range(1 << 62):\n    pass\n\n")
            # The loop runs once the session has spent a good part of a second
            # of CPU (reading the input takes microseconds); a Ctrl-C sent
            # earlier would drop the input instead of stopping the loop.
            wait_for(p.pid, lambda pid: cpu_seconds(pid) > 0.3, "ran the loop")
            # Without a timeout only Ctrl-C ends the loop.
            os.write(master, b"\x03")
            self.assertTrue(read_until(b"execution cancelled"), out)
            send(b"6 * 7\n")
            self.assertTrue(read_until(b"42"), out)
            send(b"def f(\n")
            self.assertTrue(read_until(b"... "), out)
            send(b"\x03")  # drops the unfinished input
            self.assertTrue(read_until(b"(interrupted; Ctrl-D quits)"), out)
            send(b"'after'\n")
            self.assertTrue(read_until(b"'after'\r\n\"after\""), out)
            os.write(master, b"\x04")
            self.assertEqual(p.wait(timeout=60), 0)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            os.close(master)

    def test_the_step_budget_holds_per_input(self):
        session = "def f():\n    for i in range(20):\n        pass\n    return 1\n\n"
        r = self.fenra("repl", "--max-steps", "60",
                       stdin=session + "f()\n" * 4 + "f() + f() + f()\n")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "1\n" * 4)
        self.assertIn("<input 6>:1:8: in <toplevel>", r.stderr)
        self.assertIn("execution exceeded its budget of 60 steps", r.stderr)

    def test_input_ending_inside_a_block_still_runs(self):
        r = self.fenra("repl", stdin="def f():\n    return 'done'\n\nprint(f())\n"
                                     "for i in range(2):\n    print(i)")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "done\n0\n1\n", ""))

if __name__ == "__main__":
    unittest.main()
