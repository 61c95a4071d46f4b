# cpython
# Successive matches with empty matches among them: an empty match may follow a non-empty one,
# the search after an empty match may not match empty at the same place, and findall, finditer,
# split and sub agree on the matches they see.
import re

ROWS = [
    ('a??', 'aa'), ('x*', 'abxd'), ('a*', 'baaa'), ('\\w*', 'ab cd'), ('', 'abc'),
    ('', ''), ('x*', ''), ('a|', 'aab'), ('|a', 'aab'), ('(?=a)', 'aa'), ('a*?', 'aa'),
    ('\\b', 'ab cd'), ('$', 'ab\n'), ('(?m)^', 'a\nb\n'), ('a?', 'ab\u00e9a'),
    ('\u00e9*', '\u00e9x\u00e9\u00e9'), ('(a)|b*', 'abba'), ('(x)?', 'x-'), ('x*', 'axbc'),
    ('(?<=a)', 'aXa'), ('b*|a', 'aba'), ('\\s*', ' a  b '), ('(a*)+', 'ab'),
]

for p, s in ROWS:
    print(repr(p), repr(s))
    print('  findall', re.findall(p, s))
    print('  finditer', [(m.span(), m.group()) for m in re.finditer(p, s)])
    print('  split', re.split(p, s))
    print('  sub', repr(re.sub(p, '-', s)))
    print('  sub 2', repr(re.sub(p, '<\\g<0>>', s, 2)))
    print('  split 1', re.split(p, s, 1))

# Groups in split results, None for a group that took no part, and maxsplit.
print(re.split('(,)', 'a,b,c'))
print(re.split('(,)|(;)', 'a,b;c'))
print(re.split(',', 'a,b,c', maxsplit=1))
print(re.split(',', 'a,b,c', 1))
print(re.split(',', 'a,b,c', -1))
print(re.split(',', 'a,b,c', True))
print(re.split('(?:,)', 'a,b'))
print(re.split('((a)(b)?)', 'xaybz'))
print(re.compile(',').split('a,b,c', 1))
print(re.compile('(,)').split('a,b'))
