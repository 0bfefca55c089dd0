#!/usr/bin/env python3
"""Per-request cost of the Python end-to-end path: Runtime.exec on the typical feature program
(bench/runtime/typical.star) with bench/runtime/payload.json and a features callable answering
from bench/runtime/features.json, payload in and value out; against CPython calling the
equivalent handler of bench/runtime/cpython.py on the same payload with the same reads and
state instructions. Prints wall-clock and CPU ns/request for both and their ratios (best of several
rounds, the two sides' rounds alternating; on a machine shared with other work, the CPU figures
are the steadier ones).

Then throughput: Runtime.exec_many over a batch of 10,000 requests with the features given as a
mapping, on 2 native threads, against calling the CPython handler on each request in turn; and
the request bridge's Runtime._exec_bridge for reference.

Usage: PYTHONPATH=python FENRA_LIBRARY=build/libfenra.so /usr/bin/python3 bench/python/bench_exec.py [N]
"""

import ast
import json
import os
import sys
import time
from datetime import datetime, timezone

import fenra

HERE = os.path.dirname(os.path.abspath(__file__))
RUNTIME = os.path.join(HERE, "..", "runtime")
ROUNDS = 5


def cpython_handler(name):
    """The function `name` of bench/runtime/cpython.py, without running that script's main."""
    path = os.path.join(RUNTIME, "cpython.py")
    tree = ast.parse(open(path).read(), path)
    tree.body = [n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == name]
    scope = {}
    exec(compile(tree, path, "exec"), scope)
    return scope[name]


def best_ns(*onces, n):
    """For each function, the best per-call wall-clock and CPU times over ROUNDS rounds of n
    calls, in nanoseconds. The functions' rounds alternate, so a machine whose speed drifts
    (one shared with other work) slows each side alike. CPU time (all threads of the process)
    is what a shared, busy machine distorts least; wall-clock time is what a caller waits."""
    for once in onces:
        for _ in range(max(1, n // 10)):
            once()
    best = [None] * len(onces)
    cpu = [None] * len(onces)
    for _ in range(ROUNDS):
        for i, once in enumerate(onces):
            start, start_cpu = time.perf_counter_ns(), time.process_time_ns()
            for _ in range(n):
                once()
            ns = (time.perf_counter_ns() - start) / n
            cpu_ns = (time.process_time_ns() - start_cpu) / n
            best[i] = ns if best[i] is None else min(best[i], ns)
            cpu[i] = cpu_ns if cpu[i] is None else min(cpu[i], cpu_ns)
    return [(b, c) for b, c in zip(best, cpu)]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    payload = json.load(open(os.path.join(RUNTIME, "payload.json")))
    stored = json.load(open(os.path.join(RUNTIME, "features.json")))
    now = datetime.now(timezone.utc)

    rt = fenra.Runtime(open(os.path.join(RUNTIME, "typical.star")).read(), "typical.shop")

    def features(fqn, entity_id, when):
        return stored.get(fqn)

    def fenra_once():
        return rt.exec(payload=payload, entity_id="u1", timestamp=now, features=features).value

    typical = cpython_handler("typical")

    def cpython_once():
        instructions = []

        def get_feature(fqn, entity_id):
            return stored.get(fqn), now

        def state(op):
            def record(fqn, entity_id, value, timestamp=None):
                instructions.append((op, fqn, entity_id, timestamp or now, value))
            return record

        return typical(payload=payload, headers={}, entity_id="u1", timestamp=now,
                       get_feature=get_feature, incr_feature=state(3), append_feature=state(2))

    # Both compute the same result: fenra returns the dict's string form (a dict result is a
    # text), CPython the dict itself.
    got, want = fenra_once(), cpython_once()
    if json.loads(got) != json.loads(json.dumps(want)):
        sys.exit("results differ: fenra %r, cpython %r" % (got, want))

    def bridge_once():
        return rt._exec_bridge(payload=payload, entity_id="u1", timestamp=now,
                               features=features).value

    batch = [{"payload": payload, "entity_id": "u1", "timestamp": now}] * 10000

    def many_once():
        out = rt.exec_many(batch, features=stored, threads=2)
        if not hasattr(out[-1], "value"):
            raise out[-1]

    def cpython_many_once():
        for _ in range(len(batch)):
            cpython_once()

    (f, fc), (c, cc) = best_ns(fenra_once, cpython_once, n=n)
    [(b, bc)] = best_ns(bridge_once, n=max(1, n // 10))
    (m, mc), (cm, cmc) = ((x / len(batch) for x in pair)
                          for pair in best_ns(many_once, cpython_many_once, n=1))
    print("%-38s %10s %10s" % ("", "wall ns", "cpu ns"))
    print("%-38s %10.0f %10.0f" % ("fenra Runtime.exec", f, fc))
    print("%-38s %10.0f %10.0f" % ("fenra Runtime._exec_bridge", b, bc))
    print("%-38s %10.0f %10.0f" % ("cpython handler call", c, cc))
    print("%-38s %10.2f %10.2f" % ("ratio exec/cpython (want <= 2)", f / c, fc / cc))
    print("%-38s %10.0f %10.0f" % ("fenra exec_many, 2 threads, per req", m, mc))
    print("%-38s %10.0f %10.0f" % ("cpython handler loop, per req", cm, cmc))
    print("%-38s %10.0f" % ("fenra exec_many requests/s", 1e9 / m))
    print("%-38s %10.0f" % ("cpython handler loop requests/s", 1e9 / cm))
    print("%-38s %10.2f" % ("throughput exec_many/cpython (>= 1.5)", cm / m))

if __name__ == "__main__":
    main()
