# cpython
# finditer is a lazy iterator: its type, steps taken one by one (empty matches among them),
# next() after the end, and an iterator that outlives the names of its subject and pattern,
# the pattern cache's turnover, and other iterators over the same subject.
import re


def show(label, f):
    try:
        print(label, '->', repr(f()))
    except StopIteration:
        print(label, '-> StopIteration')


def steps(it, n):
    out = []
    for _ in range(n):
        try:
            m = next(it)
        except StopIteration:
            out.append('stop')
            continue
        out.append((m.span(), m.group()))
    return out


show('type', lambda: repr(type(re.finditer('a', 'a'))))
show('pattern method type', lambda: repr(type(re.compile('a').finditer('a'))))
show('type is type of iter(callable)', lambda: type(re.finditer('a', '')) is type(iter(int, 1)))
show('repr', lambda: repr(re.finditer('a', 'a')).startswith('<callable_iterator object at '))
show('not a list', lambda: isinstance(re.finditer('a', 'a'), list))

# Steps one at a time: empty matches, and next() once the matches have run out.
for p, s in [('x*', 'axbc'), ('a??', 'aa'), ('', 'ab\u00e9'), ('\\b', 'ab cd'), ('a|', 'aab'),
             ('(?=a)', 'aa'), ('\u00e9*', '\u00e9x\u00e9\u00e9'), ('b*|a', 'aba'), ('$', 'ab\n'),
             ('z', 'abc'), ('', '')]:
    show('steps ' + repr(p) + ' ' + repr(s), lambda: steps(re.finditer(p, s), 7))
it = re.finditer('a', 'ba')
show('next', lambda: next(it).span())
show('next after the end', lambda: next(it))
show('again after the end', lambda: next(it))
show('default after the end', lambda: next(it, 'done'))
show('list after the end', lambda: list(it))

# Offsets counted along the walk over a non-ASCII subject, also when the steps are interleaved
# with searches of the same subject and with another iterator over it.
t = 'h\u00e9llo w\u00f6rld \U0001f600 \u00e9t\u00e9 ' * 3
a = re.finditer('\\w+', t)
b = re.finditer('\\S', t)
rows = []
for _ in range(6):
    m = next(a)
    rows.append((m.start(), m.end(), m.group(), next(b).span(), re.search('t', t).start()))
show('interleaved', lambda: rows)
show('rest of a', lambda: [m.span() for m in a])
show('rest of b', lambda: len(list(b)))

# The iterator keeps its subject and pattern: the names that held them are rebound, and the
# pattern cache sees hundreds of other patterns between two steps.
s = ''.join(['ab', 'c\u00e9'] * 50)
it = re.finditer('c(\u00e9)', s)
s = None
show('first after rebinding', lambda: next(it).span(1))
p = re.compile('(b)(c)?')
it2 = p.finditer('abcab')
p = None
for i in range(600):
    re.search('x' + str(i), 'x1')
show('after cache turnover', lambda: [m.groups() for m in it2])
rest = [m.span() for m in it]
show('rest after rebinding', lambda: (rest[:3], len(rest)))

# Groups and flags through the iterator.
show('groups', lambda: [m.groups() for m in re.finditer('(a)|(b)', 'abz')])
show('flags', lambda: [m.span() for m in re.finditer('A', 'aAa', re.I)])
show('groupdict', lambda: [m.groupdict() for m in re.finditer('(?P<x>\\d)(?P<y>x)?', '1x2')])
show('zip of two', lambda: [(m.start(), n.start()) for m, n in zip(re.finditer('a', 'aaa'),
                                                                    re.finditer('a', 'xaxa'))])
show('sum of starts', lambda: sum([m.start() for m in re.finditer('\\w+', 'ab cd \u00e9f gh')]))

# A step after the run was suspended and resumed (reading a name the program never bound asks
# the host, which answers that there is no such name).
it = re.finditer('b', ''.join(['ab'] * 40) + '\u00e9b')
first = next(it).span()
try:
    a_name_bound_nowhere
except NameError:
    pass
show('across a suspension', lambda: (first, next(it).span(), len(list(it))))
