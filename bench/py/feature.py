# A feature-like program: read a request payload, aggregate its events, build a result dict.

CATEGORIES = ["grocery", "travel", "dining", "fuel", "online", "utilities"]
CITIES = ["Berlin", "Paris", "Madrid", "Rome", "Lisbon"]

def make_payload(user, n):
    events = []
    for i in range(n):
        events.append({
            "id": "evt-%d-%d" % (user, i),
            "amount_cents": (user * 7919 + i * 104729) % 50000 + 100,
            "category": CATEGORIES[(user + i) % len(CATEGORIES)],
            "city": CITIES[(user * 3 + i) % len(CITIES)],
            "ts": 1700000000 + i * 3600 + user,
            "tags": "promo,card" if i % 4 == 0 else "card",
        })
    return {"user_id": "u%d" % user, "country": "DE", "events": events}

def handler(payload, window_start, threshold = 20000):
    by_category = {}
    by_city = {}
    recent = []
    flagged = 0
    total = 0
    for e in payload["events"]:
        if e["ts"] < window_start:
            continue
        amount = e["amount_cents"]
        total += amount
        cat = e["category"]
        stats = by_category.get(cat)
        if stats is None:
            stats = {"count": 0, "sum": 0, "max": 0}
            by_category[cat] = stats
        stats["count"] += 1
        stats["sum"] += amount
        if amount > stats["max"]:
            stats["max"] = amount
        by_city[e["city"]] = by_city.get(e["city"], 0) + 1
        if amount > threshold and "promo" in e["tags"].split(","):
            flagged += 1
        recent.append(e["id"])
    count = len(recent)
    top = sorted(by_category.items(), key=lambda kv: -kv[1]["sum"])
    return {
        "user": payload["user_id"].upper(),
        "count": count,
        "total_cents": total,
        "mean_cents": total // count if count else 0,
        "share_pct": {k: v["sum"] * 100 // total for k, v in by_category.items()} if total else {},
        "top_category": top[0][0] if top else None,
        "cities": sorted(by_city.keys()),
        "flagged": flagged,
        "last_ids": recent[-3:],
        "label": "{} in {}: {} events".format(payload["user_id"], payload["country"], count),
    }

def main():
    check = 0
    for user in range(3000):
        payload = make_payload(user, 200)
        result = handler(payload, 1700000000 + 3600 * (user % 50))
        check += result["count"] * 31 + result["total_cents"] % 100003 + result["flagged"]
        check += len(result["label"]) + len(result["cities"]) + result["mean_cents"] % 997
        check += result["share_pct"].get("travel", 0) + len(result["top_category"])
        check += len(",".join(result["last_ids"]))
    print("checksum %d" % check)

main()
