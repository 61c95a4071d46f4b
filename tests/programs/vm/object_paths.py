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
