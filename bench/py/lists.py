# List operations: append, extend, insert, pop, index, slicing, sorting, reversing, concatenation.

def main():
    xs = []
    for i in range(600000):
        xs.append((i * 7919) % 10007)
    check = len(xs)
    ys = sorted(xs)
    check += ys[0] + ys[-1] + ys[len(ys) // 2]
    zs = xs[::3] + xs[1::3]
    zs.extend(reversed(xs[-1000:]))
    check += len(zs) + zs[12345] + xs.index(5000)
    stack = []
    for i in range(1200000):
        if i % 3 == 2:
            check += stack.pop()
        else:
            stack.append(i & 1023)
    queue = list(range(5000))
    for i in range(5000):
        queue.insert(i % 7, queue.pop())
    check += queue[0] + queue[999] + len(queue)
    window = xs[:50]
    for i in range(50, 250000):
        window = window[1:] + [xs[i]]
        check += window[0] - window[-1]
    pairs = sorted([(x % 13, -x) for x in xs[:200000]], reverse=True)
    check += pairs[0][1] + pairs[-1][0] + len(pairs)
    grid = [[r * c for c in range(40)] for r in range(40)]
    for row in grid:
        row.remove(0)
        check += row[-1] + len(row)
    print("checksum %d" % check)

main()
