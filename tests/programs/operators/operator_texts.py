# The operator rows whose texts or results are this interpreter's own (hand-written
# expectations): repetition by a non-count and tuple or bytes concatenation name both operand
# types; only += names its in-place operator; a negative big count repeats nothing; an items
# view meeting a set hashes its items, and an unhashable value met while an items view becomes a
# set names the set element.
for label, fn in [("list*list", lambda: [1] * [2]), ("str*float", lambda: "ab" * 2.5),
                  ("float*list", lambda: 2.5 * [1]), ("tuple+list", lambda: (1,) + [1]),
                  ("bytes+int", lambda: b"a" + 1), ("str*str", lambda: "a" * "b")]:
    try:
        fn()
    except TypeError as err:
        print(label, err)
x = 1
try:
    x -= "a"
except TypeError as err:
    print(err)
s = {1}
try:
    s |= [2]
except TypeError as err:
    print(err)
try:
    x @ 2
except NotImplementedError as err:
    print(err)
print([None] * (-2**70), "ab" * -(10**30))
for fn in (lambda: {1: []}.items() & {(1, 2)}, lambda: {1: []}.items() & {(1, 3), (2, 4)}):
    try:
        print(fn())
    except TypeError as err:
        print(err)
try:
    {1: []}.items() | set()
except TypeError as err:
    print(err)
