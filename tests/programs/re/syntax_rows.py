# cpython
# Pattern syntax read as Python reads it: escapes, classes, quantifiers, groups, look-arounds,
# conditionals and the forms another engine would read differently ({,n}, \v, \Z, octal, [[:).
import re


def render(r):
    if r is None or isinstance(r, (str, list, tuple, int)):
        return repr(r)
    return 'match ' + repr(r.span()) + ' ' + repr(r.group()) + ' ' + repr(r.groups())


def row(op, pattern, subject, flags=0):
    try:
        if op == 'search':
            r = re.search(pattern, subject, flags)
        elif op == 'match':
            r = re.match(pattern, subject, flags)
        elif op == 'fullmatch':
            r = re.fullmatch(pattern, subject, flags)
        elif op == 'findall':
            r = re.findall(pattern, subject, flags)
        elif op == 'finditer':
            r = [render(m) for m in re.finditer(pattern, subject, flags)]
        else:
            r = re.split(pattern, subject, flags=flags)
        print(op, repr(pattern), repr(subject), '->', render(r))
    except re.error:
        print(op, repr(pattern), repr(subject), '-> re.error')


ROWS = [
    # Counted repeats, {,n} and braces that are no repeat.
    ('findall', 'a{,2}', 'aaaaa'),
    ('findall', 'a{2,}', 'a aa aaa'),
    ('findall', 'a{2}', 'aaaaa'),
    ('findall', 'a{1,3}?', 'aaaa'),
    ('findall', 'x{', 'x{'),
    ('findall', 'x{}', 'x{}'),
    ('findall', 'x{a}', 'x{a}'),
    ('findall', 'x{1,a}', 'x{1,a}'),
    ('findall', '{', '{{'),
    ('findall', 'a{,}', 'aaa'),
    ('findall', 'x}', 'x}'),
    ('search', 'a{0}b', 'ab'),
    ('findall', 'a{2,3}+a', 'aaaa aaaaa'),
    # Escapes.
    ('findall', r'\v', 'a\x0bb\nc'),
    ('findall', r'\t\n\r\f\a', '\t\n\r\f\x07'),
    ('search', r'\u00e9', 'caf\u00e9'),
    ('search', r'\U0001F600', 'x\U0001F600'),
    ('search', r'\x41', 'zA'),
    ('search', r'\N{LATIN SMALL LETTER E WITH ACUTE}', 'caf\u00e9'),
    ('search', r'\N{DIGIT ONE}+', 'a111b'),
    ('search', r'\0', 'a\x00b'),
    ('search', r'\01', 'a\x01b'),
    ('search', r'\101', 'zA'),
    ('search', r'\1010', '(A0)'),
    ('search', r'\.\*\+\?', 'x.*+?'),
    ('search', r'\-\#\ \!', 'x-# !'),
    ('search', r'\é', 'caf\u00e9'),
    ('search', 'a\\Z', 'a\n'),
    ('search', 'a\\Z', 'ba'),
    ('search', 'a$', 'a\n'),
    ('search', r'\Aab', 'ab'),
    ('search', r'\Aab', 'cab'),
    ('findall', r'\bfoo\b', 'foo foobar foo.'),
    ('findall', r'\Boo\B', 'foo foobar boot'),
    ('findall', r'\d+', 'a1b22c\u0663\u0664'),
    ('findall', r'\D+', 'a1b22c'),
    ('findall', r'\w+', 'h\u00e9llo w\u00f6rld_1'),
    ('findall', r'\W+', 'ab, cd!'),
    ('findall', r'\s+', 'a \t\n\x0b\x0cb\x1cc\x85d\u3000e'),
    ('findall', r'\S+', 'a \tb\x1cc\x85d'),
    # Classes.
    ('findall', '[[:alpha:]]', 'a:[]l'),
    ('findall', '[]a]', 'a]b'),
    ('findall', '[^]a]', 'a]b'),
    ('findall', '[a-]', 'a-b'),
    ('findall', '[-a]', 'a-b'),
    ('findall', '[a\\-z]', 'a-bz'),
    ('findall', '[\\d\\s]', 'a1 b'),
    ('findall', '[^\\d\\s]', 'a1 b'),
    ('findall', '[\\S]', 'a \x1cb'),
    ('findall', '[^\\S]', 'a \x1cb'),
    ('findall', '[\\Sx]', ' x\x85y'),
    ('findall', '[^\\Sx]', ' x\x85y'),
    ('findall', '[\\w.]+', 'a.b c'),
    ('findall', '[\\b]', 'a\x08b'),
    ('findall', '[\\x41-\\x43]', 'ABCD'),
    ('findall', '[\\101]', 'AB'),
    ('findall', '[\\u00e0-\\u00e9]', '\u00e0\u00e8\u00ea'),
    ('findall', '[$^.*+?(){}|]', 'a$^.*+?(){}|'),
    ('findall', '[\\]\\\\]', 'a]\\b'),
    ('findall', '[&&a]', '&a'),
    ('findall', '[é-ö]', 'aéöñ'),
    ('findall', '[.]', 'a.b'),
    # Quantifiers: greedy, lazy, possessive; atomic groups.
    ('search', 'a+?', 'aaa'),
    ('search', 'a*?b', 'aaab'),
    ('search', 'a??', 'a'),
    ('search', 'a++a', 'aaa'),
    ('search', 'a*+b', 'aaab'),
    ('search', 'a?+a', 'a'),
    ('search', '(?>a+)a', 'aaa'),
    ('search', '(?>a|ab)c', 'abc'),
    ('search', '(?:a|ab)c', 'abc'),
    ('findall', '(ab)*', 'ababx'),
    ('findall', '(a|b)+?c', 'abac'),
    ('search', '(?:)*', 'a'),
    ('search', 'a(?#comment)*', 'aaa'),
    # Groups, named groups and references.
    ('search', '(a)(b)?', 'ac'),
    ('search', '(?P<x>a)(?P=x)', 'xaa'),
    ('search', r'(a)\1', 'aa'),
    ('search', r'(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\10', 'abcdefghijj'),
    ('search', r'(a)\1{2}', 'aaa'),
    ('search', r'(?P<w>\w+) (?P=w)', 'hello hello'),
    ('search', r'(a|b)\1', 'abba'),
    ('search', r'(?i)(a)\1', 'aA'),
    ('search', '(?P<first>\\w)(?P<rest>\\w*)', 'word'),
    ('search', '(?P<caf\u00e9>x)', 'x'),
    # Look-arounds.
    ('findall', 'a(?=b)', 'ab ac'),
    ('findall', 'a(?!b)', 'ab ac'),
    ('findall', '(?<=a)b', 'ab cb'),
    ('findall', '(?<!a)b', 'ab cb'),
    ('findall', '(?<=ab|cd)x', 'abx cdx efx'),
    ('findall', '(?<=\\d{2})x', '12x 1x'),
    ('findall', '(?<=(a))b', 'ab'),
    ('search', '(?=(a+))a*b\\1', 'baaabac'),
    # Conditionals.
    ('findall', '(a)?(?(1)b|c)', 'ab c b'),
    ('findall', '(?P<q>")?\\w+(?(q)")', '"ab" cd "ef'),
    ('search', '(a)?(?(1)b)', 'xb'),
    # Alternation, anchors and dots.
    ('findall', 'a|b|', 'abc'),
    ('findall', '^a', 'a\na'),
    ('findall', 'a.c', 'abc a\nc'),
    ('findall', '.', 'a\u00e9\U0001F600'),
    ('split', '|', 'abc'),
    ('split', '(a)|b', 'xaybz'),
    ('findall', '(?m)^$', 'a\n\nb\n'),
    ('findall', '(?m)^', 'a\nb\n'),
    ('findall', '(?m)$', 'a\nb\n'),
    ('findall', '$', 'a\n'),
    ('fullmatch', 'a|ab', 'ab'),
    ('fullmatch', '(?:a|ab)(?:c|bcd)', 'abcd'),
    ('match', 'a|b', 'ba'),
    ('match', '', 'x'),
    ('fullmatch', '', ''),
    ('fullmatch', 'a*', 'aab'),
    ('finditer', '(a)|(b)', 'ab'),
    ('search', 'x*', ''),
]

for r in ROWS:
    row(*r)
