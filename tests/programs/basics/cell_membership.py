# cpython
# Membership tests against a container a nested function reads from its enclosing scope
# (`x in seen`, `x not in seen`), with the jump after the test taken at once or the bool kept
# as a value. Each case also meets what the direct way cannot take: lists, tuples, str and
# ranges, members of equal hash that are other values (1.0, True), ints of equal hash (-1 and
# -2), unhashable items, a name not yet bound, and a container changed between the tests.


def tests(container):
    def probe(x):
        a = 'in' if x in container else 'out'
        b = 'out' if x not in container else 'in'
        c = x in container
        d = x not in container
        e = x in container or 'alt'
        f = x not in container and 'alt'
        return a, b, c, d, e, f

    return probe


containers = [
    {1, 2, 3},
    frozenset({1, 'a'}),
    {1: 'one', 'b': 2},
    {1.0, True},
    {False},
    {-2},
    {-1, -2},
    {2 ** 70},
    {'a': 1, 'ab': 2},
    [1, 2],
    (1, 'a'),
    range(3),
    'abc',
    set(),
    {},
]
items = [1, 2, 0, -1, -2, 1.0, True, False, 'a', 'b', 2 ** 70, (1, 2)]
for k in containers:
    probe = tests(k)
    print(type(k).__name__, len(k), [probe(x) for x in items if isinstance(x, str) or
                                      not isinstance(k, str)])

for k in [{1}, {1: 2}, frozenset(), [1]]:
    probe = tests(k)
    for bad in [[], {}]:
        try:
            print('unhashable', probe(bad))
        except TypeError as err:
            print('TypeError', type(k).__name__, err)
try:
    tests('abc')(1)
except TypeError as err:
    print('TypeError', err)


def later():
    def probe(x):
        return x in seen

    try:
        probe(1)
    except NameError as err:
        print('NameError', err)
    seen = {1}
    print('bound', probe(1), probe(2))
    seen = {2: 'x'}
    print('rebound', probe(1), probe(2))


later()


def changing():
    seen = set()
    order = []

    def visit(x):
        if x in seen:
            return False
        seen.add(x)
        order.append(x)
        return True

    for x in [3, 1, 3, -1, -2, -1, 'a', 'a', 1.0, True, 2 ** 70, 2 ** 70]:
        visit(x)
    seen.discard(3)
    visit(3)
    return order, sorted(seen, key=repr)


print('changing', changing())


def counting():
    hits = {}

    def tally(words):
        n = 0
        for w in words:
            if w not in hits:
                hits[w] = 0
                continue
            hits[w] += 1
            n += 1
        return n

    return tally('a b a c b a'.split()), tally(['a', 'z']), hits


print('counting', counting())
