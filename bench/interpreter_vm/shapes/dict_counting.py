# The dict counting loop.
words = [('w' + str(i % 251)) for i in range(2000)]
counts = {}
for _ in range(250):
    for w in words:
        counts[w] = counts.get(w, 0) + 1
keys = {}
for i in range(200000):
    k = i % 97
    keys[k] = keys.get(k, 0) + i
best = 0
for w in counts:
    if counts[w] > best:
        best = counts[w]
print(len(counts), best, len(keys), keys[5])
