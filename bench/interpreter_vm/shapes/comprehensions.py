# Nested comprehensions sorted by a key.
total = 0
for r in range(60):
    grid = [[(i * 31 + j * 17 + r) % 101 for j in range(60)] for i in range(60)]
    rows = sorted(grid, key=lambda row: (sum(row), row[0]))
    flat = [v for row in rows for v in row if v % 2 == 0]
    pairs = sorted([(v % 13, -v) for v in flat], key=lambda p: p[1])
    index = {k: [p for p in pairs if p[0] == k][:3] for k in range(13)}
    total += rows[0][0] + len(flat) + pairs[0][1] + len(index[5])
print(total)
