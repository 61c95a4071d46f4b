# cpython
# Every KeyError the machine raises carries the key itself: args, str, repr and identity.
from collections import Counter, defaultdict


class Key:
    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return self.n

    def __eq__(self, other):
        return isinstance(other, Key) and other.n == self.n

    def __repr__(self):
        return 'Key(' + str(self.n) + ')'


def show(label, action, key):
    try:
        action()
    except KeyError as e:
        print(label, e.args, repr(e), str(e), len(e.args))
        if key is not None:
            print('  same key:', e.args[0] == key, type(e.args[0]) is type(key))
            if isinstance(key, (tuple, Key)):
                print('  identical:', e.args[0] is key)
    else:
        print(label, 'no error')


tuple_key = (1, ('a', 2.5))
instance_key = Key(7)
keys = [5, 'z', '', "it's", 2.5, None, True, -(10 ** 30), tuple_key, frozenset({3}),
        instance_key, b'by']
for k in keys:
    show('getitem', lambda: {}[k], k)
    show('getitem-miss', lambda: {'other': 1, 99: 2}[k], k)
    show('pop', lambda: {}.pop(k), k)
    show('set.remove', lambda: set().remove(k), k)
    show('set.remove-miss', lambda: {'other', 99}.remove(k), k)
    show('frozen-miss', lambda: {frozenset({1}): 0}[k], k)
    show('counter.pop', lambda: Counter('ab').pop(k), k)
    show('defaultdict-nofactory', lambda: defaultdict()[k], k)
    show('defaultdict.pop', lambda: defaultdict(list).pop(k), k)

# Message texts of the machine's own KeyErrors: the argument is the text itself.
show('popitem', lambda: {}.popitem(), None)
show('set.pop', lambda: set().pop(), None)

# A KeyError given by the program keeps what it was given.
try:
    raise KeyError(instance_key, 2)
except KeyError as e:
    print(e.args, repr(e), str(e), e.args[0] is instance_key)
try:
    raise KeyError()
except KeyError as e:
    print(e.args, repr(e), repr(str(e)))

# The key travels through a handler that re-raises and through a nested call.
def lookup(d, k):
    return d[k]

try:
    sorted([1, 2], key=lambda v: lookup({}, tuple_key))
except KeyError as e:
    print('nested', e.args, e.args[0] is tuple_key)
try:
    try:
        {}[instance_key]
    except KeyError:
        raise
except KeyError as e:
    print('reraised', e.args, e.args[0] is instance_key)
