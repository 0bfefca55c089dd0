"""The per-request path of bench/runtime/*.star in CPython: decode the payload JSON, call the
equivalent handler with the same reads and state instructions, encode the response as JSON.

Usage: python3 cpython.py trivial|typical PAYLOAD FEATURES N
"""

import json
import sys
import time
from datetime import datetime, timezone


def trivial(payload, **kwargs):
    return payload["value"]


def typical(payload, headers, entity_id, timestamp, get_feature, incr_feature,
            append_feature, **kwargs):
    items = payload["items"]
    names = [it["name"].strip().lower() for it in items]
    total = 0
    for it in items:
        total += it["qty"] * it["price"]
    count, _ = get_feature("order_count.shop", entity_id)
    spent, _ = get_feature("order_total.shop", entity_id)
    count = (count or 0) + 1
    spent = (spent or 0) + total
    incr_feature("order_count.shop", entity_id, 1)
    incr_feature("order_total.shop", entity_id, total)
    append_feature("last_items.shop", entity_id, ",".join(sorted(names)))
    return {"avg": spent / count, "top": names[0].upper(), "n": len(names),
            "country": payload["country"]}


def main():
    name, payload_path, features_path, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    handler = trivial if name == "trivial" else typical
    payload_text = open(payload_path).read()
    features = json.load(open(features_path))
    now = datetime.now(timezone.utc)

    def once():
        payload = json.loads(payload_text)
        instructions = []

        def get_feature(fqn, entity_id):
            return features.get(fqn), now

        def state(op):
            def record(fqn, entity_id, value, timestamp=None):
                instructions.append({"Operation": op, "FQN": fqn, "EntityID": entity_id,
                                     "Timestamp": (timestamp or now).isoformat(),
                                     "Value": value})
            return record

        value = handler(payload=payload, headers={}, entity_id="u1", timestamp=now,
                        get_feature=get_feature, incr_feature=state(3),
                        append_feature=state(2))
        return json.dumps({"Value": value, "Timestamp": now.isoformat(), "EntityID": "",
                           "Instructions": instructions}, sort_keys=True)

    once()
    start = time.perf_counter_ns()
    for _ in range(n):
        once()
    print("ns/request: %d" % ((time.perf_counter_ns() - start) // n))


main()
