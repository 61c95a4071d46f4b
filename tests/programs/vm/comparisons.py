# cpython
print(1 < 2, 2 <= 2, 3 > 4, 1 == 1.0, 'a' < 'b', [1, 2] < [1, 3], (1, 2) == (1, 2))
print(1 != 2, None is None, 1 is not None, 2 in [1, 2], 'bc' in 'abcd', 3 not in (1, 2))
print(0.0 is -0.0, 1 < 2 < 3, 3 > 2 > 5)
a = [1]
b = a
print(a is b, a is [1], a == [1])
