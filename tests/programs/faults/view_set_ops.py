# cpython
# A dict view meeting a set: an item that holds a list cannot be hashed, wherever the operator
# needs its hash.
cases = [
    lambda: {1: []}.items() & {(1, 2)},
    lambda: {(1, 2)} & {1: []}.items(),
    lambda: {1: []}.items() & {1: []}.items(),
    lambda: {1: []}.items() & [(1, [])],
    lambda: {1: []}.items() | set(),
    lambda: {1: []}.items() - set(),
    lambda: {1: []}.items() ^ set(),
    lambda: set() | {1: []}.items(),
    lambda: {1: []}.items() & set(),
    lambda: {1: []}.items() & [(1, 2)],
    lambda: set() & {1: []}.items(),
    lambda: frozenset() & {1: []}.items(),
    lambda: [] & {1: []}.items(),
    lambda: {1: []}.items() & {}.keys(),
    lambda: {1: 2}.items() & [(1, [])],
    lambda: {1: [], 2: 3}.items() & [(2, 3), (2, 3), 5, (1,)],
    lambda: {1: 'a', 2: 'b'}.keys() & [2, 3],
    lambda: {1: 'a', 2: 'b'}.keys() & {2, 3, 4},
    lambda: {2, 3} & {1: 'a', 2: 'b'}.keys(),
    lambda: {1: 'a'}.keys() & [[1]],
    lambda: {1: 'a', 2: 'b', 3: 'c'}.keys() & {2: 0}.keys(),
    lambda: {2: 0}.keys() & {1: 'a', 2: 'b', 3: 'c'}.keys(),
    lambda: {1: 'a', 2: 'b'}.items() & {(1, 'a'), (2, 'x'), (3, 'c')},
    lambda: {(1, 'a'), (2, 'x'), (3, 'c')} & {1: 'a', 2: 'b'}.items(),
    lambda: {1: 'a'}.items() & set([(1, 'a')]),
    lambda: {1: 'a'}.keys() | [2],
    lambda: {1: 'a'}.keys() - {1},
    lambda: {1: 'a'}.keys() ^ {1, 2},
]
for i, case in enumerate(cases):
    try:
        r = case()
        print(i, type(r), sorted(r, key=repr))
    except TypeError as e:
        # The text names the list either way; 3.14 also names the set element's type.
        print(i, 'TypeError', "unhashable type: 'list'" in str(e))
