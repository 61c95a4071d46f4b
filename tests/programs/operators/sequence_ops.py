# cpython
# Concatenation and repetition of the sequence kinds, with the counts and error texts.
print("" + "", "a" + "", "ab" + "cd", b"" + b"", b"a" + b"bc")
print([1] + [2, 3], (1,) + (2,), () + (), [] + [], (1,) + () + (2, 3))
print("ab" * 3, 3 * "ab", "ab" * 0, "ab" * -2, repr("a" * 1), b"" * 5, b"xy" * 2, 2 * b"z")
print([1, 2] * 2, 2 * [0], (1,) * 0, (1, 2) * True, [] * 10**30, -1 * [5])
print(deque([1, 2, 3], maxlen=2) * 3, "x" * (2**64 // 2**64), [1] * False)
print(True * True, 3 * True, 2**62 * 4, 2.0 * True, (2**53 + 3) + 0.0)
nested = [[0]] * 2
nested[0].append(1)
print(nested)
for label, fn in [("str+int", lambda: "a" + 1), ("int+str", lambda: 1 + "a"),
                  ("list+tuple", lambda: [1] + (1,)), ("bytes+str", lambda: b"a" + "a"),
                  ("list*huge", lambda: [0] * 2**64),
                  ("none+none", lambda: None + None), ("str-str", lambda: "a" - "b"),
                  ("list<<1", lambda: [1] << 1), ("str/int", lambda: "a" / 1)]:
    try:
        fn()
        print(label, "no error")
    except (TypeError, OverflowError) as err:
        print(label, "TypeError" if type(err) is TypeError else "OverflowError", err)
x = [1]
try:
    x += 1
except TypeError as err:
    print(err)
try:
    s = "a"
    s += 1
except TypeError as err:
    print(err)
l = [1, 2]
print(l + l, l * 3, (l,) * 2)
big = 10**30
print(big * [1] if False else [1] * -big, "z" * (big - big + 2))
