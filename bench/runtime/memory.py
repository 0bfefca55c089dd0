"""Memory of many requests through the Python package: runs the typical program N times
through one fenra.Runtime (payload JSON, headers, feature reads answered by a Python
callable, state instructions, the response read in full) and prints the process's resident
memory (VmRSS) and the live handle count at checkpoints. Flat figures from the first
checkpoint on show that requests leave nothing behind.

Usage: PYTHONPATH=python python3 bench/runtime/memory.py [N]   (default 100000)
"""

import json
import os
import sys
from datetime import datetime, timezone

import fenra

HERE = os.path.dirname(os.path.abspath(__file__))


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    program = open(os.path.join(HERE, "typical.star")).read()
    payload = open(os.path.join(HERE, "payload.json")).read()
    features = json.load(open(os.path.join(HERE, "features.json")))
    when = datetime(2024, 5, 6, 7, 8, 9, tzinfo=timezone.utc)
    rt = fenra.Runtime(program, "typical.shop")

    def read(fqn, entity_id, at):
        return features.get(fqn), when

    checkpoints = {1000, 10000, n}
    checkpoints.update(k for k in range(50000, n, 50000))
    base = fenra.num_handles()
    for i in range(1, n + 1):
        resp = rt.exec(payload_json=payload, entity_id="u1", timestamp=when,
                       headers={"X-Request": [str(i)]}, features=read)
        assert "\"n\": 3" in resp.value and len(resp.instructions) == 3, resp
        if i in checkpoints:
            print("requests %7d  VmRSS %7d KiB  handles %d" % (i, rss_kib(),
                                                                fenra.num_handles() - base))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
