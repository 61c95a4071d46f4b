# cpython
# Patterns that Python refuses, the engine's own syntax among them: each one raises re.error
# (OverflowError for a repeat count past Python's limit), and a refused pattern is refused by
# every function.
import re

PATTERNS = [
    r'\h', r'\K', r'\p{L}', r'\P{L}', r'\e', r'\c', r'\g<1>', r'\k<a>', r'\R', r'\X', r'\C',
    r'\G', r'\Q', r'\E', r'\z', r'\H', r'\V', r'\N', r'\N{NO SUCH NAME}', r'\x', r'\x4',
    r'\u12', r'\U1234', r'\U00110000', r'\8', r'\9', r'(a)\2', r'\777', r'(a\1)', '\\',
    r'[\8]', r'[\z]', r'[\A]', r'[\B]', r'[a-\d]', r'[\d-z]', r'[z-a]', r'[a', r'[]', r'[^]',
    r'(*ACCEPT)', r'(*FAIL)', r'(*UTF)', r'(?R)', r'(?1)', r'(?&n)', r'(?P>n)', r'(?<n>a)',
    r"(?'n'a)", r'(?|a)', r'(?C1)', r'(?L)a', r'(?au)a', r'(?-i)a', r'(?i-i:a)', r'(?-a:a)',
    r'(?z)a', r'(?i', r'(?', r'(?P', r'(?Px)', r'(?P<>a)', r'(?P<1a>a)', r'(?P<a-b>a)',
    r'(?P<a>x)(?P<a>y)', r'(?P=nope)', r'(?P<a>(?P=a))', r'(?<=a+)b', r'(?<=a|bc)d',
    r'(?<!a*)b', r'(?<=(a)\1)b', r'(?(nope)a)', r'(?(0)a)', r'(?(2)a)', r'(?(1)a|b|c)', r'(?(1a)b)',
    r'(a', r'a)', r')', r'((a)', r'(?:a', r'(?=a', r'(?#unterminated', r'*', r'+a', r'?', r'a**',
    r'a*+*', r'a{2}{3}', r'a???', r'^*', r'$+', r'\b*', r'\A?', r'a|*', r'(*)', r'a{3,2}',
    r'a{4294967296}', r'x(?i)', r'a|(?i)b', r'(a(?m))',
]

for p in PATTERNS:
    for name in ['compile', 'search', 'findall', 'sub', 'split']:
        try:
            if name == 'compile':
                re.compile(p)
            elif name == 'search':
                re.search(p, 'abc')
            elif name == 'findall':
                re.findall(p, 'abc')
            elif name == 'sub':
                re.sub(p, 'x', 'abc')
            else:
                re.split(p, 'abc')
            print(repr(p), name, 'accepted')
        except re.error:
            if name == 'compile':
                print(repr(p), 're.error')
        except OverflowError:
            if name == 'compile':
                print(repr(p), 'OverflowError')
