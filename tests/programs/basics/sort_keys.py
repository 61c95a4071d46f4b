# cpython
# Sorts by a key: a plain function of one parameter is entered straight from the sort, and keys
# that all are ints are ordered by their numbers beside their positions. Each case also meets
# what those paths cannot take: other callables, keys of other kinds, keys that raise or
# change the list, reverse sorts with equal keys (stability), and calls of the wrong shape.
# Errors print their kind only.
KINDS = [(TypeError, 'TypeError'), (ValueError, 'ValueError'), (KeyError, 'KeyError'),
         (ZeroDivisionError, 'ZeroDivisionError'), (RecursionError, 'RecursionError')]


def kind(e):
    for cls, name in KINDS:
        if isinstance(e, cls):
            return name
    return 'other'


def show(label, f):
    try:
        print(label, f())
    except Exception as e:
        print(label, kind(e))


def second(p):
    return p[1]


def with_default(p, k=1):
    return p[k]


def two(a, b):
    return a


def make_closure(k):
    def key(p):
        return p[k]
    return key


class Picker:
    def __init__(self, k):
        self.k = k

    def pick(self, p):
        return p[self.k]


pairs = [(i % 7, (i * 37) % 11 - 5) for i in range(60)]
words = ['pear', 'Fig', 'apple', 'fig', 'Apple', 'kiwi', 'date', 'Date']
KEYS = [
    ('plain', second),
    ('lambda', lambda p: p[1]),
    ('closure', make_closure(1)),
    ('default', with_default),
    ('bound method', Picker(1).pick),
    ('builtin', sum),
    ('float keys', lambda p: p[1] / 2),
    ('bool keys', lambda p: p[1] > 0),
    ('big int keys', lambda p: p[1] * 10 ** 30),
    ('mixed int and float', lambda p: p[1] if p[0] % 2 else p[1] + 0.5),
    ('tuple keys', lambda p: (p[1], -p[0])),
    ('negative zero', lambda p: -(p[1] * 0)),
]
for label, key in KEYS:
    for reverse in (False, True):
        show(label + (' reversed' if reverse else ''),
             lambda: sorted(pairs, key=key, reverse=reverse)[:12])
        copy = list(pairs)
        copy.sort(key=key, reverse=reverse)
        print(' same as list.sort', copy == sorted(pairs, key=key, reverse=reverse))

# Stability over long runs of equal int keys, both directions, past the merge runs' length.
for n in (5, 20, 21, 64, 200):
    data = list(range(n))
    print(n, sorted(data, key=lambda v: v % 3)[:8], sorted(data, key=lambda v: v % 3,
                                                           reverse=True)[:8])
print(sorted(words, key=len), sorted(words, key=len, reverse=True))
print(sorted(words, key=lambda w: w.lower()), sorted(words, key=lambda w: -len(w)))
print(sorted([3, 1, 2], key=None), sorted([], key=second), sorted([(1, 9)], key=second))
print(sorted(range(30), key=lambda v: 2 ** 62 if v % 2 else -2 ** 62)[:6])

# Keys that raise, keys of the wrong shape, keys that cannot be ordered.
calls = []


def failing(p):
    calls.append(p[0])
    if len(calls) == 7:
        raise ValueError('seventh')
    return p[1]


show('raises on the seventh call', lambda: sorted(pairs, key=failing))
print(' calls made', len(calls))
show('divides by zero', lambda: sorted(pairs, key=lambda p: 1 // p[0]))
show('two parameters', lambda: sorted(pairs, key=two))
show('no parameters', lambda: sorted(pairs, key=lambda: 0))
show('not callable', lambda: sorted(pairs, key=3))
show('keys not comparable', lambda: sorted(pairs, key=lambda p: p[1] if p[0] else str(p[1])))
show('missing key', lambda: sorted(['a', 'b', 'z'], key=lambda w: {'a': 1, 'b': 2}[w]))


def deep(n):
    return deep(n + 1) if n < 100000 else n


show('recursion in the key', lambda: sorted([1, 2, 3], key=deep))

# A key that changes the list being sorted.
items = [5, 3, 8, 1]


def appending(v):
    items.append(v)
    return v


show('list.sort with a key that appends', lambda: items.sort(key=appending))
print(' after', items)
items = [5, 3, 8, 1]


def reading(v):
    return len(items) * 100 + v


items.sort(key=reading)
print('the list looks empty to the key', items)

# The recursion limit met while entering a key function, then the machine goes on as before.


def through_sorts(n):
    return sorted([n, n + 1], key=lambda v: -v)[0] + through_sorts(n + 1)


show('recursion through sorts', lambda: through_sorts(0))
print(sorted(pairs, key=second)[:5], sum(second(p) for p in pairs))
