# cpython
# Searches whose needle's first character appears many times before a real hit (and texts where
# it never does, or the hit comes first), on str and bytes, with ranges and across the 65,536-byte
# windows of the bytes searches; then joins and replaces of short pieces whose results are sized
# and copied in one go. Every answer is compared with what CPython gives.
cases = [
    ('aaaaaaaaab', 'ab'),
    ('aaaaaaaaab', 'aab'),
    ('abababababac', 'abac'),
    ('xaxbxcxdxexfxgxy', 'xy'),
    ('dddddelta delta', 'delta'),
    ('delta', 'delta'),
    ('deltx delty deltz', 'delta'),
    ('', 'ab'),
    ('a', 'ab'),
    ('ab', 'ab'),
    ('aab', ''),
    ('\u00e4\u00e4\u00e4\u00e4\u00e4b\u00e4b', '\u00e4b'),
    ('\U0001f600x\U0001f600x\U0001f600y', '\U0001f600y'),
    ('\u00c3\u00c3\u00c3\u00a4', '\u00c3\u00a4'),
]
for hay, needle in cases:
    print(repr(hay), repr(needle), hay.find(needle), hay.rfind(needle), hay.count(needle),
          needle in hay, hay.split(needle) if needle else None,
          hay.replace(needle, '<>'), hay.find(needle, 3), hay.find(needle, 1, 6))
    b, bn = hay.encode(), needle.encode()
    print(b.find(bn), b.rfind(bn), b.count(bn), bn in b, b.split(bn) if bn else None,
          b.replace(bn, b'<>'), b.find(bn, 3), b.find(bn, 1, 6))

# Every start of a find loop over a text of near misses.
text = ('dx' * 7 + 'delta ') * 40
hits = []
i = text.find('delta')
while i != -1:
    hits.append(i)
    i = text.find('delta', i + 1)
print(len(hits), hits[:3], hits[-1], sum(hits))
data = text.encode()
j, n = data.find(b'delta'), 0
while j != -1:
    n += j
    j = data.find(b'delta', j + 1)
print(n == sum(hits))

# Needles with many false starts straddling the bytes windows at 65,536 and 131,072.
for at in (65_530, 65_534, 65_535, 65_536, 131_070):
    big = b'ab' * 70_000
    big = big[:at] + b'abX' + big[at + 3:]
    print(at, big.find(b'abX'), big.rfind(b'abX'), big.count(b'abX'), b'abX' in big,
          len(big.split(b'abX')), big.index(b'abX', at - 10), big.find(b'abX', at + 1))
    s = big.decode()
    print(s.find('abX'), s.count('abX'), len(s.replace('abX', '')))

# Joins of many short pieces, with empty pieces and separators of every length.
for sep in ('', ',', ' | ', '\u00e4\u00f6'):
    pieces = ['', 'a', 'bc', '', 'd\u00e9f', 'ghij', ''] * 50
    r = sep.join(pieces)
    print(repr(sep), len(r), r[:40], r[-12:], r.count(sep) if sep else None)
    bsep = sep.encode()
    br = bsep.join(p.encode() for p in pieces)
    print(len(br), br == r.encode(), bsep.join([p.encode() for p in pieces]) == br)
print(','.join(['x']), b','.join([b'x']), repr(','.join([])), b','.join([]))
print(b''.join([b'ab', b'\xfa\xfb\xff', b'', b'\x00']))

# Replaces of short pieces into longer, shorter and equal ones, counted and not.
for old, new in ((b'a', b'AA'), (b'ab', b''), (b'b', b'B'), (b'a', b'0123456789abcdefXYZ')):
    src = b'abracadabra ' * 30
    r = src.replace(old, new)
    print(len(r), r[:30], src.replace(old, new, 3)[:30], r == src.decode().replace(
        old.decode(), new.decode()).encode())
