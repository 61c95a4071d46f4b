# A float while loop with tuple assignment.
a, b = 0.0, 1.0
x, y = 1.0, 0.0
i = 0
t = 0.0
while i < 250000:
    a, b = b, a * 0.5 + b * 0.25 + 1.0
    x, y = x * 0.999 - y * 0.001, y * 0.999 + x * 0.001
    t += a - b
    i += 1
print(f'{a:.6f} {b:.6f} {x:.6f} {y:.6f} {t:.3f}')
