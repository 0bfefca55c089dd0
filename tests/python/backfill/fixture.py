"""A small dataset of requests and feature history shared by the backfill tests.

The requests cover rows that succeed, a script failure, a payload that is not
JSON, a missing time, a time without a zone and an entity id of a wrong type;
several requests per entity, so that the same entity reads different values
as of different times; and one entity with no history.
"""

from datetime import datetime, timedelta, timezone

import pandas as pd

FQN = "score.shop"

PROGRAM = """
def handler(payload, entity_id, timestamp, **kwargs):
    n = payload["n"]
    if n % 7 == 3:
        fail("n is %d" % n)
    for i in range(int(payload.get("spin", 0))):
        n = n + 0
    clicks, at = get_feature("clicks.shop", entity_id)
    incr_feature("seen.shop", entity_id, 1)
    return json.encode({"n": n, "clicks": clicks, "at": str(at) if clicks != None else None})
"""

T0 = datetime(2024, 5, 1, 12, 0, 0, tzinfo=timezone.utc)
ENTITIES = ["u0", "u1", "u2", "u3"]  # u3 has no history


def requests(n=48, spin=0):
    """n requests, one every 10 minutes, cycling over the entities, with bad rows."""
    rows = []
    for i in range(n):
        payload = {"n": i, "spin": spin} if spin else {"n": i}
        rows.append({"payload": payload, "entity_id": ENTITIES[i % len(ENTITIES)],
                     "timestamp": T0 + timedelta(minutes=10 * i, microseconds=250)})
    frame = pd.DataFrame(rows, index=pd.RangeIndex(1000, 1000 + n, name="row"),
                         columns=["payload", "entity_id", "timestamp"])
    if n < 13:
        return frame
    # Bad rows, each failing in its own field; the timestamp column stays an
    # object column of datetimes and texts.
    frame["timestamp"] = frame["timestamp"].astype(object)
    frame.at[1005, "payload"] = '{"n": '
    frame.at[1006, "timestamp"] = None
    frame.at[1008, "timestamp"] = "2024-05-01T13:20:00"
    frame.at[1009, "entity_id"] = 4.5
    frame.at[1012, "timestamp"] = "2024-05-01T14:00:00.000250Z"
    return frame


def history():
    """Values of clicks.shop for u0..u2 every 25 minutes, and of an unread feature."""
    rows = []
    for j in range(40):
        for k, e in enumerate(ENTITIES[:3]):
            rows.append({"fqn": "clicks.shop", "entity_id": e,
                         "timestamp": T0 + timedelta(minutes=25 * j + k),
                         "value": 100 * k + j})
    # Exactly at a request's time (u0's request 4 at 12:40:00.000250): read.
    rows.append({"fqn": "clicks.shop", "entity_id": "u0",
                 "timestamp": T0 + timedelta(minutes=40, microseconds=250), "value": -1})
    # One microsecond after u1's request 5 (12:50:00.000250): not read by it.
    rows.append({"fqn": "clicks.shop", "entity_id": "u1",
                 "timestamp": T0 + timedelta(minutes=50, microseconds=251), "value": -2})
    rows.append({"fqn": "other.shop", "entity_id": "u0", "timestamp": T0, "value": 5})
    return pd.DataFrame(rows)


def expected_clicks(i, entity):
    """The clicks.shop value request i of entity reads, as of its time, or None."""
    when = T0 + timedelta(minutes=10 * i, microseconds=250)
    if entity == "u0" and i == 4:
        return -1
    best = None
    k = ENTITIES.index(entity)
    if k == 3:
        return None
    for j in range(40):
        if T0 + timedelta(minutes=25 * j + k) <= when:
            best = 100 * k + j
    return best
