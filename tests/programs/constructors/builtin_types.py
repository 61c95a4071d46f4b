# cpython
# Builtin types called as constructors: conversions, containers built from iterables, and the
# errors a program catches by kind.
words = 'the cat and the hat'.split()
counts = {}
for w in words:
    counts[w] = counts.get(w, 0) + 1
pairs = list(counts.items())
print(dict(pairs) == counts, dict(pairs, extra=9))
print(list(range(2, 20, 5)), tuple(range(3)), sorted(set(words)), len(frozenset(words)))
print(int('  -0b101 ', 0), int('z', 36), int(7.99), int(b' 42 '), int('1_000'))
print(float('  1e-3 '), float(7), float('-inf'), float(2**64 + 2**11))
print(str(b'caf\xc3\xa9', 'utf-8'), bytes('café', 'utf-8'), str(b'\xe9', 'latin-1'))
print(bool(()), bool([()]), bool(0.0), bool('0'))
print(list(iter([3, 1, 2])), list('abc'), dict(['a1', 'b2']))
print(slice(1, 10, 2), range(0, -9, -3), list(range(0, -9, -3)))
for text in ['12', '0x1f', '1e3', '', ' 7 ']:
    try:
        print(repr(text), int(text))
    except ValueError as e:
        print(repr(text), 'ValueError', e)
for pairs in [[(1, 2), (3,)], [[1, 2], 'xyz'], [5]]:
    try:
        print(dict(pairs))
    except ValueError as e:
        print('ValueError', e)
    except TypeError as e:
        print('TypeError', e)
try:
    str(b'x', 'no-such')
except LookupError as e:
    print('LookupError', e)
try:
    str(b'\xff abc', 'utf-8')
except UnicodeDecodeError as e:
    print('UnicodeDecodeError', e)
try:
    bytes('naïve', 'ascii')
except UnicodeEncodeError as e:
    print('UnicodeEncodeError', e)
print(str(b'\xff abc', 'utf-8', 'replace'), bytes('naïve', 'ascii', 'replace'))
print(range(1, 5, 0))
