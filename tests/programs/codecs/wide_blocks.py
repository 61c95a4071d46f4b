# cpython
# UTF-16 and UTF-32 in both byte orders and with the mark, for ASCII runs of every length up to
# 40 with one non-ASCII character (two, three or four UTF-8 bytes) at every position, and for
# texts that end inside or just after a run: equal bytes to CPython's.
codecs = ['utf-16', 'utf-16-le', 'utf-16-be', 'utf-32', 'utf-32-le', 'utf-32-be']
odd = ['\u00e9', '\u20ac', '\U0001f600']
total = 0
digest = 0
for n in range(41):
    base = ''.join(chr(97 + (k % 26)) for k in range(n))
    for pos in range(n + 1):
        for c in odd:
            s = base[:pos] + c + base[pos:]
            for name in codecs:
                b = s.encode(name)
                total += len(b)
                for k in range(0, len(b), 7):
                    digest = (digest * 31 + b[k]) % 1000000007
                if b.decode(name) != s:
                    print('round trip failed', repr(s), name)
print(total, digest)
s = ('x' * 15 + '\u00e4\u00f6' + 'y' * 17 + '\U0001f600') * 3
for name in codecs:
    print(name, s.encode(name).hex())
for n in range(0, 50, 7):
    print(n, ('\u00e4' + 'q' * n).encode('utf-16-be').hex(), ('q' * n + '\u00e4').encode('utf-32-le')[-8:].hex())
