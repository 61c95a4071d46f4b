# cpython
# Method calls whose result a statement discards (the Pop after the call taken with it): the
# result is dropped exactly once, whatever it is, and every effect of the call stays.
import math


class Box:
    def __init__(self, v):
        self.v = v

    def get(self):
        return [self.v]


items = [Box(i) for i in range(5)]
keep = items[3]
items.pop()
items.pop()
items.append(Box('new'))
items.append(keep)
print('list', [b.v for b in items], keep.v, len(items))
nested = [[1, 2], [3]]
inner = nested[0]
nested.pop(0)
print('popped', nested, inner)
s = set()
s.add(3)
s.add(3)
s.discard(4)
s.discard(3)
s.add((1, 2))
s.add('w')
print('set', sorted(s, key=repr))
d = {'a': 1}
d.get('a')
d.get('zz', 0)
d.setdefault('b', [])
d.update(c=3)
print('dict', d)
'text'.upper()
w = 'word'
w.strip('w')
print('str', w)
items[0].get()
math.sqrt(4.0)
math.cos(0.5)
math.floor(2.5)
b = Box(7)
b.get()
print('box', b.get(), b.v)
try:
    [].pop()
except IndexError as e:
    print('IndexError', e)
try:
    s.remove(99)
except KeyError as e:
    print('KeyError', e)
for i in range(3):
    items.pop()
    items.append(Box(i))
print('loop', [b.v for b in items])
