# f-string and str building: formatted fields, conversions, joins and concatenation.
rows = []
for i in range(60000):
    name = 'item' + str(i % 13)
    rows.append(f'{name}:{i:05d} {i / 7:.3f} [{name!r:>10}] {i % 3 == 0}')
text = '\n'.join(rows[:2000])
acc = ''
for r in rows[:3000]:
    acc += r[:4]
print(len(rows), rows[-1], len(text), len(acc))
