# cpython
# getattr, hasattr, setattr, isinstance, type, len, id, hash and repr on everyday values.
class Point:
    dims = 2

    def __init__(self, x, y):
        self.x = x
        self.y = y

    def __repr__(self):
        return f"Point({self.x}, {self.y})"


p = Point(1, 2)
for name in ["x", "y", "z", "dims"]:
    print(name, hasattr(p, name), getattr(p, name, "-"))

fields = {"colour": "red", "size": 3}
for k, v in fields.items():
    setattr(p, k, v)
print(p.colour, getattr(p, "size"), repr(p))

shapes = [1, True, 2.5, "s", [p], (p,), {"p": p}, {1}, None, p, ValueError("bad")]
for s in shapes:
    kinds = [t.__name__ for t in (int, bool, float, str, list, tuple, dict, set, Point) if isinstance(s, t)]
    name = "ValueError" if type(s) is ValueError else type(s).__name__
    print(name, kinds, isinstance(s, (Exception, Point)))

sized = ["abc", "\u00e9t\u00e9", b"xyz", [1, 2], (), {1: 2}, {3}, range(2, 20, 5)]
print([len(x) for x in sized])
for x in [p, 4, None]:
    try:
        len(x)
    except TypeError as e:
        print(e)

print(hash(-1), hash(7) == hash(7.0), hash("k") == hash("k"), id(p) == id(p))
try:
    hash([p])
except TypeError as e:
    print(e)

Made = type("Made", (), {"greet": lambda self: "hello", "n": 4})
m = Made()
print(type(m) is Made, m.greet(), Made.n, Made.__doc__, isinstance(m, Made), isinstance(p, Made))
print(repr([1, "two", (3,), {4: None}, set(), [[]], ()]))
getattr(p, "missing")
