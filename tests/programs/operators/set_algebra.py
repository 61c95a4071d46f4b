# cpython
# Set, frozenset and dict-view algebra: content (sorted, as set display order is the hash
# table's) and result type.
def show(label, x):
    print(label, type(x).__name__, sorted(x, key=repr))

s = {1, 2, 3}
f = {3, 4}
d = {1: "a", 2: "b", 5: "c"}
cases = [
    ("s|f", lambda: s | f), ("s&f", lambda: s & f), ("s-f", lambda: s - f), ("s^f", lambda: s ^ f),
    ("f|s", lambda: f | s), ("f&s", lambda: f & s), ("f-s", lambda: f - s), ("f^s", lambda: f ^ s),
    ("big&", lambda: set(range(100)) & {5, 200, 50}), ("&big", lambda: {5, 200, 50} & set(range(100))),
    ("mixed", lambda: {1, 1.0, True, "1"} | {2, (1, 2)}), ("nums", lambda: {0, 0.0, False} ^ {-0.0}),
    ("s|set()", lambda: s | set()), ("set()&s", lambda: set() & s), ("s^s", lambda: s ^ s),
    ("keys|list", lambda: d.keys() | [3, 1, 3]), ("list|keys", lambda: [3, 1, 3] | d.keys()),
    ("keys&list", lambda: d.keys() & [3, 1, 3]), ("list&keys", lambda: [3, 1, 3] & d.keys()),
    ("keys-list", lambda: d.keys() - [2]), ("list-keys", lambda: [3, 1, 2] - d.keys()),
    ("keys^tuple", lambda: d.keys() ^ (1, 9)), ("tuple^keys", lambda: (1, 9) ^ d.keys()),
    ("keys&keys", lambda: d.keys() & {5: 0, 6: 0}.keys()), ("s|keys", lambda: s | d.keys()),
    ("s-keys", lambda: s - d.keys()), ("keys|s", lambda: d.keys() | s),
    ("items&list", lambda: d.items() & [(1, "a"), (2, "x"), 7]),
    ("items|set", lambda: d.items() | {(9, 9)}), ("items-items", lambda: d.items() - {1: "a"}.items()),
    ("items& empty", lambda: {1: []}.items() & []),
    ("dict-keys", lambda: {1: 2} - {}.keys()),
    ("keys&str", lambda: {"a": 1, "b": 2}.keys() & "abc"),
]
for label, fn in cases:
    try:
        show(label, fn())
    except TypeError as err:
        print(label, "TypeError:", err)

errors = [
    ("s|list", lambda: s | [2]), ("s&list", lambda: {1, 2} & [2]), ("s-list", lambda: {1, 2} - [2]),
    ("s^tuple", lambda: s ^ (1,)), ("keys&int", lambda: d.keys() & 5), ("int&keys", lambda: 5 & d.keys()),
    ("keys-int", lambda: {1: 0}.keys() - 5), ("values-set", lambda: {1: 2}.values() - {2}),
    ("dict^dict", lambda: {"a": 1} ^ {"a": 1}),
    ("dict&dict", lambda: {"a": 1} & {"a": 1}), ("dict-dict", lambda: {"a": 1} - {"a": 1}),
    ("dict|list", lambda: {"a": 1} | [1]), ("set+set", lambda: s + s),
]
for label, fn in errors:
    try:
        fn()
        print(label, "no error")
    except TypeError as err:
        print(label, "TypeError:", err)

print({1: "a", 2: "b"} | {2: "B", 3: "c"})
print({} | {})
u = {"k": 1}
v = u | {}
print(v, v is u)
a = b = {1}
a = a | {2}
print(sorted(a), sorted(b))
print(True & False, True ^ True, True | 2, 1 ^ True, -1 & 2**70, (2**64 + 5) & 7)
