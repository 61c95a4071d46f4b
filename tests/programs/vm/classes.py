# cpython
class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def norm2(self):
        return self.x * self.x + self.y * self.y

    def __repr__(self):
        return f'Point({self.x}, {self.y})'

p = Point(3, 4)
print(p, p.norm2(), p.x)
pts = [Point(i, i + 1) for i in range(3)]
print(pts, sum(q.norm2() for q in pts) if False else [q.norm2() for q in pts])
class Empty:
    pass
e = Empty()
e.tag = 'set later'
print(e.tag, isinstance(e, Empty), isinstance(p, Empty))
try:
    Empty(1)
except TypeError as err:
    print('TypeError', err)
class BadInit:
    def __init__(self):
        return 0
try:
    BadInit()
except TypeError as err:
    print(err)
