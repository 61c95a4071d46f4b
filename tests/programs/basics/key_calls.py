# cpython
# Key functions called from native code (sorted, list.sort, min, max) with one value each: a
# plain function or lambda is entered directly, everything else takes the general call. Each
# callable below meets the same calls, so a wrong entry shows as a different order, count or
# error. Then tuples and lists built and freed in comprehensions: empty, short and long tuples,
# with and without references, nested, and held past the lists that made them.
# Errors print their kind and text (a RecursionError its kind only).


KINDS = [(TypeError, 'TypeError'), (ValueError, 'ValueError'), (RecursionError, 'RecursionError')]


def show(label, f):
    try:
        print(label, f())
    except RecursionError:
        print(label, 'RecursionError')
    except Exception as e:
        name = 'other'
        for cls, text in KINDS:
            if isinstance(e, cls):
                name = text
                break
        print(label, name, e)


def neg(v):
    return -v


def kwonly(v, *, scale=3):
    return v * scale


def needs_kwonly(v, *, scale):
    return v * scale


def with_default(v, k=5):
    return v % k


def star(*args):
    return -args[0]


def make_closure(m):
    def key(v):
        return v % m
    return key


class Key:
    def __init__(self, m):
        self.m = m

    def of(self, v):
        return v % self.m


def swap_self(v):
    global swap_self
    swap_self = neg
    return v


calls = []


def counting(v):
    calls.append(v)
    return v % 4


def mixed(v):
    return v if v % 2 else str(v)


def raising(v):
    if v == 7:
        raise ValueError('seven')
    return v


def returns_none(v):
    return None


def deep(v):
    return deep(v)


data = [(i * 37) % 23 for i in range(40)]
KEYS = [
    ('plain', neg),
    ('lambda', lambda v: -v),
    ('lambda with default', lambda v, k=3: v % k),
    ('keyword-only with default', kwonly),
    ('default', with_default),
    ('star args', star),
    ('closure', make_closure(6)),
    ('bound method', Key(7).of),
    ('builtin', abs),
    ('builtin type', str),
    ('class', float),
    ('replaced mid-sort', swap_self),
    ('counting', counting),
    ('tuple keys', lambda v: (v % 3, -v)),
    ('float keys', lambda v: v / 7),
    ('bool keys', lambda v: v > 11),
    ('big int keys', lambda v: v * 10 ** 25 - 10 ** 40),
]
for label, key in KEYS:
    show(label + ' sorted', lambda: sorted(data, key=key)[:10])
    show(label + ' reversed', lambda: sorted(data, key=key, reverse=True)[:10])
    copy = list(data)
    show(label + ' list.sort', lambda: copy.sort(key=key))
    print(' ', copy[:10])
    show(label + ' min', lambda: min(data, key=key))
    show(label + ' max', lambda: max(data, key=key))
print('counting calls', len(calls), calls[:5])
print('replaced name', swap_self is neg)

# Calls that the direct entry cannot take, or that fail inside it.
FAILING = [
    ('keyword-only without default', needs_kwonly),
    ('two parameters', lambda a, b: a),
    ('no parameters', lambda: 0),
    ('mixed types', mixed),
    ('raising', raising),
    ('none keys', returns_none),
    ('not callable', 3),
]
for label, key in FAILING:
    show(label + ' sorted', lambda: sorted(data, key=key))
    copy = list(data)
    show(label + ' list.sort', lambda: copy.sort(key=key))
    print(' ', copy == data)
    show(label + ' min', lambda: min(data, key=key))
    show(label + ' max', lambda: max(data, key=key))
show('none keys of one item', lambda: sorted([1], key=returns_none))
show('recursion in a key', lambda: sorted(data, key=deep))
show('recursion in a min key', lambda: min(data, key=deep))
print('the machine goes on', sorted(data, key=neg)[:3])

# A key that changes the list it sorts, and a key that sorts inside itself.
items = [4, 1, 3]


def growing(v):
    items.append(v)
    return v


show('list.sort growing', lambda: items.sort(key=growing))
print(' ', items)
print('nested sorts', sorted(data[:8], key=lambda v: sorted([v, -v], key=neg)[0]))
print('keys of keys', max(data, key=lambda v: min([v, 30 - v], key=lambda w: w % 5)))

# Tuples of each size built and freed in loops, with immediates and references, nested and held.
for r in range(3):
    empties = [() for _ in range(5)]
    ones = [(v,) for v in range(5)]
    pairs = [(v % 3, -v) for v in range(50)]
    triples = [(v, str(v), [v]) for v in range(20)]
    nested = [((v, (v, v)), [[v], (v,)]) for v in range(20)]
    held = [p for p in pairs if p[0] == r][:3]
    del_later = [[t, t] for t in triples]
    print(r, empties[0], ones[4], held, triples[7], nested[3], len(del_later))
    print(' ', sorted(pairs, key=lambda p: p[1])[:3], sum([p[1] for p in pairs]))
    print(' ', {k: [p for p in pairs if p[0] == k][:2] for k in range(3)})
chain = []
for i in range(2000):
    chain = [chain, (i, chain)]
depth = 0
while chain:
    chain = chain[0]
    depth += 1
print('chain depth', depth)
loop = [1, 2]
loop.append(loop)
cell = (loop, [loop])
print('cycle', len(loop), len(cell), cell[1][0] is loop)
grid = [[(i * 31 + j * 17) % 101 for j in range(30)] for i in range(30)]
rows = sorted(grid, key=lambda row: (sum(row), row[0]))
print('grid', rows[0][:5], rows[-1][:5], [sum(r) for r in rows[:4]])
