"""The CPython peer of a fenra request benchmark: what a user would run instead.

The handler of NAME.py is called once per request as a plain Python function,
after json.loads of the payload; its feature builtins are plain functions that
append to a list. Nothing else happens per request.

Usage: python3 peer.py NAME N   (prints the handler's value as JSON, then ns/request)
"""

import json
import os
import sys
import time
from datetime import datetime, timezone

here = os.path.dirname(os.path.abspath(__file__))
name, n = sys.argv[1], int(sys.argv[2])
payload_text = open(os.path.join(here, name + ".json")).read()
features = json.load(open(os.path.join(here, "features.json")))
now = datetime.now(timezone.utc)
instructions = []


def get_feature(fqn, entity_id):
    return features.get(fqn), now


def set_feature(fqn, entity_id, value, timestamp=None):
    instructions.append((1, fqn, entity_id, value, timestamp))


def append_feature(fqn, entity_id, value, timestamp=None):
    instructions.append((2, fqn, entity_id, value, timestamp))


def incr_feature(fqn, entity_id, value, timestamp=None):
    instructions.append((3, fqn, entity_id, value, timestamp))


program = {"get_feature": get_feature, "set_feature": set_feature,
           "append_feature": append_feature, "incr_feature": incr_feature}
exec(compile(open(os.path.join(here, name + ".py")).read(), name + ".py", "exec"), program)
handler = program["handler"]


def once():
    instructions.clear()
    return handler(payload=json.loads(payload_text), headers={}, entity_id="u1", timestamp=now)


print(json.dumps(once()))
start = time.perf_counter_ns()
for _ in range(n):
    once()
print("ns/request: %d" % ((time.perf_counter_ns() - start) // n))
