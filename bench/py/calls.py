# Function calls: positional, keyword and default arguments, closures, lambdas, *args.

def add(a, b):
    return a + b

def scale(x, factor=3, offset=0):
    return x * factor + offset

def make_adder(n):
    def adder(x):
        return x + n
    return adder

def fold(*args):
    return args[0] + args[-1]

def main():
    inc = make_adder(7)
    halve = lambda x: x // 2
    acc = 0
    for i in range(2000000):
        acc = add(acc, i)
        acc = scale(acc, offset=i & 15)
        acc = inc(acc) % 1000003
        acc = halve(acc)
        acc = fold(acc, i, i & 3)
    print("checksum %d" % acc)

main()
