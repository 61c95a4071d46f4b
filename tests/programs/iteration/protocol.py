# cpython
# Program classes in the iteration protocol: __iter__ and __next__ run for for-loops, unpacking,
# next() and the builtins; their errors pass through and StopIteration ends the walk.

class Count:
    def __init__(self, n):
        self.n = n
        self.i = 0

    def __iter__(self):
        return self

    def __next__(self):
        if self.i >= self.n:
            raise StopIteration
        self.i += 1
        return self.i


class Bag:
    def __init__(self, *items):
        self.items = list(items)

    def __iter__(self):
        return iter(self.items)


for x in Count(3):
    print('count', x)
print(list(Count(4)), sum(Count(5)), max(Bag(3, 9, 2)), sorted(Bag('b', 'a')))
a, b = Bag(1, 2)
print(a, b)
c = Count(2)
print(next(c), next(c), next(c, 'end'))
try:
    next(c)
except StopIteration:
    print('stop')
print(iter(c) is c, list(zip(Count(2), Bag('x', 'y', 'z'))))
print(list(enumerate(Bag('p', 'q'), 1)), list(map(str, Count(3))))
print(any(Count(0)), all(Bag(1, 1)), list(filter(None, Bag(0, 1, 2))))


def kind(e):
    k = ''
    for c in repr(e):
        if c == '(':
            return k
        k += c


class NotIter:
    __iter__ = None


class ListIter:
    def __iter__(self):
        return [1, 2]


class NoNext:
    def __iter__(self):
        return self


class Raises:
    def __iter__(self):
        return self

    def __next__(self):
        raise KeyError('from next')


class IterRaises:
    def __iter__(self):
        raise ValueError('from iter')


for label, make in [('not iterable', NotIter), ('list', ListIter), ('no next', NoNext),
                    ('raises', Raises), ('iter raises', IterRaises)]:
    for use in ('for', 'list', 'sum', 'unpack', 'sorted'):
        try:
            if use == 'for':
                for x in make():
                    pass
            elif use == 'list':
                list(make())
            elif use == 'sum':
                sum(make())
            elif use == 'unpack':
                p, q = make()
            else:
                sorted(make())
            print(label, use, 'ok')
        except Exception as e:
            print(label, use, kind(e), e)

for value in (5, None, len, 2.5):
    try:
        iter(value)
    except TypeError as e:
        print(e)
    try:
        next(value)
    except TypeError as e:
        print(e)
try:
    a, b = 5
except TypeError as e:
    print(e)
try:
    a, b = NotIter()
except TypeError as e:
    print(e)
