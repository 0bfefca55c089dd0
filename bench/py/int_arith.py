# Integer arithmetic on small ints: + - * // % and bit operations, comparisons.

def main():
    seed = 12345
    acc = 0
    evens = 0
    for i in range(1500000):
        # A linear congruential generator kept within 31 bits.
        seed = (seed * 1103515245 + 12345) % 2147483648
        x = (seed >> 8) & 65535
        y = i % 97 + 1
        acc += x // y - x % y
        acc ^= (x << 3) | (y & 7)
        if x % 2 == 0:
            evens += 1
        else:
            acc -= y * 3
        if acc > 1000000000:
            acc = acc % 1000000007
        elif acc < -1000000000:
            acc = -(-acc % 1000000007)
    print("checksum %d %d %d" % (acc, evens, seed))

main()
