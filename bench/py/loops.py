# Loops: nested for loops over ranges and lists, break and continue.

def main():
    total = 0
    hits = 0
    rows = list(range(1000))
    for i in range(1000):
        for j in rows:
            if (i + j) % 7 == 0:
                continue
            if j > i + 500:
                break
            total += i ^ j
            hits += 1
    for k in range(400):
        for x in range(2000):
            # A bounded search that ends early.
            for step in range(50):
                if (x + step * k) % 13 == 0:
                    total += step
                    break
    print("checksum %d %d" % (total, hits))

main()
