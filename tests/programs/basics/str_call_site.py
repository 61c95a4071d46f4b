# cpython
# str method calls answered at the call site (case mappings and predicates without arguments,
# strip of nothing, None or a str, split() without arguments), lower() of a str nothing else
# holds, and len() of the common kinds, each beside the operands those paths leave to the
# general call. Errors print their kind only.
from collections import Counter


KINDS = [(TypeError, 'TypeError'), (ValueError, 'ValueError'), (KeyError, 'KeyError'),
         (AttributeError, 'AttributeError')]


def kind(e):
    for cls, name in KINDS:
        if isinstance(e, cls):
            return name
    return 'other'


def built(*parts):
    # A heap str made at run time (not a constant of the program).
    return ''.join(parts)


def attempt(f):
    try:
        return f()
    except Exception as e:
        return kind(e)


# Receivers: constants, heap strs, non-ASCII text, the empty and one-character texts.
RECEIVERS = ['Hello', built('Wo', 'RLD'), built('\u00c9t', '\u00c9'), built(), built('Q'),
             built('ab', '12'), built(' \u3000x y\u2028 '), built('\u03a3A', '\u03a3'),
             'ÀB.']
for s in RECEIVERS:
    print(repr(s), repr(s.lower()), repr(s.upper()), repr(s.title()),
          repr(s.swapcase()), repr(s.capitalize()), s.isalpha(), s.isdigit(), s.isalnum(),
          s.isspace(), s.islower(), s.isupper(), s.isascii(), s.isidentifier(), s.istitle(),
          s.isdecimal(), s.isnumeric())
    print(' ', repr(s.strip()), repr(s.strip(None)), repr(s.strip('.,')), repr(s.lstrip('HW')),
          repr(s.rstrip('\u00c9.')), repr(s.strip('')), s.split(), len(s))

print([(s.casefold(), (s + 'X').casefold()) for s in RECEIVERS[:6]])

# Arguments the call site leaves to the general call: wrong counts and kinds.
CALLS = [lambda: 'ab'.lower(1), lambda: built('a', 'b').isalpha(None), lambda: 'ab'.strip(1),
         lambda: built('a', 'b').strip(b'a'), lambda: 'a.b'.strip('.', '.'),
         lambda: built('a b').split(None), lambda: 'a,b'.split(','), lambda: 'a b c'.split(None, 1),
         lambda: 'ab'.lstrip([]), lambda: built('xa', 'x').rstrip(None), lambda: 'ab'.nosuch()]
for f in CALLS:
    print(attempt(f))

# lower() of a result nothing else holds: the text it came from and every other holder keep
# their own; a lowered key is found under its new text.
x = built('AbC', 'd')
y = x.lower()
words = [built('MiX', 'ed')]
print(x, y, words[0].lower(), words, (x + 'E').lower(), x, (x + '\u00c9').lower(),
      x.strip('A').lower(), x)
k = {built('AB', 'C'): 1}.popitem()[0].lower()
print(k, k in {'abc': 0}, hash(k) == hash('abc'), {k: 1} == {'abc': 1})
same = built('abc', 'd').lower()
print(same, same == 'abcd', hash(same) == hash('abcd'))
counts = Counter()
for w in built('The the THE tHe, Cat cat.').split():
    w = w.strip('.,').lower()
    counts[w] += 1
print(sorted(counts.items()), counts['missing'], len(counts))
d = {}
for w in 'Aa aA AA b'.split():
    d[w.lower()] = d.get(w.lower(), 0) + 1
print(d)

# len() of what it answers where it lies, and of what it leaves to the general call.
VALUES = ['', 'abc', built('\u00e9\u00e8', 'x'), built('a' * 20), [1, 2], (), (1,), {'a': 1},
          {1, 2, 3}, frozenset(), b'xy', range(5), {}.keys(), 3,
          None, 2.5]
print([attempt(lambda: len(v)) for v in VALUES])
h = built('\u00e9a\u00e9')
print(h.find('a'), len(h), len(h.lower()), len(h.strip('\u00e9')))
print(attempt(lambda: len()), attempt(lambda: len([], [])))
