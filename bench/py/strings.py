# String methods: split, join, replace, find, upper, lower, strip, startswith, count, format.

WORDS = ["alpha", "Bravo", "charlie", "DELTA", "echo", "foxtrot", "golf", "hotel"]

def main():
    check = 0
    lines = []
    for i in range(200000):
        w = WORDS[i % len(WORDS)]
        line = "  {}-{} ; key={} ; {}  ".format(w, i, w.lower(), w.upper() * 2)
        lines.append(line)
    for line in lines:
        s = line.strip()
        parts = s.split(" ; ")
        head, _, num = parts[0].partition("-")
        check += int(num) % 1000 + len(parts)
        if head.lower().startswith("ch") or head.endswith("o"):
            check += 3
        check += s.find("key=") + s.find("zzz") + s.count("a")
        t = s.replace(";", "|").replace("key", "K")
        check += len(t) + t.rfind("|")
        check += len(" ".join([p.strip().title() for p in t.split("|")]))
        if head.isalpha() and not head.isdigit():
            check += 1
    joined = ",".join(lines[:20000])
    check += len(joined.split(",")) + len(joined.upper()) + joined.count("ECHO")
    print("checksum %d" % check)

main()
