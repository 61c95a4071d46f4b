# Rows where this interpreter keeps its own rules rather than CPython 3.11's: the flags attribute
# as passed (CPython adds UNICODE), pattern errors in the three engine templates with positions
# counted in the engine text (the flags prefix included), the flags checks, no callable or
# bytes replacement, the subject and argument texts of the methods, the attributes that exist,
# the newer rule that \B matches the empty string, and the step limit of a search.
import re


def show(label, f):
    try:
        print(label, '->', repr(f()))
    except re.error as e:
        print(label, '-> re.error:', e)
    except TypeError as e:
        print(label, '-> TypeError:', e)
    except ValueError as e:
        print(label, '-> ValueError:', e)
    except AttributeError as e:
        print(label, '-> AttributeError:', e)
    except OverflowError as e:
        print(label, '-> OverflowError:', e)


show('flags 0', lambda: re.compile('a').flags)
show('flags I', lambda: re.compile('a', re.I).flags)
show('flags I|M|S|A', lambda: re.compile('a', re.I | re.M | re.S | re.A).flags)
show('flags True', lambda: re.compile('a', True).flags)
show('flags unnamed bit', lambda: re.compile('a', 4096).flags)
show('flags repr', lambda: repr(re.compile('a+', re.I | re.S)))
show('flags -1', lambda: re.search('a', 'a', -1))
show('flags 65536', lambda: re.search('a', 'a', 65536))
show('flags str', lambda: re.search('a', 'a', 'i'))
show('flags float', lambda: re.search('a', 'a', 1.5))
show('flags big', lambda: re.search('a', 'a', 2 ** 70))
show('flags bad and pattern bad', lambda: re.search(b'a', 'a', 'i'))
show('flags A limits \\w', lambda: re.findall(r'\w', 'a\u00e9', re.A))
show('pattern error', lambda: re.compile('a(b'))
show('pattern error I', lambda: re.compile('a(b', re.I))
show('pattern error IMS', lambda: re.compile('a(b', re.I | re.M | re.S))
show('pattern error repeat', lambda: re.compile('a**'))
show('pattern error escape', lambda: re.compile(r'\h'))
show('pattern error group', lambda: re.compile('(?<n>a)'))
show('pattern error look-behind', lambda: re.compile('(?<=a|bc)d'))
show('pattern error unbalanced', lambda: re.compile('a)'))
show('pattern error class', lambda: re.compile('[z-a]'))
show('pattern error flags', lambda: re.compile('(?L)a'))
show('pattern error reference', lambda: re.compile(r'(a)\2'))
show('pattern error non-ASCII position', lambda: re.compile('\u00e9('))
show('repeat too large', lambda: re.compile('a{4294967296}'))
show('repeat past engine', lambda: re.compile('a{70000}'))
show('bytes pattern', lambda: re.search(b'a', 'a'))
show('compile bytes', lambda: re.compile(b'a'))
show('callable repl', lambda: re.sub('a', lambda m: 'x', 'a'))
show('bytes repl', lambda: re.sub('a', b'x', 'a'))
show('callable repl before subject', lambda: re.sub('a', len, 5))
show('method callable repl', lambda: re.compile('a').sub(len, 'a'))
show('method int subject', lambda: re.compile('a').search(1))
show('method bytes subject', lambda: re.compile('a').findall(b'a'))
show('method sub subject', lambda: re.compile('a').sub('b', 1))
show('method split subject', lambda: re.compile('a').split(None))
show('method no args', lambda: re.compile('a').search())
show('method keyword', lambda: re.compile('a').search(string='a'))
show('method two args', lambda: re.compile('a').findall('a', 'b'))
show('method match kw', lambda: re.compile('a').match('a', pos=1))
show('method sub missing', lambda: re.compile('a').sub('b'))
show('too many args', lambda: re.search('a', 'b', 0, 1))
show('no such method', lambda: re.compile('a').scanner('a'))
show('match no such method', lambda: re.search('a', 'a').expand('x'))
show('groups with arg', lambda: re.search('a', 'a').groups(None))
show('group keyword', lambda: re.search('a', 'a').group(x=1))
show('start keyword', lambda: re.search('(a)', 'a').start(group=1))
show('span two args', lambda: re.search('(a)', 'a').span(0, 1))
show('groupdict two args', lambda: re.search('(a)', 'a').groupdict(1, 2))
show('match pos', lambda: re.search('a', 'a').pos)
show('match lastindex', lambda: re.search('a', 'a').lastindex)
show('match re', lambda: re.search('a', 'a').re)
show('pattern groups', lambda: re.compile('(a)').groups)
show('pattern groupindex', lambda: re.compile('(?P<x>a)').groupindex)
show('escape bytes', lambda: re.escape(b'a.b'))
show('escape int', lambda: re.escape(5))
show('flag constants', lambda: (re.I, re.M, re.S, re.A, re.NOFLAG, re.IGNORECASE, re.ASCII))
show('\\B on empty', lambda: re.search(r'\B', ''))
show('\\B findall empty', lambda: re.findall(r'\B', ''))
show('steps', lambda: re.search('(a|aa)+$', 'a' * 40 + 'b'))
show('steps findall', lambda: re.findall('(a|aa)+$', 'a' * 30 + 'b'))
# A finditer step that meets the step limit: the matches before it come out, the error belongs
# to the step that meets it, and the step after it meets it again.
it = re.finditer('c|(a|aa)+$', 'c c ' + 'a' * 40 + 'b')
show('steps finditer 1', lambda: next(it).span())
show('steps finditer 2', lambda: next(it).span())
show('steps finditer 3', lambda: next(it).span())
show('steps finditer 4', lambda: next(it).span())
s = 'abc' * 5
show('negative count returns the subject', lambda: re.sub('b', 'x', s, -1) is s)
show('method negative count', lambda: re.compile('b').sub('x', s, -3) is s)
show('split negative maxsplit', lambda: re.split('b', s, -1))
show('long pattern', lambda: re.search('a' * 4097, 'b' + 'a' * 4097).span())
show('same text other flags', lambda: (re.search('a', 'A') is None, re.search('a', 'A', re.I).span()))
show('compile twice', lambda: re.compile('ab') is re.compile('ab'))
show('scoped ASCII not word', lambda: re.findall(r'(?a:\W)', 'h\u00e9 l'))
show('scoped ASCII not digit', lambda: re.findall(r'(?a:\D)', '1\u0663'))
show('finditer next', lambda: [next(re.finditer('a', 'ab')).span()])
