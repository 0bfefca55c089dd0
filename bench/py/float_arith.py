# Float arithmetic: a Mandelbrot escape count and a numeric integration.

def mandel(width, height, limit):
    inside = 0
    iters = 0
    for py in range(height):
        ci = py * 2.0 / height - 1.0
        for px in range(width):
            cr = px * 3.0 / width - 2.0
            zr = 0.0
            zi = 0.0
            escaped = False
            for n in range(limit):
                zr2 = zr * zr
                zi2 = zi * zi
                if zr2 + zi2 > 4.0:
                    escaped = True
                    iters += n
                    break
                zi = 2.0 * zr * zi + ci
                zr = zr2 - zi2 + cr
            if not escaped:
                inside += 1
    return inside, iters

def integrate(steps):
    # Midpoint rule for 4 / (1 + x*x) over [0, 1], which approaches pi.
    h = 1.0 / steps
    total = 0.0
    for i in range(steps):
        x = (i + 0.5) * h
        total += 4.0 / (1.0 + x * x)
    return total * h

def main():
    inside, iters = mandel(400, 250, 100)
    pi = integrate(3000000)
    print("checksum %d %d %d" % (inside, iters, int(pi * 1000000000000)))

main()
