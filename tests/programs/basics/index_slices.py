# cpython
# Slice bounds whose value has __index__ in the slice syntax, in slice() and as plain indexes,
# over every sliceable builtin sequence; the neighbours that are no index (a float, a str, an
# instance without __index__, an __index__ returning something else) fail as in Python.
from collections import deque


class Ix:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


class Big:
    def __index__(self):
        return 2 ** 80


class Bad:
    def __index__(self):
        return 1.5


class Raises:
    def __index__(self):
        raise ValueError('no index here')


class Plain:
    pass


def show(label, f):
    try:
        v = f()
        print(label, list(v) if isinstance(v, range) else v)
    except Exception as e:
        print(label, 'error', isinstance(e, TypeError), isinstance(e, ValueError), e)


SEQS = [
    ('list', [0, 1, 2, 3, 4, 5, 6]),
    ('tuple', (0, 1, 2, 3, 4, 5, 6)),
    ('str', 'abcdefg'),
    ('bytes', b'abcdefg'),
    ('range', range(10, 17)),
]
for name, xs in SEQS:
    show(name + ' a:b', lambda: xs[Ix(1):Ix(3)])
    show(name + ' a:', lambda: xs[Ix(2):])
    show(name + ' :b', lambda: xs[:Ix(-2)])
    show(name + ' ::s', lambda: xs[::Ix(2)])
    show(name + ' a:b:-s', lambda: xs[Ix(5):Ix(1):Ix(-2)])
    show(name + ' mixed', lambda: xs[1:Ix(6):Ix(2)])
    show(name + ' bool', lambda: xs[True:Ix(4)])
    show(name + ' huge', lambda: xs[Big():])
    show(name + ' to huge', lambda: xs[Ix(3):Big()])
    show(name + ' big literal', lambda: xs[1:1267650600228229401496703205376])
    show(name + ' big negative', lambda: xs[-1267650600228229401496703205376:2])
    show(name + ' slice()', lambda: xs[slice(Ix(1), Ix(3))])
    show(name + ' index', lambda: xs[Ix(2)])
    show(name + ' step 0', lambda: xs[::Ix(0)])
    show(name + ' float', lambda: xs[1.0:2])
    show(name + ' str', lambda: xs['a':])
    show(name + ' plain', lambda: xs[Plain():])
    show(name + ' bad', lambda: xs[Bad():])
    show(name + ' raises', lambda: xs[:Raises()])
for name, xs in SEQS:
    print(name, type(xs[Ix(0):Ix(2)]) is type(xs) or name == 'range')
print(list(range(10, 17)[Ix(1):Ix(6):Ix(2)]))

dq = deque([0, 1, 2, 3])
show('deque slice', lambda: dq[Ix(1):Ix(3)])

ys = [0, 1, 2, 3, 4, 5, 6]
ys[1] = 'one'
print(ys)
s = slice(Ix(1), None, Ix(3))
print(ys[s], s.start is not None, s.stop, s.step is not None)
print('abcdefg'[Ix(-3):], b'xyz'[:Ix(2)], (1, 2, 3)[Ix(-1):Ix(-3):Ix(-1)])
print([i for i in range(20)][Ix(3):Ix(9)][Ix(1)::Ix(2)])
