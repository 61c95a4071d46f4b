# cpython
# Item reads and stores at an int index, augmented item stores, comparisons tested by a jump,
# negation and unpacking, each with operands that the quick way cannot take: every line below
# must print what the general operators print. Errors print their kind only: some messages of
# this machine are deliberately those of newer Python versions.


KINDS = [
    (UnboundLocalError, 'UnboundLocalError'),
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


def reads():
    lst = [10, 20, 30]
    tup = (1.5, 'x', None)
    d = {0: 'zero', -1: 'minus one', True: 'true'}
    s = 'abc'
    big = 2 ** 70
    i0 = 0
    im = -1
    i9 = 9
    fl = 1.0
    t = True
    table = [
        ('list const', lambda: lst[1]),
        ('list neg const', lambda: lst[-1]),
        ('list neg edge', lambda: lst[-3]),
        ('list past end', lambda: lst[3]),
        ('list before start', lambda: lst[-4]),
        ('tuple const', lambda: tup[2]),
        ('tuple past end', lambda: tup[5]),
        ('dict int key', lambda: d[0]),
        ('dict missing', lambda: d[7]),
        ('str index', lambda: s[1]),
        ('str past end', lambda: s[3]),
    ]
    for label, f in table:
        show(label, f)

    # The index in a local: the quick read takes only ints.
    def at_local(c, k):
        return c[k]

    for label, c, k in [
        ('local int', lst, i0),
        ('local neg', lst, im),
        ('local past end', lst, i9),
        ('local float', lst, fl),
        ('local bool', lst, t),
        ('local big', lst, big),
        ('local neg big', lst, -big),
        ('tuple local bool', tup, False),
        ('dict local bool', d, t),
        ('str local', s, im),
        ('none container', None, i0),
        ('slice key', lst, slice(1, None)),
    ]:
        show(label, lambda: at_local(c, k))


def unbound_index():
    lst = [1, 2]
    if len(lst) > 5:
        i = 0
    return lst[i]


def stores():
    lst = [0, 0, 0]
    k = 1
    lst[0] = 'a'
    lst[-1] = 'c'
    lst[k] = [k]
    print(lst)
    for label, idx in [('past end', 3), ('neg past', -4), ('float', 1.0), ('bool', True),
                       ('big', 2 ** 64)]:
        try:
            lst[idx] = 'z'
            print(label, lst)
        except Exception as e:
            print(label, kind(e))

    def put(c, i, v):
        c[i] = v
        return c

    show('tuple store', lambda: put((1, 2), 0, 5))
    show('dict store', lambda: put({}, 0, 5))
    show('str store', lambda: put('ab', 0, 'x'))
    me = [1, 2]
    me[0] = me
    print(me)
    # A stored value replaces the last count of the old item.
    grid = [[1], [2]]
    grid[0] = grid[1]
    grid[1] = 3
    print(grid)


def copies():
    # `x[:]`: a new list for short and long lists alike; other sequences keep their own kind.
    short = [1, [2], 'x']
    c = short[:]
    c[1].append(3)
    c.append(4)
    print(short, c, c is short)
    long = list(range(70))
    d = long[:]
    d[0] = 'first'
    print(len(d), d[0], d[-1], long[0], d is long)
    t = (1, 2)
    s = 'abc'
    e = []
    f = e[:]
    f.append(1)
    print(t[:], s[:], e, f)


def augmented():
    lst = [1, 2.5, 'a', [1]]
    lst[0] += 1
    lst[1] -= 0.5
    lst[-2] += 'b'
    lst[3] += [2]
    lst[0] *= 2 ** 62
    print(lst)
    d = {'k': 1}
    d['k'] += 1
    d[True] = 1
    d[1] += 1
    print(d)
    flags = [0, 0]
    flags[True] += 5
    print(flags)
    def aug(c, i, v):
        c[i] += v
        return c

    for label, c, i, v in [
        ('past end', [1], 1, 1),
        ('neg past', [1], -2, 1),
        ('float index', [1], 0.0, 1),
        ('tuple', (1, 2), 0, 1),
        ('bad operand', [1], 0, 'x'),
        ('int overflow', [2 ** 62], 0, 2 ** 62),
        ('neg index', [1, 2], -1, 10),
        ('zero operand', [1], 0, 0),
    ]:
        show(label, lambda: aug(c, i, v))

    def aug_div(c, i, v):
        c[i] /= v
        return c

    show('true div zero', lambda: aug_div([1.0], 0, 0.0))
    show('floor div', lambda: aug_div([7], 0, 2))


def comparisons():
    nan = float('nan')
    inf = float('inf')
    cases = [
        (1, 2), (2, 1), (2, 2), (-0.0, 0.0), (nan, nan), (nan, 1), (inf, 2 ** 63),
        (2 ** 53 + 1, float(2 ** 53)), (2 ** 64, 1.5), (True, 1), (False, 0.0),
        (1, 'a'), ('a', 'b'), ([1], [1]), (None, 0),
    ]
    for a, b in cases:
        out = []
        try:
            if a < b:
                out.append('lt')
            if a <= b:
                out.append('le')
            if a == b:
                out.append('eq')
            if a != b:
                out.append('ne')
            if not a > b:
                out.append('not gt')
            if not (a >= b):
                out.append('not ge')
            out.append('w' if a == b else 'x')
            print(repr(a), repr(b), out)
        except Exception as e:
            print(repr(a), repr(b), out, kind(e))
    n = 0
    x = 0.5
    while x < 100:
        x *= 3
        n += 1
    print(n, x)


def negation():
    small = -9223372036854775807 - 1
    values = [0, 5, -5, small, small + 1, 2 ** 64, 0.0, -0.0, 1.5, float('inf'),
              float('-inf'), True, False, float('nan')]
    for v in values:
        print(repr(v), repr(-v), repr(+v))
    show('neg str', lambda: -'a')
    print(2.0 ** -1.5, 10 ** -2)


def unpacking():
    a, b = (1, 'two')
    print(a, b)
    c, d, e = [3, [4], (5,)]
    print(c, d, e)
    f, g = 'hi'
    print(f, g)
    h, i = range(2)
    print(h, i)
    pairs = [(1, 2), [3, 4]]
    for p, q in pairs:
        print(p + q)
    for label, val in [('short tuple', (1,)), ('long tuple', (1, 2, 3)), ('short list', [1]),
                       ('long list', [1, 2, 3]), ('int', 5), ('long str', 'abc'),
                       ('dict', {'k': 1, 'j': 2})]:
        try:
            x, y = val
            print(label, x, y)
        except Exception as e:
            print(label, kind(e))
    items = [1, 2]
    j, items[0] = items
    print(j, items)


def arithmetic_errors():
    for label, f in [
        ('int div zero', lambda: 1 // 0),
        ('int mod zero', lambda: 1 % 0),
        ('float div zero', lambda: 1.0 / 0.0),
        ('float pow overflow', lambda: 10.0 ** 400),
        ('zero to negative', lambda: 0.0 ** -1),
        ('int pow big', lambda: 3 ** 45),
        ('mul past 64 bits', lambda: 3037000500 * 3037000500),
        ('add past 64 bits', lambda: 9223372036854775807 + 1),
        ('inf minus inf', lambda: float('inf') - float('inf')),
    ]:
        show(label, f)


def small_constants():
    # `x + k` and `x - k` with a small constant k: 64-bit edges, bools, floats and other types.
    big = 9223372036854775807
    small = -9223372036854775807 - 1
    t = True
    f = 2.5
    print(big + 1, big - 1, small - 1, small + 1, t + 1, t - 1, f + 1, f - 1)
    x = big
    x += 1
    y = small
    y -= 1
    w = 2 ** 64
    w -= 1
    print(x, y, w)
    n = 10
    n -= -128
    n += 127
    print(n)
    z = 'a'
    try:
        z += 1
    except TypeError:
        print('TypeError')


reads()
small_constants()
show('unbound index', unbound_index)
stores()
copies()
augmented()
comparisons()
negation()
unpacking()
arithmetic_errors()
