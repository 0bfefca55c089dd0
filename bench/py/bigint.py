# Big integers: factorials, powers, Fibonacci numbers and hash products beyond 64 bits.

M = 1000000007

def factorial(n):
    f = 1
    for i in range(2, n + 1):
        f *= i
    return f

def power(base, exp):
    # Square and multiply over the bits of exp.
    result = 1
    b = base
    e = exp
    for _ in range(64):
        if e == 0:
            break
        if e & 1:
            result *= b
        b *= b
        e >>= 1
    return result

def fib(n):
    a, b = 0, 1
    for _ in range(n):
        a, b = b, a + b
    return a

def fnv64(n):
    # 64-bit FNV-1a over the bytes of n numbers: every product overflows 64 bits.
    h = 14695981039346656037
    for i in range(n):
        for b in (i & 255, (i >> 8) & 255, (i >> 16) & 255):
            h = ((h ^ b) * 1099511628211) % 18446744073709551616
    return h

def digit_sum(x):
    total = 0
    for c in str(x):
        total += ord(c) - 48
    return total

def main():
    check = 0
    for n in range(1000, 1500, 4):
        f = factorial(n)
        check = (check * 31 + f % M + len(str(f))) % M
    p = power(7, 30000)
    q = power(3, 40000) - power(2, 50000)
    check = (check + p % M + q % M + (p // power(10, 20000)) % M) % M
    g = fib(20000)
    check = (check + g % M + digit_sum(g) + (g ^ (g >> 7)) % M) % M
    h = fnv64(900000)
    check = (check + h % M) % M
    print("checksum %d %d" % (check, digit_sum(p % power(10, 4000))))

main()
