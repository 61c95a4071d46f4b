# cpython
# Slices of strs with int and None bounds and no step, over ASCII and non-ASCII texts, short
# and long, literal and built: every bound from far below the start to far past the end, and
# beside them the slices that take the general way (a step, bool and big-int bounds, other
# kinds of bound, other sequences).
texts = ['', 'a', 'abc', 'hello world', 'x' * 40 + 'yz', 'h\u00e9llo', '\u00e9\u00e8', 'a\U0001f600b',
         str(12345) + '-' + str(678), 'tab\there', 'w' * 3000]
bounds = [None, -10 ** 6, -4000, -12, -5, -3, -1, 0, 1, 2, 3, 5, 11, 41, 3000, 10 ** 6]
rows = 0
digest = 0
for t in texts:
    for a in bounds:
        for b in bounds:
            s = t[a:b]
            rows += 1
            digest = (digest * 31 + len(s) + (ord(s[0]) if s else 7)) % 1000003
print(rows, digest)
for t in texts[:10]:
    print(repr(t[:2]), repr(t[1:]), repr(t[-3:]), repr(t[2:-1]), repr(t[:]), repr(t[3:3]))
p = f'{31415:05d}-{7:02d}:q9'
print(int(p[:5]), int(p[6:8]), p[9:], p[:2] + p[-1], p[-2:-1], p[9:10] == 'q')
print('abcdef'[1:4:1], 'abcdef'[::2], 'abcdef'[4:1:-1], 'abcdef'[True:3], 'abcdef'[:False])
print('abcdef'[2 ** 70:], 'abcdef'[:2 ** 70], 'abcdef'[-(2 ** 70):2], 'abcdef'[1:None])
print([1, 2, 3, 4][1:3], (1, 2, 3)[:2], b'bytes'[1:3], range(5)[1:3][0], 'hi'[0:1] * 3)
for bad in [1.5, 'x', [1]]:
    try:
        print('abc'[bad:2])
    except TypeError as e:
        print('TypeError', e)
    try:
        print('abc'[0:bad])
    except TypeError as e:
        print('TypeError', e)
acc = ''
for i in range(300):
    acc += f'row{i:03d}'[:4]
print(len(acc), acc[-8:], acc[:1] is acc[0], 'abc'[0:0] == '')
