def handler(payload, entity_id, **kwargs):
    xs = payload["values"]
    n = len(xs)
    total = 0.0
    for x in xs:
        total += x
    mean = total / n
    var = 0.0
    for x in xs:
        d = x - mean
        var += d * d
    var = var / n
    s = sorted(xs)
    median = (s[n // 2 - 1] + s[n // 2]) / 2
    lo = s[0]
    width = (s[-1] - lo) / 10
    buckets = [0] * 10
    for x in xs:
        i = int((x - lo) / width)
        if i > 9:
            i = 9
        buckets[i] += 1
    set_feature("value_stats.shop", entity_id, {"mean": mean, "var": var})
    return {"mean": mean, "var": var, "median": median, "p90": s[n * 9 // 10],
            "buckets": buckets}
