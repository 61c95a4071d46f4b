# cpython
# Sorts whose keys (or items, without a key) are tuples of ints, ordered item by item: ties kept
# in their first order, reverse sorts, tuples of different lengths and prefixes, negative and
# 64-bit numbers, the empty tuple; and the keys that take the general ordering beside them
# (bools, floats, big ints, strs, nested tuples, a mix of tuples and other kinds).
def show(label, f):
    try:
        print(label, f())
    except Exception as e:
        print(label, 'error', isinstance(e, TypeError), e)


pts = [(x, y, (x * 7 + y * 3) % 5) for x in range(6) for y in range(4) if (x + y) % 3 != 1]
show('xy', lambda: sorted(pts, key=lambda p: (p[0], p[1])))
show('yx', lambda: sorted(pts, key=lambda p: (p[1], p[0])))
show('w ties', lambda: sorted(pts, key=lambda p: (p[2],)))
show('w -x', lambda: sorted(pts, key=lambda p: (p[2], -p[0])))
show('w reverse', lambda: sorted(pts, key=lambda p: (p[2], p[1]), reverse=True))
show('items', lambda: sorted(pts))
show('items reverse', lambda: sorted(pts, reverse=True))
show('lengths', lambda: sorted([(1, 2), (1,), (), (1, 2, 0), (0, 9), (1, 1, 1), ()]))
show('lengths reverse', lambda: sorted([(1, 2), (1,), (), (1, 2, 0), (0, 9)], reverse=True))
show('ties by length', lambda: sorted(['ab', 'b', 'abc', 'c', 'a'], key=lambda s: (len(s),)))
show('64-bit', lambda: sorted([(9223372036854775807, 1), (-9223372036854775808, 2),
                               (9223372036854775806, 0), (0, -1)]))
show('big', lambda: sorted([(2 ** 70, 1), (1, 2), (-(2 ** 70), 3)]))
show('bools', lambda: sorted([(True, 2), (0, 5), (1, 1), (False, 0)]))
show('floats', lambda: sorted([(1, 0.5), (1, -2), (0, 3.5), (1, 0)]))
show('strs', lambda: sorted([(1, 'b'), (1, 'a'), (0, 'z')]))
show('nested', lambda: sorted([((1, 2), 3), ((1, 1), 4), ((0, 9), 0)]))
show('mixed kinds', lambda: sorted([(1, 2), [1, 1]]))
show('int and tuple', lambda: sorted([(1,), 1]))
words = 'the quick brown fox jumps over the lazy dog and the end'.split()
show('word keys', lambda: sorted(words, key=lambda w: (-len(w), w.count('o'))))
ls = [(3, 1), (1, 2), (3, 0), (1, 2), (2, 2)]
ls.sort(key=lambda t: (t[1], t[0]))
print(ls)
ls.sort()
print(ls)
ls.sort(reverse=True)
print(ls)
grid = [[(i * 31 + j * 17) % 11 for j in range(5)] for i in range(12)]
print(sorted(grid, key=lambda row: (sum(row), row[0]))[:4])
print(min(pts, key=lambda p: (p[2], p[1])), max(pts, key=lambda p: (p[2], p[1])))


def lengths(items):
    return [len(x) for x in items]


def count_to(xs, i):
    if i == len(xs):
        return 0
    return 1 + count_to(xs, i + 1)


print(lengths(['abc', 'h\u00e9llo', [1, 2], (1,), {'a': 1}, {1, 2, 3}, b'xy', range(4), '']))
print(count_to([5, 6, 7, 8], 0), count_to('abcdef', 0))
show('len of int', lambda: lengths([1]))
