# functools.reduce with its initial value given by keyword, the binding errors of its
# positional-only parameters, and calls inside the function that need the host, which are
# refused while the fold runs inside the call.
from functools import reduce

KINDS = [(TypeError, 'TypeError'), (ValueError, 'ValueError'),
         (NotImplementedError, 'NotImplementedError')]


def show(label, f):
    try:
        r = f()
    except Exception as exc:
        kind = [n for c, n in KINDS if type(exc) is c] or ['Exception']
        print(label, '!', kind[0] + ':', exc)
        return
    print(label, '=', repr(r))


show('initial by keyword', lambda: reduce(lambda a, b: a + b, [1, 2], initial=10))
show('initial=None', lambda: reduce(lambda a, b: (a, b), [1, 2], initial=None))
show('initial by keyword, empty', lambda: reduce(lambda a, b: a + b, [], initial='x'))
show('no iterable', lambda: reduce(print))
show('no arguments', lambda: reduce())
show('four arguments', lambda: reduce(print, [1], 2, 3))
show('initial twice', lambda: reduce(print, [1], 2, initial=1))
show('positional-only by keyword', lambda: reduce(function=print, iterable=[1]))
show('unknown keyword', lambda: reduce(print, [1], start=1))
show('open inside', lambda: reduce(lambda a, b: open('x'), [1, 2]))
show('host function inside', lambda: reduce(lambda a, b: some_host_function(a), [1, 2]))
