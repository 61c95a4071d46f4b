# cpython
# Method calls on containers and user classes, as a small inventory program would make them.
class Item:
    def __init__(self, name, qty):
        self.name = name
        self.qty = qty

    def take(self, n):
        if n > self.qty:
            raise ValueError('only ' + str(self.qty) + ' left')
        self.qty -= n
        return self.qty


class Store:
    def __init__(self):
        self.items = {}
        self.log = []

    def add(self, name, qty=1):
        item = self.items.setdefault(name, Item(name, 0))
        item.qty += qty
        self.log.append(('add', name, qty))
        return item

    def take(self, name, n):
        try:
            left = self.items[name].take(n)
        except KeyError as e:
            self.log.append(('missing', str(e)))
            return None
        except ValueError as e:
            self.log.append(('short', str(e)))
            return None
        self.log.append(('take', name, n))
        return left


s = Store()
s.add('bolt', 5)
s.add('nut')
s.add('bolt', 2)
print(s.take('bolt', 3), s.take('nut', 4), s.take('gear', 1))
print(s.log)
names = sorted(s.items.keys())
print(names, [s.items[n].qty for n in names])
counts = {}
for entry in s.log:
    counts[entry[0]] = counts.get(entry[0], 0) + 1
print(sorted(counts.items()), list(counts.values()).count(1))
seen = set()
for entry in s.log:
    seen.add(entry[0])
seen.discard('add')
print(sorted(seen), ('add', 'bolt', 5) in s.log, s.log.index(('add', 'nut', 1)))
stack = [1, 2, 3]
stack.extend(range(4, 6))
stack.insert(0, 0)
while stack:
    v = stack.pop()
    if v % 2:
        continue
    print('even', v)
try:
    stack.pop()
except IndexError as e:
    print('empty:', e)
try:
    s.nothing()
except AttributeError as e:
    print(e)
print(Store.add(s, 'washer').qty, s.items['washer'].__class__ is Item)
