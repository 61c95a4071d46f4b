# cpython
# Operations that run in deadline-checked steps give the exact results of one library call.
m = 10 ** 1500 + 7
for base, exp, mod in [(3, 10 ** 1000, m), (2, 10 ** 1000 + 1, m), (-5, 10 ** 1000, m),
                       (12345, 10 ** 1000, -m), (3, -(10 ** 1000), m), (0, 10 ** 1000, m),
                       (10 ** 1499, 2 ** 4000 - 1, m), (7, 2 ** 4000, 2 ** 5000)]:
    r = pow(base, exp, mod)
    print(r % (10 ** 40), r % (2 ** 61 - 1), r < 0)
for base, exp in [(3, 100000), (7, 123457), (-3, 100001), (2 ** 64 + 1, 5000), (-(10 ** 20), 9999)]:
    x = base ** exp
    print(x % (10 ** 40), x % (2 ** 61 - 1), x < 0)
big = 7 ** 50000
print((big * big) % (10 ** 30), divmod(big * big + 5, big)[1], (big * 3 + 1) // big)
# Substring search over long texts, found and not found, at window edges.
hay = 'a' * (1 << 22) + 'b' + 'a' * 10
print('a' * 5000 + 'b' in hay, 'ab' in hay, 'ba' * 2 in hay, 'b' + 'a' * 10 in hay,
      'b' + 'a' * 11 in hay, '' in hay, 'c' in hay)
hay2 = 'xy' * (1 << 22)
print('yx' * 3000 in hay2, 'yy' in hay2, hay2[(1 << 22) - 3:(1 << 22) + 5] in hay2)
# Concatenation copies every item, also of long lists.
l = list(range(100000))
for _ in range(4):
    l = l + l
print(len(l), l[123456], l[-1], sum(l[:1000]), (l + [None])[-2:], len(tuple(l) + (1,)))
# Long quotients come in deadline-checked pieces; every sign gives Python's floor rules.
a = 7 ** (2 * 10 ** 6) + 12345
b = 3 ** 10000 + 1
for x, y in [(a, b), (-a, b), (a, -b), (-a, -b), (a * b, b), (-(a * b), b), (a, 3 ** 60000)]:
    q, r = divmod(x, y)
    print(q % (10 ** 40), q % (2 ** 61 - 1), q < 0, r % (10 ** 40), r < 0, x // y == q,
          x % y == r)
# A sort that fails part of the way keeps every item.
l = list(range(200000, 0, -1)) + ['x'] + list(range(5))
try:
    l.sort()
except TypeError as e:
    print(isinstance(e, TypeError))
ints = sorted(v for v in l if v != 'x')
print(len(l), l.count('x'), ints == sorted(list(range(1, 200001)) + list(range(5))))
print(sorted(range(300000, 0, -1), key=lambda v: -v)[:3], sorted(range(10 ** 6, 0, -1))[-3:])
