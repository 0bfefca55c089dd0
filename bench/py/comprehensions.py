# Comprehensions: list and dict comprehensions with filters, nesting and tuple unpacking.

def main():
    check = 0
    for r in range(900):
        nums = [i * r % 1009 for i in range(3000)]
        evens = [n for n in nums if n % 2 == 0]
        squares = {n: n * n for n in evens if n % 3 == 0}
        pairs = [(a, b) for a in range(30) for b in range(a, 30) if (a + b) % 5 == 0]
        flat = [x for row in [[c, c + 1] for c in range(900)] for x in row]
        names = ["n%d" % n for n in nums[:500]]
        index = {name: i for i, name in enumerate(names)}
        sums = [a + b for a, b in pairs]
        check += len(evens) + len(squares) + len(pairs) + len(flat) + len(index)
        check += max(sums) + min(nums) + flat[-1] + index.get("n%d" % r, -1)
        check += len([1 for k, v in squares.items() if v > k * 100])
        check += any([n > 1000 for n in nums]) and 1 or 0
        check += all([s >= 0 for s in sums]) and 2 or 0
    print("checksum %d" % check)

main()
