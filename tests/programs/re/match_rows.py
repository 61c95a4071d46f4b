# cpython
# Match objects: groups by number and name, groupdict, start/end/span (by name too), the
# string attribute, subscripts, repr, and character offsets over non-ASCII subjects.
import re


def show(label, f):
    try:
        print(label, '->', repr(f()))
    except IndexError as e:
        print(label, '-> IndexError:', e)
    except TypeError as e:
        print(label, '-> TypeError')


m = re.search(r'(?P<word>\w+)-(?P<num>\d+)?(x)?', 'say h\u00e9llo-42 \u00e9')
show('group()', lambda: m.group())
show('group(0)', lambda: m.group(0))
show('group(1)', lambda: m.group(1))
show('group(word)', lambda: m.group('word'))
show('group(1, 2, 3)', lambda: m.group(1, 2, 3))
show('group(0, word)', lambda: m.group(0, 'word'))
show('group(True)', lambda: m.group(True))
show('group(3)', lambda: m.group(3))
show('group(4)', lambda: m.group(4))
show('group(-1)', lambda: m.group(-1))
show('group(1.0)', lambda: m.group(1.0))
show('group(nope)', lambda: m.group('nope'))
show('group(0, 99)', lambda: m.group(0, 99))
show('groups()', lambda: m.groups())
show('groupdict()', lambda: m.groupdict())
show('start()', lambda: m.start())
show('end()', lambda: m.end())
show('span()', lambda: m.span())
show('span(1)', lambda: m.span(1))
show('span(word)', lambda: m.span('word'))
show('start(num)', lambda: m.start('num'))
show('end(2)', lambda: m.end(2))
show('span(3)', lambda: m.span(3))
show('start(3)', lambda: m.start(3))
show('start(9)', lambda: m.start(9))
show('start(nope)', lambda: m.start('nope'))
show('m[0]', lambda: m[0])
show('m[1]', lambda: m[1])
show('m[word]', lambda: m['word'])
show('m[3]', lambda: m[3])
show('m[5]', lambda: m[5])
show('string', lambda: m.string)
show('string is', lambda: m.string is m.string)
show('repr', lambda: repr(m))
show('bool', lambda: bool(m))

n = re.search(r'(a)(b)?', 'xa')
show('optional groups', lambda: n.groups())
show('optional span', lambda: n.span(2))
show('optional group', lambda: n.group(2))
show('no groups', lambda: re.search('a', 'a').groups())
show('groupdict default', lambda: re.search('(?P<a>x)?(?P<b>y)', 'y').groupdict(''))
show('groupdict kw', lambda: re.search('(?P<a>x)?(?P<b>y)', 'y').groupdict(default=0))
show('groupdict order', lambda: list(re.search('(?P<z>a)(?P<y>b)(?P<x>c)', 'abc').groupdict()))
show('groupdict empty', lambda: re.search('(a)', 'a').groupdict())

# Character offsets over non-ASCII text: the two-byte letter counts as one character.
s = '\u00e9-x'
show('offset start', lambda: re.search('x', s).start())
show('offset span', lambda: re.search('x', s).span())
show('offset repr', lambda: repr(re.search('x', s)))
t = 'h\u00e9llo w\u00f6rld \U0001F600 \u4e2d\u6587 end'
show('finditer spans', lambda: [m.span() for m in re.finditer(r'\w+', t)])
show('finditer starts', lambda: [m.start() for m in re.finditer(r'\S', t)])
show('finditer group spans', lambda: [m.span(1) for m in re.finditer(r'(\w)\w*', t)])
show('lookbehind group span', lambda: re.search(r'(?<=(\u00f6))r', t).span(1))
show('search span', lambda: re.search('end', t).span())
show('fullmatch span', lambda: re.fullmatch('.*', t).span())
show('match end', lambda: re.match('h\u00e9', t).end())
show('empty at end', lambda: re.search('$', t).span())
show('finditer next', lambda: next(re.finditer('a', 'ab')).span())
show('finditer list', lambda: len(list(re.finditer('a', 'aaa'))))
it = re.finditer('a', 'a')
show('finditer iter is', lambda: iter(it) is it)
show('finditer exhausted', lambda: (next(it).span(), list(it)))
show('finditer none', lambda: list(re.finditer('z', 'abc')))

p = re.compile(r'(\w+) (\w+)')
show('pattern search', lambda: p.search('hello world').groups())
show('pattern match', lambda: p.match(' hello world'))
show('pattern fullmatch', lambda: p.fullmatch('hello world').span())
show('pattern findall', lambda: p.findall('a b c d'))
show('pattern finditer', lambda: [m.group(2) for m in p.finditer('a b c d')])
show('pattern pattern', lambda: p.pattern)
show('pattern repr', lambda: repr(p))
show('pattern eq', lambda: p == re.compile(r'(\w+) (\w+)'))
show('compile of pattern', lambda: re.compile(p) is p)
show('pattern used twice', lambda: (p.match('a b').span(), p.match('c d').span()))
