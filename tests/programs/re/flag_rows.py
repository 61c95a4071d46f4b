# cpython
# Flags from the argument and inline, global and scoped: IGNORECASE, MULTILINE, DOTALL, ASCII
# (which limits \w, \d, \s and \b to ASCII), VERBOSE written inline, flags by keyword, as a
# bool, and combined.
import re


def row(label, f):
    try:
        r = f()
        if r is not None and not isinstance(r, (str, list, tuple)):
            r = ('match', r.span(), r.group())
        print(label, '->', repr(r))
    except re.error:
        print(label, '-> re.error')
    except (TypeError, ValueError) as e:
        kind = 'TypeError' if isinstance(e, TypeError) else 'ValueError'
        print(label, '->', kind, e)


row('I arg', lambda: re.findall('abc', 'ABC abc aBc', re.I))
row('I inline', lambda: re.findall('(?i)abc', 'ABC abc aBc'))
row('I scoped', lambda: re.findall('a(?i:b)c', 'aBc ABC abc'))
row('I off scoped', lambda: re.findall('(?i)a(?-i:b)c', 'AbC aBc'))
row('I class', lambda: re.findall('[a-c]+', 'xABCx', re.IGNORECASE))
row('I non-ASCII', lambda: re.findall('\u00e9', '\u00c9\u00e9', re.I))
row('I backref', lambda: re.search(r'(\w)\1', 'aA', re.I))
row('M arg', lambda: re.findall('^\\w', 'ab\ncd', re.M))
row('M inline', lambda: re.findall('(?m)\\w$', 'ab\ncd'))
row('M scoped', lambda: re.findall('(?m:^a)|^b', 'b\na\nb'))
row('no M', lambda: re.findall('^\\w', 'ab\ncd'))
row('S arg', lambda: re.findall('a.b', 'a\nb', re.S))
row('S inline', lambda: re.findall('(?s)a.b', 'a\nb'))
row('S scoped', lambda: re.findall('(?s:a.)b|c.d', 'a\nb c\nd'))
row('no S', lambda: re.findall('a.b', 'a\nb'))
row('A word', lambda: re.findall(r'\w+', 'h\u00e9llo', re.A))
row('A inline', lambda: re.findall(r'(?a)\w+', 'h\u00e9llo'))
row('A digit', lambda: re.findall(r'\d', '1\u0663', re.ASCII))
row('A space', lambda: re.findall(r'\s', ' \u3000\x85', re.A))
row('A not space', lambda: re.findall(r'\S', ' \u3000\x85', re.A))
row('A boundary', lambda: re.findall(r'\b\w', '\u00e9a b', re.A))
row('A scoped', lambda: re.findall(r'(?a:\w+)|\d', 'h\u00e9llo \u0663'))
row('A scoped class', lambda: re.findall(r'(?a:[\w.]+)', 'h\u00e9.llo'))
row('A scoped not digit class', lambda: re.findall(r'(?a:[^\D])', '1\u0663'))
row('A scoped boundary', lambda: re.findall(r'(?a:\b)\w', '\u00e9a b'))
row('U scoped in A', lambda: re.findall(r'(?u:\w+)', 'h\u00e9llo', re.A))
row('U inline', lambda: re.findall(r'(?u)\w+', 'h\u00e9llo'))
row('X inline', lambda: re.findall('(?x) a b  # comment\n c', 'abc a b c'))
row('X class spaces', lambda: re.findall('(?x)[ ]a', ' a'))
row('X escaped space', lambda: re.findall('(?x)a\\ b', 'a b'))
row('X scoped', lambda: re.findall('(?x: a b )c', 'abc'))
row('X quantifier', lambda: re.findall('(?x)a +', 'aaa'))
row('IMS', lambda: re.findall('^a.b$', 'A\nB\nx', re.I | re.M | re.S))
row('inline IMS', lambda: re.findall('(?ims)^a.b$', 'A\nB\nx'))
row('two global groups', lambda: re.findall('(?i)(?m)^a', 'A\na'))
row('comment before flags', lambda: re.findall('(?#c)(?i)a', 'A'))
row('kw flags search', lambda: re.search('a', 'A', flags=re.I))
row('kw flags findall', lambda: re.findall('a', 'Aa', flags=re.I))
row('kw flags split', lambda: re.split('a', 'bAc', flags=re.I))
row('kw flags sub', lambda: re.sub('a', 'x', 'bAc', flags=re.I))
row('kw flags compile', lambda: re.compile('a', flags=re.I).search('A'))
row('kw flags fullmatch', lambda: re.fullmatch('a', 'A', flags=re.I))
row('kw flags match', lambda: re.match('a', 'A', flags=re.I))
row('kw flags finditer', lambda: [m.span() for m in re.finditer('a', 'Aa', flags=re.I)])
row('NOFLAG', lambda: re.findall('a', 'aA', re.NOFLAG))
row('flags True', lambda: re.findall('a', 'aA', True))
row('flags False', lambda: re.findall('a', 'aA', False))
row('pattern with flags', lambda: re.search(re.compile('a', re.I), 'A', re.M))
row('pattern flags 0', lambda: re.search(re.compile('a', re.I), 'A', 0))
row('global after', lambda: re.search('a(?i)b', 'ab'))
