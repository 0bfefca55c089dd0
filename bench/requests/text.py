def handler(payload, entity_id, **kwargs):
    counts = {}
    for word in payload["text"].split():
        w = word.strip(".,;:!?\"'()").lower()
        if w:
            counts[w] = counts.get(w, 0) + 1
    top = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))[:10]
    summary = ", ".join(["%s=%d" % (w, c) for w, c in top])
    set_feature("top_words.shop", entity_id, summary)
    return {"words": len(counts), "summary": summary}
