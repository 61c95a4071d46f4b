# cpython
# functools.reduce: the fold order, the empty and one-item cases, an explicit initial value,
# and the errors of the iterable, the function and the function's own exceptions.
from functools import reduce

KINDS = [(TypeError, 'TypeError'), (ValueError, 'ValueError'), (KeyError, 'KeyError'),
         (ZeroDivisionError, 'ZeroDivisionError'), (RuntimeError, 'RuntimeError')]


def show(label, f):
    try:
        r = f()
    except Exception as exc:
        kind = [n for c, n in KINDS if type(exc) is c] or ['Exception']
        print(label, '!', kind[0] + ':', exc)
        return
    print(label, '=', repr(r))


calls = []


def add(a, b):
    calls.append((a, b))
    return a + b


show('sum', lambda: reduce(add, [1, 2, 3, 4]))
print('calls', calls)
calls.clear()
show('empty', lambda: reduce(add, []))
show('empty with initial', lambda: reduce(add, [], 5))
show('one item', lambda: reduce(add, [7]))
show('one item with initial', lambda: reduce(add, [7], 1))
print('calls', calls)
calls.clear()
show('initial None', lambda: reduce(lambda a, b: (a, b), [1, 2, 3], None))
show('strings', lambda: reduce(add, 'abc'))
show('generator', lambda: reduce(add, (i * i for i in range(5))))
show('range', lambda: reduce(lambda a, b: a * b, range(1, 21)))
show('dict keys', lambda: reduce(add, {'x': 1, 'y': 2}))
show('builtin', lambda: reduce(max, [3, 9, 2]))
show('not iterable', lambda: reduce(add, 5))
show('None iterable', lambda: reduce(add, None))
show('not callable', lambda: reduce(5, [1, 2]))
show('not callable one item', lambda: reduce(5, [1]))
show('not callable empty', lambda: reduce(5, []))


def one(a):
    return a


show('wrong arity', lambda: reduce(one, [1, 2]))


def third(a, b):
    calls.append((a, b))
    if b == 3:
        raise ValueError('third item')
    return a + b


show('error on third item', lambda: reduce(third, [1, 2, 3, 4]))
print('calls', calls)


class Boom:
    def __iter__(self):
        return self

    def __next__(self):
        raise RuntimeError('iteration failed')


show('iterator error', lambda: reduce(add, Boom()))
show('iterator error with initial', lambda: reduce(add, Boom(), 0))


class BadIter:
    def __iter__(self):
        raise KeyError('from __iter__')


show('__iter__ raises KeyError', lambda: reduce(add, BadIter()))
show('nested', lambda: reduce(lambda a, b: a + reduce(add, b), [[1, 2], [3, 4]], 0))
