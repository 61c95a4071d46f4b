# cpython
# Containers changed while they are walked: lists are re-read at every step, dicts and sets
# refuse a change of size.

l = [1, 2, 3]
seen = []
for x in l:
    seen.append(x)
    if x == 1:
        l.append(4)
    if x == 3:
        l.pop(0)
print(seen, l)

for kind in ('dict', 'keys', 'values', 'items'):
    d = {1: 'a', 2: 'b'}
    source = {'dict': d, 'keys': d.keys(), 'values': d.values(), 'items': d.items()}[kind]
    try:
        for x in source:
            d[len(d) + 10] = 'c'
    except RuntimeError as e:
        print(kind, e)

d = {1: 'a', 2: 'b', 3: 'c'}
out = []
for k in d:
    out.append(k)
    if k == 1:
        d.pop(2)
        d[4] = 'd'
print(out)

d = {1: 'a'}
it = iter(d)
print(next(it))
d[2] = 'b'
for attempt in range(2):
    try:
        next(it)
    except RuntimeError as e:
        print(attempt, e)

s = {1, 2, 3}
try:
    for x in s:
        s |= {x + 10}
except RuntimeError as e:
    print(e)
s = {1, 2}
try:
    for x in s:
        s -= {x}
except RuntimeError as e:
    print(e)

d = {1: 'a', 2: 'b'}
try:
    print(list(map(lambda k: d.pop(k), d)))
except RuntimeError as e:
    print('map', e)
s = {1, 2}


def grow(x):
    global s
    s |= {x * 10}
    return x


try:
    print(sorted(s, key=grow))
except RuntimeError as e:
    print('sorted', e)
print(sorted(s))
