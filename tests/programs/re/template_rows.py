# cpython
# Replacement templates read by Python's rules: group references by number and name, octal
# and character escapes, other escapes kept as written, and the errors of bad templates with
# their positions.
import re


def sub(pattern, repl, subject, count=0):
    try:
        print(repr(pattern), repr(repl), repr(subject), '->', repr(re.sub(pattern, repl, subject, count)))
    except re.error as e:
        print(repr(pattern), repr(repl), '-> re.error:', e)
    except IndexError as e:
        print(repr(pattern), repr(repl), '-> IndexError:', e)


sub(r'(\d+)', r'\1px', 'w 10')
sub(r'(\d+)', r'<\1>', 'a1b22')
sub(r'(\d+)', r'\g<1>0', 'a1')
sub(r'(?P<n>\d+)', r'[\g<n>]', 'a1b22')
sub(r'(\w)(\w)', r'\2\1', 'abcd')
sub(r'x', r'\n', 'axb')
sub(r'x', r'\t\r\f\v\a\b', 'x')
sub(r'x', r'\\', 'axb')
sub(r'x', r'\\n', 'axb')
sub(r'x', r'\-', 'axb')
sub(r'x', r'\.', 'axb')
sub(r'x', r'\é', 'axb')
sub(r'x', '$', 'axb')
sub(r'(x)', '$1', 'axb')
sub(r'(x)', '${1}', 'axb')
sub(r'x', r'\0', 'axb')
sub(r'x', r'\07', 'axb')
sub(r'x', r'\101', 'axb')
sub(r'x', r'\1010', 'axb')
sub(r'x', r'\g<0>\g<0>', 'axb')
sub(r'(a)|b', r'[\1]', 'ab')
sub(r'(a)|(b)', r'[\1\2]', 'ab')
sub(r'(?P<first>a)(?P<second>b)', r'\g<second>\g<first>', 'abab')
sub(r'(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)', r'\11\10\1', 'abcdefghijk')
sub(r'', 'X', 'abc')
sub(r'a', 'b', 'aaa', 2)
sub(r'a', 'b', 'aaa', True)
sub(r'a', 'b', 'aaa', -1)
sub(r'a', '', 'banana')
sub(r'\u00e9', '\u00e8', 'caf\u00e9 \u00e9t\u00e9')
sub(r'(\u00e9)', r'<\1>', 'caf\u00e9')
# Errors.
sub(r'(a)', r'\2', 'a')
sub(r'(a)', r'\3', 'a')
sub(r'a', r'\1', 'a')
sub(r'(a)', r'\g<2>', 'a')
sub(r'(a)', r'\g<x>', 'a')
sub(r'(a)', r'\g<1', 'a')
sub(r'(a)', r'\g1', 'a')
sub(r'(a)', r'\g<>', 'a')
sub(r'(a)', r'\g<-1>', 'a')
sub(r'(a)', r'\g<a-b>', 'a')
sub(r'(a)', '\\', 'a')
sub(r'(a)', 'ab\\', 'a')
sub(r'(a)', r'\q', 'a')
sub(r'(a)', r'\777', 'a')
sub(r'(a)', r'\w', 'a')
sub(r'(a)', r'\é\2', 'a')
sub(r'b', r'\1', 'a')
# Pattern.sub and keyword arguments.
p = re.compile(r'(\d)')
print(p.sub(r'<\1>', 'a1b2'))
print(p.sub(r'<\1>', 'a1b2', 1))
print(p.sub(repl='#', string='a1b2', count=1))
print(re.sub(pattern='a', repl='b', string='aa', count=1))
