# cpython
# str methods on short texts take byte-wise paths: strip, lstrip and rstrip scan ASCII bytes,
# split() without arguments keeps a line's words beside the list. Each case also meets what those paths cannot take: non-ASCII
# characters to strip, White_Space beyond ASCII behind ASCII spaces, more words than a line.
# Errors print their kind only.


KINDS = [(TypeError, 'TypeError'), (ValueError, 'ValueError'), (KeyError, 'KeyError'),
         (ZeroDivisionError, 'ZeroDivisionError'), (AttributeError, 'AttributeError')]


def kind(e):
    for cls, name in KINDS:
        if isinstance(e, cls):
            return name
    return 'other'


def built(*parts):
    # A heap str made at run time (not a constant of the program).
    return ''.join(parts)


# Results equal to the receiver, and results that removed something.
for s in [built('wo', 'rd'), built('a', '.b'), 'constant', built('x'), built(), built(' wo', 'rd '),
          built('..a', '.b,,')]:
    print(repr(s), repr(s.strip()), repr(s.lstrip()), repr(s.rstrip()), repr(s.strip('.,')),
          s.strip('') == s, s.strip(None) == s.strip(), repr(s.strip(' .,')),
          repr(s.lstrip(' .')), repr(s.rstrip(' ,')))

# Characters to strip: ASCII bytes, multi-byte characters, and texts that end in either.
CHARS = [None, '', '.', '.,;:', ' ', 'é', '.é', '\u3000', 'a\u00a0', 'é\u00e8']
TEXTS = ['', ' ', '.,', 'word.', '  a b  ', '\tx\n', 'é.é', '.éa,é', '\u3000 x \u2028',
         ' \u3000x\u00a0 ', 'x\u00a0 ', '\x85x\x85', ' \u1680a\u205f ', 'èé', 'ab\u3000']
for chars in CHARS:
    print(repr(chars), [(t.strip(chars), t.lstrip(chars), t.rstrip(chars)) for t in TEXTS])

# Arguments the strip methods refuse.
STRIPS = [('strip', lambda s, *a: s.strip(*a)), ('lstrip', lambda s, *a: s.lstrip(*a)),
          ('rstrip', lambda s, *a: s.rstrip(*a))]
for args in [(1,), (b'.',), ('a', 'b'), ([],)]:
    for name, f in STRIPS:
        try:
            f('a.b', *args)
            print(name, args, 'no error')
        except Exception as e:
            print(name, args, kind(e))

# split() without arguments: few and many words, leading and trailing space, White_Space
# beyond ASCII, and the same texts with arguments (the bound path).
LINES = ['', '   ', 'one', ' one ', 'a b', '  a  b  c  ', 'x\u3000y\u2028z', 'é è\u00a0ê',
         ' '.join(str(i) for i in range(31)), ' '.join(str(i) for i in range(32)),
         ' '.join(str(i) for i in range(33)), '\t'.join('w' * (i % 4 + 1) for i in range(100))]
for line in LINES:
    words = line.split()
    print(len(words), words[:3], words[-2:], line.split(None) == words,
          line.split(maxsplit=2)[-1:], line.rsplit() == words, line.rsplit(None, 1)[:1])
for args in [(1,), ('',), (None, 'x')]:
    try:
        'a b'.split(*args)
        print(args, 'no error')
    except Exception as e:
        print(args, kind(e))

# lower() lowers ASCII bytes while it copies them; a character beyond ASCII anywhere (first,
# inside, last) sends the whole text to the full mapping (final sigma included).
for t in ['', 'A', 'AB', 'Hello World', 'ÀB', 'aΣ', 'ΑΣ b', 'ABΣ', 'WORDΣ.', 'İx', 'X\u0130',
          'abc\x00D', 'MiXeD123']:
    print(repr(t.lower()), t.lower() == t.lower().lower(), t.isalpha(), t.upper().lower() == t.lower())
print(' \t\n x \x0b\x0c y\r '.split(), 'a\x85b c\u00a0'.split(), 'x\u205f\u3000y'.split())

# str() of one int or str is made without binding; other values, packs and keywords bind.
s = built('he', 'llo')
print([str(v) for v in [0, 5, -5, 10, -10, 2**63 - 1, -2**63, 2**64, -2**64, True, None, 1.5,
                        'ab', '', 'x', s, (1, 'a'), [2]]])
print(str(s) is s, str() == '', str(b'ab', 'ascii'), str(object=12), str(object=s) is s)
for args in [(1, 2, 3, 4), (1, 'utf-8'), ('a', 'utf-8'), (b'\xff', 'utf-8')]:
    try:
        str(*args)
        print(args, 'no error')
    except Exception as e:
        print(args, kind(e))
