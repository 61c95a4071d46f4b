# cpython
# Instruction pairs and runs the machine takes in one step: a local's attribute read or stored,
# `d[k] += n` on a dict, closure cells, calls of plain functions, set.add and f-string joins.
# Each case also meets the operands the one-step way cannot take: every line must print what
# the general instructions print. Errors print their kind only.
from collections import Counter, defaultdict
from dataclasses import dataclass


KINDS = [
    (UnboundLocalError, 'UnboundLocalError'),
    (NameError, 'NameError'),
    (RecursionError, 'RecursionError'),
    (KeyError, 'KeyError'),
    (TypeError, 'TypeError'),
    (ValueError, 'ValueError'),
    (AttributeError, 'AttributeError'),
]


def kind(e):
    for cls, name in KINDS:
        if isinstance(e, cls):
            return name
    return 'other'


def show(label, f):
    try:
        print(label, repr(f()))
    except Exception as e:
        print(label, kind(e))


# ---- a local's attribute read and stored ----
class P:
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def swap(self):
        t = self.x
        self.x = self.y
        self.y = t
        return self.x, self.y

    def bump(self, by):
        self.x = self.x + by
        return self.x


class Q:
    def __init__(self):
        self.y = 'qy'
        self.x = 'qx'


@dataclass(frozen=True)
class Frozen:
    x: int


def read_x(o):
    return o.x


def write_x(o, v):
    o.x = v
    return o.x


p = P(1, 2)
print('swap', p.swap(), p.swap(), p.swap())
print('bump', [p.bump(i) for i in range(5)])
# The same instructions meet instances whose attributes stand elsewhere, classes, modules and
# values without the attribute.
objs = [P(1, 2), Q(), P('a', [1]), Q(), Frozen(7), P, 3]
for o in objs:
    show('read', lambda: read_x(o))
for i, o in enumerate(objs):
    show('write', lambda: write_x(o, ('v', [i])))
show('frozen', lambda: write_x(Frozen(1), 2))


class Empty:
    pass


e = Empty()
print('new attr', write_x(e, 'first'), write_x(e, 'again'), read_x(e), [write_x(Empty(), i) for i in range(3)])
q = Q()
q.x = q
print('self', write_x(q, q) is q, read_x(q) is q)
q.x = 0
print('after', read_x(q), q.y)


class M:
    def m(self):
        return 'method'


mo = M()
show('method', lambda: read_x(mo))
mo.x = mo.m
print('bound', read_x(mo)())

# ---- d[k] += n ----
def bump_all(d, keys, n):
    for k in keys:
        d[k] += 1
    for k in keys:
        d[k] += n
    return d


print('dict', bump_all({'a': 0, 1: 5, 'b': 2.5}, ['a', 1, 'b'], 3))
print('order', list(bump_all({'z': 1, 'a': 2, 'm': 3}, ['m', 'a', 'z'], -4).items()))
print('big', bump_all({'a': 2**63 - 2}, ['a'], 1))
print('neg', bump_all({'a': -2**63 + 1}, ['a'], -3))
print('bool', bump_all({'t': True, 'f': False}, ['t', 'f'], 1))
print('counter', bump_all(Counter('abca'), ['a', 'z'], 2))
print('default', bump_all(defaultdict(int, {'a': 1}), ['a', 'new'], 5))
print('tuple key', bump_all({(1, 2): 0}, [(1, 2)], 1))
show('missing', lambda: bump_all({'a': 1}, ['a', 'b'], 1))
show('str value', lambda: bump_all({'a': 'x'}, ['a'], 1))
words = Counter()
for w in 'the cat and the hat and the bat'.split():
    words[w] += 1
print('words', words.most_common(3), list(words))
d = {}
for i in range(40):
    d[i % 7] = d.get(i % 7, 0)
    d[i % 7] += 1
    d[i % 7] -= 2
print('mixed', d)

# ---- closure cells ----
def counter():
    n = 0
    seen = set()

    def step(k):
        nonlocal n
        n += k
        seen.add(n)
        return n, len(seen)

    return step


step = counter()
print('cells', [step(k) for k in (1, 2, -3, 0, 5)])


def late():
    def get():
        return v

    r = []
    try:
        r.append(get())
    except NameError as e:
        r.append(kind(e))
    v = 'bound'
    r.append(get())
    return r


print('late', late())

# ---- plain function calls ----
def add(a, b):
    return a + b


def depth(n):
    return 0 if n == 0 else 1 + depth(n - 1)


print('calls', add(1, 2), add('a', 'b'), depth(50))
show('arity', lambda: add(1))
show('too many', lambda: add(1, 2, 3))
show('recursion', lambda: depth(100000))


def add(a, b=10):
    return a - b


print('redefined', add(1), add(1, 2))

# ---- set.add past the table's growth, then discard ----
s = set()
for i in range(100):
    s.add(i * 7 % 61)
    s.add('k' + str(i % 9))
for i in range(0, 100, 3):
    s.discard(i)
print('set', len(s), sorted(x for x in s if isinstance(x, int))[:10], sorted(x for x in s if isinstance(x, str)))

# ---- f-string joins ----
class Loud:
    def __str__(self):
        return f'<Loud {1 + 1}>'


class Bad:
    def __str__(self):
        raise ValueError('no')


print('fstr', f'{Loud()!s}|{Loud()!s:>10}|{"x" * 3}|{1.5:.2f}|{None}|{[1, "a"]!r}')
show('bad', lambda: f'a{1}b{Bad()!s}c')
print('empty', repr(f''), repr(f'{""}'), repr(f'{""}{""}'), repr(f'{"é"}{"ß"}x'))
