"""The fast path's share of the training workload: feature programs run through
Runtime.exec and Runtime.exec_many on generated requests, the features given as a
mapping and as a callable. Run by scripts/train with the instrumented library."""

import os
import random
from datetime import datetime, timedelta, timezone

import fenra

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "..", "examples", "spend_velocity", "program.star")
rng = random.Random(11)
T0 = datetime(2026, 12, 1, tzinfo=timezone.utc)
WORDS = ["Acme", "Globex Travel", "Initech", " Umbrella ", "Hooli", "Stark Industries"]


def spend(i):
    return {"tx_id": "tx-%d" % i, "user_id": "u-%d" % (i % 97),
            "amount_cents": rng.randrange(100, 90000), "merchant": rng.choice(WORDS),
            "mcc": rng.choice(["5411", "4829", "5812", "7995"]),
            "country": rng.choice(["DE", "PT", "FR"]), "card_country": "DE"}


def clicks(i):
    kinds = ["view", "click", "scroll", "view"]
    return {"agent": rng.choice(["Mozilla/5.0 (X11; Linux)", "Googlebot/2.1", "curl/8.0"]),
            "events": [{"type": rng.choice(kinds), "url": "https://shop.example/p/%d?ref=%d"
                        % (rng.randrange(50), j), "ts": j} for j in range(rng.randrange(1, 12))]}


def ratings(i):
    return {"ratings": [{"stars": rng.randrange(1, 6), "verified": rng.random() > 0.2}
                        for _ in range(rng.randrange(0, 15))]}


PROGRAMS = [
    (open(EXAMPLE).read(), "spend_risk.payments", spend,
     {"spend_count.payments": 12, "spend_total.payments": 840.5}),
    (open(os.path.join(HERE, "clickstream.star")).read(), "sessions.web", clicks,
     {"pages_seen.web": 40}),
    (open(os.path.join(HERE, "ratings.star")).read(), "ratings.shop", ratings,
     {"rating_total.shop": 410.0, "rating_count.shop": 100}),
]


def main():
    quiet = lambda *a: None  # noqa: E731
    for source, fqn, make, table in PROGRAMS:
        rt = fenra.Runtime(source, fqn, log=quiet)
        payloads = [make(i) for i in range(4000)]
        requests = [{"payload": p, "entity_id": p.get("user_id", "e%d" % (i % 13)),
                     "timestamp": T0 + timedelta(seconds=i), "headers": {"X-Channel": "web"}}
                    for i, p in enumerate(payloads)]
        lookup = lambda f, e, when, table=table: table.get(f)  # noqa: E731
        for r in requests:
            resp = rt.exec(**r, features=lookup)
            resp.instructions  # noqa: B018  (converted when first read)
        for threads in (1, 2):
            for batch in (requests, requests[:50]):
                rt.exec_many(batch, features=table, threads=threads)
        rt.exec_many(requests[:1000], features=lookup, threads=2)


if __name__ == "__main__":
    main()
