# cpython
d = {'a': 1, 'b': 2, 'a': 3}
print(d, len(d), d['b'])
print({1, 1.0, 2}, {1: 'x', 1.0: 'y'})
print([*range(3), *'ab'], (*[1], 2), {**d, 'c': 4})
print([x * x for x in range(5) if x % 2 == 0], {x: x for x in 'ab'})
