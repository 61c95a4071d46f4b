# cpython
# A Counter's text lists its entries by count, largest first, equal counts in insertion order:
# negative, zero and large counts of every number kind, after updates, subtractions and the
# operators, and through str(), f-strings, nested containers and the views that keep insertion
# order (keys, values, items, elements, iteration).
from collections import Counter

c = Counter(a=3, b=-1, c=-5, d=0, e=-2)
print(c)
print(str(c))
print(repr(c))
print(f'{c}')
print([c], (c,), {'k': c})
print(c.most_common())
print(c.most_common(2))
print(list(c.elements()))
print(list(c), list(c.keys()), list(c.values()), list(c.items()))
print(c.keys(), c.values(), c.items())

CASES = [
    Counter(x=-1, y=-2, z=-3),
    Counter(x=-3, y=-2, z=-1),
    Counter(x=-1, y=-1, z=-1, w=0),
    Counter(x=0, y=-7, z=7),
    Counter(x=2 ** 63 - 1, y=5, z=-(2 ** 63)),
    Counter(x=9223372036854775000, y=9223372036854775807, z=-9223372036854775000),
    Counter(x=2 ** 70, y=-(2 ** 70), z=1),
    Counter(x=-0.5, y=-1.5, z=0.25, w=-0.0),
    Counter(x=-1, y=-1.5, z=-2, w=True, v=False),
    Counter(x=float('inf'), y=float('-inf'), z=-1),
    Counter({'p': -4, 'q': 4, 'r': -4, 's': 0}),
    Counter({1: -1, 2: -2, 3: 3, (4,): -4}),
]
for case in CASES:
    print(case, case.most_common())
for case in CASES[:4] + CASES[10:]:
    print(list(case.elements()))

d = Counter('abracadabra')
d.subtract(Counter(a=9, b=1, r=5))
print(d)
d['z'] = -3
d['y'] -= 1
print(d, d.most_common(3))
print(Counter(a=1, b=-2) - Counter(b=-5), Counter(a=-1, b=2) + Counter(a=-1), -Counter(a=-3, b=-1))
e = Counter(a=-2, b=-9)
e.update(a=-10, c=-1)
print(e, sorted(e.items()))
print(Counter())
