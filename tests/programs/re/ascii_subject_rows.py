# cpython
# Subjects that are all ASCII are searched by a form of the pattern without the engine's Unicode
# classes: the categories, boundaries and case folding must find what they find in any other
# subject. Each row runs on an ASCII subject and on the same subject with a non-ASCII tail, and
# through search, match, fullmatch, findall, finditer, split and sub.
import re

PATTERNS = [
    '\\w+', '\\W+', '\\d+', '\\D+', '\\s+', '\\S+', '\\b\\w', '\\B\\w', '[\\w.]+', '[^\\w]+',
    '[\\d\\s]+', '[^\\s]+', '(?a)\\w+', '(?a:\\w)\\w', '(?u)\\W', '\\x1c|\\x1f', '[\\s]',
    '(?i)k', '(?i)s+', '(?i)\u212a', '(?i)\u017f', '(?i)[\u212a\u017f]+', '(?i)[^k]',
    '(?i)[a-z]+', '(?i)\\w+ing\\b', '[\u00e9]|x', '[^\u00e9]+', '.+', '(?s).', '^\\w|\\w$',
    '(?m)^\\w+$', '\\Z', '(\\w)(\\d)?', '(?P<w>\\w+)\\s(?P=w)', '(?<=\\s)\\w', '(?!\\d)\\w+',
]
SUBJECTS = ['ab 12 Kks\x1c_x\tSs-9 ing fooing k k', 'word word\nline2 x1 KELVIN kelvin ss']


def rows(p, s):
    out = []
    m = re.search(p, s)
    out.append(m.span() if m else None)
    m = re.match(p, s)
    out.append(m.span() if m else None)
    out.append(re.fullmatch(p, s) is not None)
    out.append(re.findall(p, s))
    out.append([x.span() for x in re.finditer(p, s)])
    out.append(re.split(p, s))
    out.append(re.sub(p, '<\\g<0>>', s))
    return out


for p in PATTERNS:
    for literal in SUBJECTS:
        # A str made at run time (a literal may be kept apart from the heap's strs).
        s = (literal + '.')[:-1]
        print(repr(p), repr(s))
        print('  ascii', rows(p, s))
        print('  mixed', rows(p, s + ' \u00e9\u212a\u017f'))
# A pattern used on ASCII and non-ASCII subjects in turn, compiled once.
c = re.compile('(?i)\\w*k\\b')
print([c.findall(s) for s in ['ak bK', 'a\u212a k', 'xk', '\u00e9k']])
