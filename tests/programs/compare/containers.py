# cpython
# Equality and ordering of nested containers and dict views.
rows = [
    [1, (2, [3, ['k', (4, 5)]])],
    [1, (2, [3, ['k', (4, 6)]])],
    [1, (2, [3])],
    [1, (2, [3, ['k', (4, 5)]]), 0],
]
for a in rows:
    print([a == b for b in rows], [a < b for b in rows], [a >= b for b in rows])
print([1, {'k': (4, 5)}] == [1, {'k': (4, 5)}], [1, {'k': (4, 5)}] == [1, {'k': (4, 6)}])

d = {'one': 1, 'two': 2}
print(d.keys() == {'one', 'two'}, d.items() == {('one', 1), ('two', 2)}, d.values() == d.values())
print('one' in d, 'one' in d.keys(), ('two', 2) in d.items(), 2 in d.values(), ('two', 3) in d.items())

nan = float('nan')
box = [nan]
print(box == box, box == [nan], nan in box, nan == nan, [nan] < [nan])
print(sorted([(2, 'b'), (1, 'z'), (2, 'a'), (1, 'a')]), max([[1, 2], [1, 3], [0, 9]]), min('hello'))
