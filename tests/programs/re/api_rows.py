# cpython
# Argument handling of the module functions and the Pattern methods: binding errors, the order
# of the argument checks, subject types, count and maxsplit, and re.escape.
import re


def show(label, f):
    try:
        print(label, '->', repr(f()))
    except TypeError as e:
        print(label, '-> TypeError:', e)
    except ValueError as e:
        print(label, '-> ValueError:', e)
    except re.error:
        print(label, '-> re.error')


show('search no string', lambda: re.search('a'))
show('search too many', lambda: re.search('a', 'b', 0, 1))
show('search bad kw', lambda: re.search('a', 'b', nope=1))
show('search kw string', lambda: re.search('a', string='xa').span())
show('search kw both', lambda: re.search(pattern='a', string='xa').span())
show('findall twice', lambda: re.findall('a', 'b', pattern='c'))
show('sub missing', lambda: re.sub('a', 'b'))
show('split missing', lambda: re.split('a'))
show('compile missing', lambda: re.compile())
show('escape missing', lambda: re.escape())
show('int pattern', lambda: re.search(1, 'a'))
show('both wrong', lambda: re.search(1, 2))
show('bytes subject', lambda: re.search('a', b'a'))
show('int subject', lambda: re.search('a', 1))
show('None subject', lambda: re.findall('a', None))
show('list subject', lambda: re.split('a', ['a']))
show('sub bytes subject', lambda: re.sub('a', 'b', b'a'))
show('sub int count', lambda: re.sub('a', 'b', 'aaa', 1))
show('sub str count', lambda: re.sub('a', 'b', 'aaa', 'x'))
show('sub float count', lambda: re.sub('a', 'b', 'aaa', 1.0))
show('split str maxsplit', lambda: re.split('a', 'bab', 'x'))
show('split maxsplit before subject', lambda: re.split('a', b'bab', 'x'))
show('split maxsplit 2', lambda: re.split('a', 'babab', 2))
show('method split str maxsplit', lambda: re.compile('a').split('bab', 'x'))
show('method sub str count', lambda: re.compile('a').sub('b', 'aaa', 'x'))
show('method sub kw count', lambda: re.compile('a').sub('b', 'aaa', count=1))
show('method split kw', lambda: re.compile('a').split('bab', maxsplit=1))
show('method sub missing', lambda: re.compile('a').sub('b'))
show('escape', lambda: re.escape('a.b*c'))
show('escape all', lambda: re.escape('()[]{}?*+-|^$\\.&~# \t\n\r\x0b\x0c'))
show('escape kept', lambda: re.escape('az09_,!=:<>@"\'/%\u00e9\u4e2d'))
show('escape empty', lambda: re.escape(''))
show('escape one', lambda: re.escape('a'))
show('escape kw', lambda: re.escape(pattern='.'))
show('escape round trip', lambda: re.fullmatch(re.escape('a+b(c)[d]'), 'a+b(c)[d]').span())
show('error is PatternError', lambda: re.error is re.PatternError if hasattr(re, 'PatternError') else True)
show('catch re.error', lambda: isinstance(re.error('x'), Exception))
