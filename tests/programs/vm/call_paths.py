# cpython
# Method calls, constructor calls and global calls whose target changes between two runs of the
# same call instruction: every run sees what the names bind at that moment.
class Greeter:
    def __init__(self, name):
        self.name = name
    def greet(self, punct):
        return 'hello ' + self.name + punct

def shout(self, punct):
    return 'HEY ' + self.name.upper() + punct

g = Greeter('ann')
h = Greeter('bob')
out = []
for i in range(4):
    if i == 2:
        Greeter.greet = shout
    out.append(g.greet('!'))
print(out)

# An attribute of one instance shadows the class's method for that instance only.
out = []
for i in range(4):
    if i == 1:
        g.greet = lambda punct: 'own ' + punct
    out.append(g.greet('?') + ' / ' + h.greet('?'))
print(out)

# A global rebound in the middle of a loop.
def step(x):
    return x + 1
def other(x):
    return x * 10
total = []
for i in range(5):
    if i == 3:
        step = other
    total.append(step(i))
print(total)

# __init__ replaced on the class between constructions; an __init__ with defaults, with a
# closure cell, and one that returns a value.
class Box:
    def __init__(self, v):
        self.v = v
def init_twice(self, v):
    self.v = v * 2
boxes = []
for i in range(4):
    if i == 2:
        Box.__init__ = init_twice
    boxes.append(Box(i).v)
print(boxes)

class Defaults:
    def __init__(self, a, b=5):
        self.total = a + b
print(Defaults(1).total, Defaults(1, 2).total)

class Cell:
    def __init__(self, a):
        self.get = lambda: a
print(Cell(7).get())

class Bad:
    def __init__(self):
        return 3
try:
    Bad()
except TypeError as e:
    print('TypeError', e)

class Empty:
    pass
print(type(Empty()).__name__)
try:
    Empty(1)
except TypeError as e:
    print('TypeError', e)

# Wrong argument counts reach the same errors as before.
try:
    Box()
except TypeError as e:
    print('TypeError', e)
try:
    g.greet()
except TypeError as e:
    print('TypeError', e)
try:
    h.greet('a', 'b')
except TypeError as e:
    print('TypeError', e)

# An exception raised by __init__ or by a method propagates from the call.
class Fails:
    def __init__(self, x):
        raise ValueError('no ' + str(x))
    def m(self):
        return 1
try:
    Fails(4)
except ValueError as e:
    print('ValueError', e)

class Walker:
    def __init__(self):
        self.depth = 0
    def down(self, n):
        self.depth += 1
        return self.down(n + 1)
w = Walker()
try:
    w.down(0)
except RecursionError:
    print('RecursionError', w.depth > 100)

# Methods with keyword arguments, default values and *args still bind as before.
class Kinds:
    def kw(self, a, b=2):
        return a + b
    def star(self, *args):
        return len(args)
k = Kinds()
print(k.kw(1), k.kw(1, 3), k.kw(a=4), k.kw(1, b=10), k.star(), k.star(1, 2, 3))

# Float powers.
for a, b in [(2.0, 0.5), (2.0, -1.5), (2, 0.5), (2.5, 2), (-2.0, 3.0), (-2.0, 2), (1.0, 1e300),
             (0.0, 2.0), (float('inf'), -1.0), (float('nan'), 0.0), (4.0, 0), (9, -0.5)]:
    print(a, b, a ** b)
x = 16.0
x **= 0.25
print(x)
for a, b in [(0.0, -1.0), (10.0, 400.0), (0, -2.0)]:
    try:
        print(a ** b)
    except ZeroDivisionError:
        print('ZeroDivisionError')
    except OverflowError as e:
        print('OverflowError', e)

# str fields of f-strings, with and without conversion or spec.
name = 'item'
long_name = 'x' * 40
empty = ''
print(f'{name}-{long_name}-{empty}|{name!r}|{name:>6}|{long_name[:3]}|{name}{name}')
