# cpython
# Which test `in` runs for each kind of container, and what user classes contribute.
class Never:
    def __eq__(self, other):
        return False
    def __hash__(self):
        return 7

class Loud:
    def __init__(self, tag):
        self.tag = tag
    def __eq__(self, other):
        print('eq', self.tag, other)
        return False

class Bag:
    def __init__(self, *items):
        self.items = items
    def __contains__(self, x):
        print('contains', x)
        return x in self.items

x = Never()
print(x in [x], x in (x,), x in {x}, x in {x: 1}, x == x, [x] == [x])
print(Loud('member') in [1, 2])
print(3 in [Loud('a'), 3])
print(2 in Bag(1, 2), 7 not in Bag(1, 2))
it = iter('abcdef')
print('c' in it, ''.join(it))
print('ell' in 'hello', b'\x00' in b'a\x00b', 0 in b'a\x00b', 97 in b'abc')
print(4 in range(0, 10, 2), 5 in range(0, 10, 2), -4 in range(0, -10, -2), 4.0 in range(10), 4.5 in range(10))
for bad in [lambda: 1 in 'abc', lambda: 300 in b'abc', lambda: 'a' in b'abc', lambda: [] in {1: 2}, lambda: {} in {1}]:
    try:
        bad()
    except (TypeError, ValueError) as e:
        print("TypeError" if type(e) is TypeError else "ValueError", e)
