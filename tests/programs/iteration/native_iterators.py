# cpython
# The builtins over the iterators of the itertools module and over iterators already part-way
# through.
import itertools

print(list(zip(itertools.count(5), 'ab')), sum(itertools.islice(itertools.count(), 10)))
print(list(enumerate(itertools.repeat('x', 3))), next(itertools.count(7)))
c = itertools.count()
print(iter(c) is c, next(c), next(c), list(zip(c, 'xy')), next(c))
print(max(itertools.islice(itertools.cycle([3, 9, 4]), 7)), min(itertools.repeat(2, 4)))
print(sorted(itertools.chain('ba', [c for c in 'dc'])), list(map(pow, itertools.count(1), [2, 3, 4])))
print(any(itertools.repeat(0, 5)), all(itertools.takewhile(lambda x: x < 3, itertools.count(1))))
print(list(filter(None, itertools.islice(itertools.count(-2), 5))))
it = iter([1, 2, 3, 4])
next(it)
print(sum(it), list(it), next(it, 'empty'))
it = iter({'a': 1, 'b': 2})
print(next(it), list(zip(it, it)), list(it))
r = iter(range(10))
print(list(zip(r, r)), sum(r))
s = iter('h\u00e9llo')
print(next(s), max(s), list(s))
