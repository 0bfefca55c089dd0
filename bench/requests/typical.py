WEIGHTS = {"electronics": 3.0, "books": 1.0, "grocery": 0.5, "toys": 2.0}

def handler(payload, entity_id, **kwargs):
    items = payload["items"]
    score = 0.0
    names = []
    for it in items:
        w = WEIGHTS.get(it["category"], 1.0)
        score += w * it["qty"] * it["price"]
        names.append(it["name"].strip().lower())
    names = sorted(names)
    count, _ = get_feature("order_count.shop", entity_id)
    count = (count or 0) + 1
    incr_feature("order_count.shop", entity_id, 1)
    set_feature("last_score.shop", entity_id, score)
    append_feature("last_items.shop", entity_id, ",".join(names))
    return {"score": score, "n": len(items), "first": names[0],
            "country": payload["country"].upper(), "orders": count}
