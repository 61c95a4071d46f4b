# Nested comprehensions with a filter feeding sorted() by a two-field tuple key.
total = 0
for r in range(40):
    points = [(x, y, (x * 7 + y * 3 + r) % 29) for x in range(40) for y in range(40)
              if (x + y + r) % 3 != 0]
    near = [p for p in points if p[2] < 20]
    ordered = sorted(near, key=lambda p: (p[0], p[1]))
    by_weight = sorted(near, key=lambda p: (p[2], -p[0]))
    cells = [[q for q in ordered[i:i + 8] if q[1] % 2 == 0] for i in range(0, len(ordered), 8)]
    total += ordered[-1][0] + by_weight[0][1] + len(cells) + sum(len(c) for c in cells)
print(total)
