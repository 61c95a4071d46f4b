# cpython
a, b = 1, 2
a, b = b, a
print(a, b)
x, *y = [1, 2, 3]
*p, q = 'abc'
m, *n, o = range(5)
print(x, y, p, q, m, n, o)
(c, d), e = (1, 2), 3
print(c, d, e)
first, *rest = [1]
print(first, rest)
