# Dict operations: insert, lookup, get, update, in, pop, setdefault, items and keys.

def main():
    d = {}
    for i in range(1000000):
        d["k%d" % (i % 5003)] = i
        d[i % 1009] = d.get(i % 1009, 0) + 1
    check = len(d)
    groups = {}
    for k, v in d.items():
        groups.setdefault("int" if type(k) == type(0) else "string", []).append(v)
    check += len(groups["int"]) * 7 + len(groups["string"])
    total = 0
    for r in range(250):
        for i in range(0, 5003, 3):
            key = "k%d" % i
            if key in d:
                total += d[key] % 97
            total += d.get("missing", r)
    check += total
    other = {("t", i % 37): i for i in range(3000)}
    merged = dict(d)
    merged.update(other)
    for i in range(0, 1009, 2):
        merged.pop(i, None)
    check += len(merged) + len(list(merged.keys())) + sum_values(other)
    counts = {}
    for i in range(1500000):
        w = i % 251
        counts[w] = counts.get(w, 0) + (i & 3)
    best = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))[:5]
    check += best[0][0] * 1000 + best[-1][1]
    print("checksum %d" % check)

def sum_values(m):
    s = 0
    for v in m.values():
        s += v
    return s

main()
