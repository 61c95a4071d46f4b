# cpython
# In-place operators on mutable receivers change the object that every alias sees; on
# immutable receivers they rebind the name only.
a = b = [1]
a *= 2
print(a, b, a is b)
l = m = [1]
l += (2,)
l += range(3, 5)
l += "xy"
print(m, l is m)
l += l
print(len(m), m[-1])
a = b = [1, 2]
a *= 0
print(b, a is b)
a = b = [3]
a *= -4
print(b)
s = t = {1, 2, 3}
s |= {4}
print(sorted(t), s is t)
s &= {2, 3, 4, 9}
print(sorted(t))
s -= {2}
print(sorted(t))
s ^= {4, 5}
print(sorted(t), s is t)
d = e = {}
d |= {1: 2}
d |= [(3, 4), (1, 5)]
print(e, d is e)
x = y = (1,)
x += (2,)
print(x, y)
for bad in (5, None):
    try:
        l += bad
    except TypeError as err:
        print(err)
try:
    d |= 5
except TypeError as err:
    print(err)
s = t = {1}
s |= t
s ^= t
print(s, t, s is t)
s = t = {1, 2}
s -= s
print(t)
d = e = {"a": 1}
d |= d
print(e)
