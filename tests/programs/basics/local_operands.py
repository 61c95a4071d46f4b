# cpython
# A float local as the right operand of + - * / right after it, `seq[k] op= value` read where
# the local sequence is loaded, and float powers. Each case also meets the operands the one-step
# way cannot take (ints, bools, big ints, strs, zero divisors, tuples, indexes out of range,
# negative or zero bases, infinities and nans): every line must print what the general
# instructions print. Errors print their kind only.
import math


KINDS = [
    (ZeroDivisionError, 'ZeroDivisionError'),
    (OverflowError, 'OverflowError'),
    (IndexError, 'IndexError'),
    (KeyError, 'KeyError'),
    (TypeError, 'TypeError'),
    (ValueError, 'ValueError'),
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


LEFTS = [1.5, -0.0, 7, True, 2**70, 'a', None, [1.0], float('inf'), float('nan')]
RIGHTS = [2.5, 0.0, -0.0, 1e308, float('inf'), float('nan'), 3, False, 2**70, 'b', (1.0,)]


def plus(a, b):
    t0 = t1 = t2 = t3 = 0  # the operand in a numbered slot, past the first four
    r = b
    return a + r


def minus(a, b):
    t0 = t1 = t2 = t3 = 0
    r = b
    return a - r


def times(a, b):
    t0 = t1 = t2 = t3 = 0
    r = b
    return a * r


def over(a, b):
    t0 = t1 = t2 = t3 = 0
    r = b
    return a / r


def in_place(a, b):
    t0 = t1 = t2 = t3 = 0
    r = b
    x = a
    x += r
    y = a
    y -= r
    z = a
    z *= r
    w = a
    try:
        w /= r
    except Exception as e:
        w = kind(e)
    return (x, y, z, w)


for name, f in (('plus', plus), ('minus', minus), ('times', times), ('over', over),
                ('in_place', in_place)):
    for a in LEFTS:
        for b in RIGHTS:
            show(f'{name} {a!r} {b!r}', lambda: f(a, b))


def chained(n):
    t0 = t1 = t2 = t3 = 0
    dx = 0.25
    dy = -1.5
    acc = 0.0
    for i in range(n):
        d = dx * dx + dy * dy
        acc += d
        acc -= dx
        dx = dx * 0.5 + dy / 4.0
        dy = dy / 3.0 - dx
    return acc, dx, dy


print('chained', chained(40))


def bump(seq, k, by):
    t0 = t1 = t2 = t3 = 0
    s = seq
    s[k] += by
    s[k] -= by * 2
    s[k] *= by
    return s


def bump_at_local(seq, k, by):
    t0 = t1 = t2 = t3 = 0
    s = seq
    i = k
    s[i] += by
    s[i] *= by
    return s


def bump_const(seq, by):
    t0 = t1 = t2 = t3 = 0
    s = seq
    s[0] += by
    s[-1] *= by
    s[2] -= by
    return s


SEQS = [
    lambda: [1.0, 2.0, 3.0],
    lambda: [1, 2, 3],
    lambda: ['a', 'b', 'c'],
    lambda: [[1], [2], [3]],
    lambda: (1.0, 2.0, 3.0),
    lambda: {0: 1.0, 2: 5.0, -1: 9.0},
    lambda: [],
]
for make in SEQS:
    for k in (0, 2, -1, -3, 3, -4):
        for by in (2.0, 3, 'x'):
            show(f'bump {make()!r} {k} {by!r}', lambda: bump(make(), k, by))
            show(f'bump_at_local {make()!r} {k} {by!r}', lambda: bump_at_local(make(), k, by))
    for by in (2.0, 3, 'x'):
        show(f'bump_const {make()!r} {by!r}', lambda: bump_const(make(), by))

shared = [0.5, 1.5]
alias = shared
bump(shared, 1, 2.0)
print('shared', shared, alias, shared is alias)
rows = [[0.0, 0.0], [1.0, 1.0]]
for r in rows:
    bump(r, 0, 4.0)
print('rows', rows)


def power(a, b):
    t0 = t1 = t2 = t3 = 0
    r = b
    return a ** r


BASES = [2.0, 0.5, 1.0, 0.0, -0.0, -2.0, -8.0, 1e300, 1e-300, float('inf'), float('-inf'),
         float('nan'), 3, True]
EXPONENTS = [0.5, -1.5, 2.0, 0.0, -0.0, 3.0, -3.0, 1e10, -1e10, float('inf'), float('-inf'),
             float('nan'), 2, -1]
for a in BASES:
    for b in EXPONENTS:
        if a < 0 and math.isfinite(b) and b != int(b):
            continue  # a negative base to a fractional power: a complex number
        show(f'pow {a!r} {b!r}', lambda: power(a, b))

x = 2.0
x **= -1.5
print('inplace pow', x, math.isclose(x, 2.0 ** -1.5))


# In-place results stored by the instruction after: a module name, an attribute, an item.
class Box:
    def __init__(self):
        self.v = 1.5


g = 1.5
box = Box()
cells = [1.5, 2]
for by in (2, 0.5, -0.0, True, 2**70, 'x', None, float('inf')):
    try:
        g += by
        g *= by
        g -= by
        g /= by
        print('global', by, g)
    except Exception as e:
        print('global', by, kind(e))
        g = 1.5
    try:
        box.v += by
        box.v *= by
        box.v /= by
        print('attr', by, box.v)
    except Exception as e:
        print('attr', by, kind(e))
        box.v = 1.5
    try:
        cells[0] += by
        cells[1] *= by
        cells[-1] -= by
        cells[0] /= by
        print('item', by, cells)
    except Exception as e:
        print('item', by, kind(e))
        cells = [1.5, 2]
