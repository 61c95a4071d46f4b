# cpython
grid = [[r * 3 + c for c in range(3)] for r in range(3)]
total = 0
for row in grid:
    for v in row:
        if v % 2:
            continue
        total += v
print(grid, total)
found = None
for row in grid:
    for v in row:
        if v > 4:
            found = v
            break
    else:
        continue
    break
print(found)
i = 0
while True:
    i += 1
    if i >= 7:
        break
print(i)
