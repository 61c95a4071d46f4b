# cpython
# Container method calls answered where the operands lie (set.add and set.discard of an int,
# list.append and list.pop()), range() of ints, and closures called in place, each next to what
# the direct way cannot take: members of equal hash that are other values (1.0, True), ints of
# equal hash (-1 and -2), str and unhashable elements, frozensets, a set or list that must grow,
# an empty list, other arities, a receiver whose last reference is the call's own, results kept
# as values, and sets whose removed slots are reused.


def attempt(label, call):
    # What the call raised: its kind and message.
    try:
        call()
    except Exception as err:
        for kind, name in [(TypeError, 'TypeError'), (AttributeError, 'AttributeError'),
                           (IndexError, 'IndexError'), (ValueError, 'ValueError')]:
            if isinstance(err, kind):
                print(label, name, err)
                return
        print(label, 'other', err)


def set_calls():
    s = set()
    out = []

    def step(x):
        before = x in s
        r = s.add(x)
        out.append((x, before, x in s, r, len(s)))

    for x in [1, 2, 1, -1, -2, -1, 0, 2 ** 62, -(2 ** 63), 1.0, True, 'a', 'a', 2 ** 70, 3]:
        step(x)
    print('added', out)
    print('members', sorted(s, key=repr))
    for x in [1.0, -2, -1, 5, True, 'a', 2 ** 70]:
        r = s.discard(x)
        print('discard', x, r, sorted(s, key=repr))
    floats = {1.0, 2.5}
    floats.add(1)
    floats.discard(2)
    print('floats', sorted(floats), [type(v).__name__ for v in sorted(floats)])
    bools = {True, False}
    bools.add(1)
    bools.add(0)
    bools.discard(1)
    print('bools', bools)
    for bad in [[1], {}]:
        # The message names the element's kind in another wording than CPython 3.11's.
        try:
            s.add(bad)
        except TypeError:
            print('TypeError add', type(bad).__name__)
        try:
            s.discard(bad)
        except TypeError:
            print('TypeError discard', type(bad).__name__)
    attempt('add two', lambda: s.add(1, 2))
    attempt('discard none', lambda: s.discard())
    attempt('frozen add', lambda: frozenset({1}).add(2))
    print('own', set().add(1), {1, 2}.discard(1))


set_calls()


def order_after_reuse():
    # Elements leave and come back in many orders: the slots they leave are found again by
    # later probes.
    s = set()
    log = []
    for r in range(40):
        x = (r * 7) % 13 - 6
        if x in s:
            s.discard(x)
            s.discard(x + 13)
        else:
            s.add(x)
            s.add(x + 13)
        log.append(sorted(s))
    print('reuse', log[-1], len(log), sum(len(v) for v in log))
    for k in range(20):
        s.add(k * 16)
    for k in range(0, 20, 3):
        s.discard(k * 16)
    print('grown', sorted(s), 32 in s, 48 in s, 5 in s)
    while s:
        s.discard(min(s))
    s.add(7)
    print('emptied', list(s), 7 in s, 0 in s)


order_after_reuse()


def list_calls():
    items = []
    kept = []

    def push(x):
        r = items.append(x)
        kept.append(r)

    for x in [1, 'two', [3], None, 4.5, (6,)]:
        push(x)
    print('appended', items, kept)
    print('popped', items.pop(), items.pop(), items)
    inner = items[2]
    items.pop()
    items.pop()
    inner.append(7)
    print('inner', inner, items)
    while items:
        items.pop()
    attempt('pop empty', lambda: items.pop())
    attempt('append none', lambda: items.append())
    attempt('append two', lambda: items.append(1, 2))
    print('pop index', [1, 2, 3].pop(0), [1, 2, 3].pop(-2))
    print('own', [].append(1), [5, 6].pop())
    grown = []
    for i in range(100):
        grown.append(i * i)
    print('grown', len(grown), grown[-1], sum(grown))
    attempt('tuple append', lambda: (1, 2).append(3))


list_calls()


class Bag:
    def __init__(self):
        self.seen = []

    def add(self, x):
        self.seen.append(x)
        return len(self.seen)

    def pop(self):
        return 'bag'

    def append(self, x):
        return ('bag', x)


def lookalikes(things):
    return [(t.add(1), t.pop(), t.append(2)) if isinstance(t, Bag) else t.add(1) for t in things]


print('lookalikes', lookalikes([Bag(), {3}, Bag()]))


def ranges(a, b, c):
    made = [range(a), range(a, b), range(a, b, c), range(b, a, c), range(c)]
    return [(len(r), list(r) if len(r) < 20 else (r[0], r[-1])) for r in made]


for a, b, c in [(5, 2, 1), (2, 6, 3), (10, 0, -3), (0, 0, 4), (-3, 3, -1), (2 ** 62, 2 ** 62 + 3, 1),
                (True, 3, True), (False, True, 2)]:
    print('range', a, b, c, ranges(a, b, c))
print('module', list(range(4)), list(range(1, 4)), list(range(6, 0, -2)), list(range(True)))
for bad in [(1, 2, 0), (1.5, 2, 1), ('3', 1, 1), (None, 1, 1), (0, 1.0, 1), (0, 2, 0.5)]:
    attempt('range', lambda: ranges(*bad))
for n in [0, 1, 4]:
    attempt('unpacked', lambda: print(range(*range(n))))
attempt('four', lambda: range(1, 2, 3, 4))
attempt('none', lambda: range())


def shadowed(n):
    range = lambda k: [k, k]
    return range(n)


print('shadowed', shadowed(3))


def closures():
    total = [0]
    seen = set()

    def walk(depth, tag):
        total[0] += 1
        seen.add(depth)
        if depth < 3:
            walk(depth + 1, tag)
            walk(depth + 2, tag)
        return tag

    print('walk', walk(0, 'x'), total, sorted(seen))

    def counter(start):
        def bump():
            nonlocal start
            start += 1
            return start

        return bump

    b = counter(10)
    print('cell param', b(), b(), counter(0)())

    def with_default(a, b=2):
        return a + b + total[0]

    print('defaults', with_default(1), with_default(1, 1))
    # The messages without the function's name (its qualified form is not shown).
    for call in [lambda: walk(1), lambda: walk(1, 2, 3)]:
        try:
            call()
        except TypeError as err:
            print('TypeError', str(err).split('() ')[1])


closures()


def chained_tests():
    # `or` and `and` chains of membership tests on sets a nested function reads, each in an
    # `if`, a `while`, a `not` and a value: the jump that leaves a chain lands on the test of the
    # statement.
    s = {1, 2, 3}
    t = {3, 4}

    def conditions(x, y):
        out = []
        if x in s or y in t:
            out.append('or')
        if x not in s and y not in t:
            out.append('nand')
        if x in s and y in t:
            out.append('and')
        if not (x in s or y in t):
            out.append('not-or')
        if x in s or y in t or x + y in s:
            out.append('or3')
        n = 0
        while n < 3 and (x + n in s or y + n in t):
            n += 1
        out.append(n)
        out.append(x in s or y in t)
        out.append(x not in s and 'no')
        return out

    return [conditions(x, y) for x in [0, 1, 3, 5] for y in [-1, 3, 4]]


print('chains', chained_tests())
