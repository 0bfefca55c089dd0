#!/usr/bin/python3
"""Rows per second of a backfill of the typical feature program (bench/runtime/typical.star).

Three ways over the same N requests (payload dicts like bench/runtime/payload.json with a
quantity that varies by row, 1,000 entity ids, one request a second), the two feature
reads answered from bench/runtime/features.json:

  pandas      the equivalent handler of bench/runtime/cpython.py as a plain Python
              function, called on every row of the pandas DataFrame (a loop over its
              columns), recording the state instructions in a list: what a user would
              write instead of a feature program.
  fenra       fenra.backfill on the pandas DataFrame in this process.
  dask        fenra.dask.backfill on a LocalCluster of W worker processes (one thread
              each) with the requests in P partitions made on the workers; the result
              is persisted on the workers (not gathered to the client), as it is before
              it is written out.

Prints the rows per second of each (best of R rounds) and the machine's load.
Usage: FENRA_LIBRARY=build/libfenra.so PYTHONPATH=python /usr/bin/python3 \\
       bench/backfill/bench.py [--rows N] [--workers W] [--partitions P] [--rounds R]
"""

import argparse
import ast
import json
import os
import time
from datetime import datetime, timedelta, timezone

import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
RUNTIME = os.path.join(HERE, "..", "runtime")
PROGRAM = open(os.path.join(RUNTIME, "typical.star")).read()
FEATURES = json.load(open(os.path.join(RUNTIME, "features.json")))
PAYLOAD = json.load(open(os.path.join(RUNTIME, "payload.json")))
FQN = "typical.shop"
T0 = datetime(2024, 1, 1, tzinfo=timezone.utc)


def requests(start, stop):
    """Requests start..stop-1 as a pandas DataFrame; the same rows wherever made."""
    payloads = []
    for i in range(start, stop):
        p = json.loads(json.dumps(PAYLOAD))
        p["items"][0]["qty"] = 1 + i % 5
        payloads.append(p)
    return pd.DataFrame({
        "payload": payloads,
        "entity_id": ["u%d" % (i % 1000) for i in range(start, stop)],
        "timestamp": pd.date_range(T0 + timedelta(seconds=start), periods=stop - start,
                                   freq="s"),
    }, index=pd.RangeIndex(start, stop))


def cpython_handler():
    """The function typical of bench/runtime/cpython.py, without running that script."""
    path = os.path.join(RUNTIME, "cpython.py")
    tree = ast.parse(open(path).read(), path)
    tree.body = [n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == "typical"]
    scope = {}
    exec(compile(tree, path, "exec"), scope)
    return scope["typical"]


def plain_pandas(frame):
    handler = cpython_handler()
    values, instructions = [], []
    for payload, entity_id, when in zip(frame["payload"], frame["entity_id"],
                                        frame["timestamp"]):
        emitted = []

        def get_feature(fqn, entity):
            return FEATURES.get(fqn), when

        def incr_feature(fqn, entity, value):
            emitted.append(("incr", fqn, entity, value))

        def append_feature(fqn, entity, value):
            emitted.append(("append", fqn, entity, value))

        values.append(handler(payload=payload, headers={}, entity_id=entity_id, timestamp=when,
                              get_feature=get_feature, incr_feature=incr_feature,
                              append_feature=append_feature))
        instructions.append(emitted)
    return pd.DataFrame({"value": values, "instructions": instructions}, index=frame.index)


def best(run, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200000)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--partitions", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    n = args.rows

    import fenra
    import fenra.dask

    print("rows %d, %d cores, load average before: %s" % (
        n, os.cpu_count(), " ".join("%.1f" % x for x in os.getloadavg())))
    frame = requests(0, n)

    t = best(lambda: plain_pandas(frame), args.rounds)
    print("pandas  %8.0f rows/s  (%.2f s)" % (n / t, t))
    one = None

    def fenra_one():
        nonlocal one
        one = fenra.backfill(frame, PROGRAM, FQN, features=FEATURES)

    t = best(fenra_one, args.rounds)
    assert one["error"].isna().all(), one["error"].dropna().iloc[0]
    print("fenra   %8.0f rows/s  (%.2f s, one process)" % (n / t, t))

    import dask.dataframe as dd
    from distributed import Client, LocalCluster, wait

    size = -(-n // args.partitions)
    bounds = [(s, min(s + size, n)) for s in range(0, n, size)]
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster):
        made = dd.from_map(lambda b: requests(*b), bounds, meta=frame.iloc[:0],
                           divisions=[b[0] for b in bounds] + [n - 1])
        made = made.persist()
        wait(made)
        # Warm the workers: imports and the compiled program.
        fenra.dask.backfill(made.partitions[:args.workers], PROGRAM, FQN,
                            features=FEATURES).compute()

        def run():
            out = fenra.dask.backfill(made, PROGRAM, FQN, features=FEATURES).persist()
            wait(out)
            return out

        t = best(run, args.rounds)
        out = run().compute()
        pd.testing.assert_frame_equal(out, one)
        print("dask    %8.0f rows/s  (%.2f s, %d workers, %d partitions)"
              % (n / t, t, args.workers, len(bounds)))
    print("load average after: %s" % " ".join("%.1f" % x for x in os.getloadavg()))


if __name__ == "__main__":
    main()
