# List reversal by index swaps.
data = list(range(1000))
checks = 0
for r in range(1000):
    i = 0
    j = len(data) - 1
    while i < j:
        data[i], data[j] = data[j], data[i]
        i += 1
        j -= 1
    checks += data[0] - data[-1]
print(checks, data[:3], data[-3:])
