# cpython
# dict.get, attribute loads and stores, method calls and constructor calls whose operands change
# between two runs of the same instruction: every run answers what the operands hold then.

# dict.get on every kind of key and dict: found, missing with and without a default, keys that
# compare equal across kinds, and keys that cannot be hashed.
d = {'a': 1, 2: 'two', (1, 2): 'pair', 1.5: 'float', None: 'none'}
for k in ['a', 'b', 2, 2.0, True, 1, (1, 2), 1.5, None, 'a' + '', ''.join(['a'])]:
    print(repr(k), d.get(k), d.get(k, 'dflt'))
for bad in [[1], {}, {1}]:
    try:
        d.get(bad)
    except TypeError as e:
        print('TypeError', 'unhashable type' in str(e))
    try:
        d.get(bad, 0)
    except TypeError as e:
        print('TypeError', 'unhashable type' in str(e))
try:
    d.get()
except TypeError as e:
    print('TypeError', e)
try:
    d.get(1, 2, 3)
except TypeError as e:
    print('TypeError', e)

# One get instruction run over a dict, a str, a list and an instance with its own get.
class Getter:
    def get(self, k, default=None):
        return ('getter', k, default)
for obj in [{'k': 'v'}, Getter(), {}, dict(k=3)]:
    print(obj.get('k'), obj.get('k', '-'))
for obj in ['text', [1]]:
    try:
        obj.get('k')
    except AttributeError as e:
        print('AttributeError', e)

# A counting loop whose keys are str objects made at run time (equal texts, distinct objects),
# and one whose values are replaced while it runs.
words = ['w' + str(i % 5) for i in range(40)]
counts = {}
for w in words:
    counts[w] = counts.get(w, 0) + 1
print(counts)
seen = {}
for i in range(6):
    k = 'k' + str(i % 2)
    seen[k] = seen.get(k, []) + [i]
print(seen)

# Sort keys and callbacks from native code: plain functions, lambdas, functions with defaults
# or closures, and wrong argument counts.
rows = [[3, 1], [1, 2], [2, 0], [1, 1]]
print(sorted(rows, key=lambda r: (sum(r), r[0])))
print(sorted(rows, key=lambda r: r[1], reverse=True))
def second(r):
    return r[1]
print(sorted(rows, key=second), max(rows, key=second), min(rows, key=second))
def with_default(r, extra=10):
    return r[0] + extra
print(sorted(rows, key=with_default))
scale = -1
print(sorted(rows, key=lambda r: scale * r[0]))
print(list(map(lambda a, b: a * b, [1, 2, 3], [4, 5, 6])))
try:
    sorted(rows, key=lambda: 0)
except TypeError as e:
    print('TypeError', e)
try:
    sorted(rows, key=lambda a, b: 0)
except TypeError as e:
    print('TypeError', e)
def deep(r):
    return deep(r)
try:
    sorted(rows, key=deep)
except RecursionError:
    print('RecursionError')

# Sorts whose keys or items are all ints, or tuples decided by int items, against sorts that
# need the full comparison: stability, reverse, equal keys, mixed kinds, lengths, and a list
# changed by its own key function while sorted() works on its copy.
nums = [5, -3, 9, 0, 5, 2, -3, 7, 2 ** 40, -(2 ** 40)]
print(sorted(nums), sorted(nums, reverse=True), sorted(tuple(nums)))
words = ['pear', 'fig', 'apple', 'kiwi', 'date', 'plum', 'lime']
print(sorted(words, key=len), sorted(words, key=len, reverse=True))
print(sorted(words, key=lambda w: (len(w), w)), sorted(words, key=lambda w: (len(w), -ord(w[0]))))
print(sorted([(1, 2), (1,), (1, 2, 0), (), (0, 9), (1, 2)]))
print(sorted([(1, 'b'), (1, 'a'), (0, 'z'), (1, True), (1, 0.5)], key=lambda t: (t[0], str(t[1]))))
print(sorted([(2, 1.5), (2, 1), (1, float('inf')), (2, True)]))
print(sorted([(True, 1), (1, 0), (0, 2), (False, 1)]))
pairs = [(i % 3, -i) for i in range(9)]
print(sorted(pairs, key=lambda p: p[0]), sorted(pairs, key=lambda p: p[0], reverse=True))
print(sorted(pairs, key=lambda p: (p[0], p[1] % 2)))
grow = [3, 1, 2]
print(sorted(grow, key=lambda v: grow.append(v) or v), len(grow))
try:
    sorted([(1, 2), (1, 'x')])
except TypeError:
    print('TypeError')
try:
    sorted([3, 'a', 1])
except TypeError as e:
    print('TypeError', e)
ints = [9, 1, 8, 2]
ints.sort()
print(ints, max([(1, 2), (1, 3), (0, 9)]), min([(1, 2), (1, 3), (0, 9)]))

# One attribute instruction over instances whose attributes sit at other places: other classes,
# other assignment orders, an attribute found on the class until the instance gets its own, a
# class attribute replaced, and a value replaced through another instruction.
class AB:
    kind = 'ab'
    def __init__(self, first):
        if first:
            self.a = 1
            self.b = 2
        else:
            self.b = 20
            self.a = 10
class Other:
    def __init__(self):
        self.z = 0
        self.y = 0
        self.a = 'other'
def read_a(o):
    return o.a
def read_kind(o):
    return o.kind
objs = [AB(True), AB(False), Other(), AB(True), Other()]
print([read_a(o) for o in objs])
x = AB(True)
out = []
for i in range(5):
    if i == 2:
        x.kind = 'own'
    if i == 3:
        AB.kind = 'changed'
    out.append(read_kind(x) + '/' + read_kind(AB(False)))
print(out)
def write_a(o, v):
    o.a = v
for o in objs:
    write_a(o, read_a(o) * 2)
objs[0].a = 'direct'
print([read_a(o) for o in objs], objs[1].b)

# One method call instruction over instances of classes holding the method at other places,
# and one constructor call instruction over classes whose __init__ sits at other places or is
# missing.
class M1:
    def m(self, v):
        return ('M1', v)
class M2:
    x = 1
    y = 2
    def other(self):
        return 0
    def m(self, v):
        return ('M2', v)
print([o.m(i) for i, o in enumerate([M1(), M2(), M1(), M2()])])
class I1:
    def __init__(self, v):
        self.v = v
class I2:
    tag = 't'
    def helper(self):
        return 1
    def __init__(self, v):
        self.v = -v
class I3:
    pass
made = []
for i, cls in enumerate([I1, I2, I1, I2, I3, I1]):
    try:
        made.append(cls(i).v)
    except TypeError as e:
        made.append(str(e))
print(made)

# sum over lists and tuples: ints past the 64-bit range, floats and bools among ints, a start
# value, and lists joined from [].
print(sum([1, 2, 3]), sum((4, 5)), sum([]), sum([], 7), sum([2 ** 62, 2 ** 62, 2 ** 62]))
print(sum([-(2 ** 63), -1]), sum([1, 2.5, True]), sum([True, True]), sum([[1], [2]], []))
print(sum([1, 2], 0.5), sum(range(10)), sum(x * x for x in range(4)))
try:
    sum([1, 'a'])
except TypeError as e:
    print('TypeError', e)
try:
    sum(['a', 'b'], '')
except TypeError as e:
    print('TypeError', e)

# List comprehensions and appends to a list built by a comprehension.
grid = [[i * j for j in range(3)] for i in range(3)]
flat = [v for row in grid for v in row if v % 2 == 0]
print(grid, flat, [[v] for v in flat][-1])
