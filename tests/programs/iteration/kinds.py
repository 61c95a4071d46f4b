# cpython
# Every kind of iterable walked by for, by next() and by the iteration builtins.
print([c for c in 'h\u00e9llo \U0001F600'])
print([b for b in b'\x00az\xff'])
print(list(range(5, -6, -3)), list(range(0)), list(range(2, 3)))
d = {'a': 1, 'b': 2}
print(list(d), list(d.keys()), list(d.values()), list(d.items()))
print(sorted({3, 1, 2}), sorted({'c', 'a', 'b'}))
print(list((4, 5)), list(()))
it = iter([1, 2, 3])
print(iter(it) is it, next(it), list(it), list(it))
s = iter('ab')
print(next(s), next(s), next(s, 'done'))
r = iter(range(3))
print(next(r), sum(r))
for k, v in d.items():
    print(k, v)
total = 0
for i in range(1, 101):
    total += i
print(total)
print(max(d.values()), min(d), sum(d.values()), any(d), all(d.values()))
print(list(zip(d, d.values(), 'xyz')), list(enumerate(d.items())))
print(sorted(d.items(), key=lambda kv: -kv[1]))
a, *b = 'xyz'
print(a, b)
