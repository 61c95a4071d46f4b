# cpython
# Membership tests whose result a conditional jump takes at once (`x in s or ...`,
# `x not in s and ...`), int elements probed in sets directly (`in`, add, discard), and the
# or/and jumps over bools and ints. Each case also meets what the direct way cannot take: members
# of equal hash that are other values (1.0, True), ints of equal hash (-1 and -2), removed
# members, frozensets, dicts, str elements and results used as values.


def classify(x, s, t):
    if x in s or x in t:
        a = 'either'
    elif x not in s and x not in t:
        a = 'neither'
    else:
        a = 'unreachable'
    return a


cases = [
    (1, {1, 2}, set()),
    (3, {1, 2}, {3}),
    (4, {1, 2}, {3}),
    (1, {1.0}, set()),
    (1, {True}, set()),
    (0, {False}, set()),
    (2, {2.5}, {2.0}),
    (-1, {-2}, set()),
    (-2, {-1}, {-2}),
    (-1, {-1, -2}, set()),
    (5, frozenset({5}), frozenset()),
    (5, {5: 'v'}, {}),
    (6, {5: 'v'}, {6.0: 'w'}),
    ('a', {'a'}, set()),
    ('b', frozenset({'a'}), {'b': 1}),
    (2 ** 70, {2 ** 70}, set()),
    (7, [7], ()),
]
for x, s, t in cases:
    print('classify', repr(x), classify(x, s, t))

# The value of the or/and chain, not only its truth.
s = {1, 2, 3}
print('values', (2 in s) or 'no', (9 in s) or 'no', (2 in s) and 'yes', (9 in s) and 'yes')
print('not in', (2 not in s) or 'no', (9 not in s) or 'no', (9 not in s) and 'yes')
print('chain', 9 in s or 8 in s or 3 in s, 9 in s or 8 in s or 7 in s)
for v in [0, 1, -3, True, False, 0.0, 2.5, '', 'x', [], [0], None]:
    print('or/and', repr(v or 'alt'), repr(v and 'alt'))

# Members added, removed and added again, with ints of equal hash, equal floats and bools.
m = set()
for i in range(-3, 40):
    m.add(i * 5 % 23 - 11)
for i in range(0, 40, 3):
    m.discard(i - 11)
print('members', sorted(m), len(m), -1 in m, -2 in m, 11 in m)
m.add(-1)
m.add(-2)
m.discard(-1)
print('equal hash', -1 in m, -2 in m, len(m))
f = {1.0, 2}
f.add(1)
f.add(True)
f.discard(2.0)
print('equal values', sorted(f), [type(x).__name__ for x in f], 1 in f, 2 in f)
b = {True}
b.discard(1)
print('bool gone', b, 1 in b)
g = set()
for i in range(2000):
    g.add(i)
for i in range(0, 2000, 2):
    g.discard(i)
print('grown', len(g), 1999 in g, 1998 in g, sum(1 for i in range(2000) if i in g))
try:
    print([] in {1})
except TypeError as e:
    print('TypeError', e)
