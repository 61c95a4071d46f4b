# cpython
# An exception raised by program code that native code called (a sort key, map, filter, a
# program __eq__, __hash__, __iter__ or __next__) arrives outside as the same object.
payload = [3]
kept = ValueError(1, 'two', payload)


def fresh(*_):
    raise ValueError(1, 'two', payload)


def same(*_):
    raise kept


class Eq:
    def __init__(self, fn):
        self.fn = fn

    def __eq__(self, other):
        return self.fn()

    def __hash__(self):
        return 1


class BadHash:
    def __init__(self, fn):
        self.fn = fn

    def __hash__(self):
        return self.fn()


class BadIter:
    def __init__(self, fn):
        self.fn = fn

    def __iter__(self):
        return self.fn()


class BadNext:
    def __init__(self, fn):
        self.fn = fn

    def __iter__(self):
        return self

    def __next__(self):
        return self.fn()


def sites(fn):
    return [
        ('sorted key', lambda: sorted([2, 1], key=fn)),
        ('list.sort key', lambda: [2, 1].sort(key=fn)),
        ('min key', lambda: min([2, 1], key=fn)),
        ('map', lambda: list(map(fn, [1]))),
        ('filter', lambda: list(filter(fn, [1]))),
        ('__eq__ in list', lambda: Eq(fn) in [0]),
        ('__eq__ list.index', lambda: [0].index(Eq(fn))),
        ('__eq__ dict key', lambda: {Eq(fn): 1, Eq(fn): 2}),
        ('__hash__ set', lambda: {BadHash(fn)}),
        ('__hash__ dict', lambda: {}.get(BadHash(fn))),
        ('__iter__', lambda: list(BadIter(fn))),
        ('__next__', lambda: tuple(BadNext(fn))),
        ('__next__ sum', lambda: sum(BadNext(fn))),
        ('nested map in key', lambda: sorted([1, 2], key=lambda v: list(map(fn, [v])))),
    ]


for label, action in sites(fresh):
    try:
        action()
    except ValueError as e:
        print(label, e.args, repr(e), str(e), e.args[2] is payload)

for label, action in sites(same):
    try:
        action()
    except ValueError as e:
        print(label, e is kept, e.args is kept.args)


# A program exception caught by native code and replaced travels as the new one.
def wrapped(v):
    try:
        return sorted([v, 1], key=same)
    except ValueError as e:
        raise TypeError('wrapped', e.args[0])


try:
    list(map(wrapped, [5]))
except TypeError as e:
    print('wrapped', e.args, repr(e))

# A KeyError and an exception with no arguments keep their form across the same calls.
try:
    sorted([1], key=lambda v: {}[('k', v)])
except KeyError as e:
    print('key', e.args, repr(e), str(e))
try:
    list(map(lambda v: [][v], [3]))
except IndexError as e:
    print('index', e.args, repr(e))
