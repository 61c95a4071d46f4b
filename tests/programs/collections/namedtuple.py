# cpython
# collections.namedtuple: field-name splitting, renaming, the name checks in their order,
# defaults, module, a type name that is not a str, and the binding errors.
from collections import namedtuple

KINDS = [(TypeError, 'TypeError'), (ValueError, 'ValueError'), (KeyError, 'KeyError'),
         (AttributeError, 'AttributeError'), (RuntimeError, 'RuntimeError')]


def show(label, f):
    try:
        r = f()
    except Exception as exc:
        kind = [n for c, n in KINDS if type(exc) is c] or ['Exception']
        print(label, '!', kind[0] + ':', exc)
        return
    print(label, '=', repr(r))


def fields(*args, **kwargs):
    return namedtuple(*args, **kwargs)._fields


show('comma', lambda: fields('P', 'x, y'))
show('space', lambda: fields('P', 'x y'))
show('list', lambda: fields('P', ['x', 'y']))
show('tuple', lambda: fields('P', ('x', 'y')))
show('empty text', lambda: fields('P', ''))
show('empty list', lambda: fields('P', []))
show('blank', lambda: fields('P', ' \t\n '))
show('double comma', lambda: fields('P', 'x,,y'))
show('tabs and commas', lambda: fields('P', '\tx,\ny ,z'))
show('non-ascii', lambda: fields('P', 'é ñ'))
show('ints', lambda: fields('P', [1, 2]))
show('keyword type', lambda: fields('class', 'x'))
show('soft keyword', lambda: fields('P', 'match case type _'))
show('underscore', lambda: fields('P', 'x _y'))
show('underscore renamed', lambda: fields('P', 'x _y', rename=True))
show('renamed', lambda: fields('P', 'abc def ghi abc', rename=True))
show('keyword before duplicate', lambda: fields('P', 'abc def ghi abc'))
show('duplicate', lambda: fields('P', 'x x'))
show('rename four', lambda: fields('P', ['_a', 'b', 'b', 'class'], rename=True))
show('rename repeats', lambda: fields('P', 'a a a 1 a', rename=True))
show('rename truthy', lambda: fields('P', 'a a', rename=[0]))
show('rename falsy', lambda: fields('P', 'a a', rename=''))
show('identifier after keyword', lambda: fields('P', '1x if'))
show('type name first', lambda: fields('1P', 'if'))
show('empty type name', lambda: fields('', 'x'))
show('int type name', lambda: fields(123, 'x'))
show('repr in message', lambda: fields('P', ["a'b"]))


class Name:
    def __str__(self):
        return 'Named'


show('str() of type name', lambda: namedtuple(Name(), 'x').__name__)
show('str() of fields', lambda: fields('P', [Name(), 'y']))
show('bool type name', lambda: namedtuple(True, 'x').__name__)

P = namedtuple('P', 'x y z', defaults=[1, 2])
show('defaults', lambda: P._field_defaults)
show('defaults call', lambda: P(0))
show('defaults tuple', lambda: namedtuple('Q', 'x y', defaults=(None,))._field_defaults)
show('defaults empty', lambda: namedtuple('Q', 'x y', defaults=[])._field_defaults)
show('defaults none', lambda: namedtuple('Q', 'x y', defaults=None)._field_defaults)
show('too many defaults', lambda: namedtuple('Q', 'x y z', defaults=[1, 2, 3, 4]))
show('defaults not iterable', lambda: namedtuple('Q', 'x', defaults=5))
show('module default', lambda: P.__module__)
show('module given', lambda: namedtuple('Q', 'x', module='m').__module__)
show('module int', lambda: namedtuple('Q', 'x', module=5).__module__)
show('module none', lambda: namedtuple('Q', 'x', module=None).__module__)
show('name', lambda: P.__name__)
show('keywords', lambda: namedtuple(typename='K', field_names='a b')._fields)

show('fields not iterable', lambda: namedtuple('P', 5))
show('missing fields', lambda: namedtuple('P'))
show('missing both', lambda: namedtuple())
show('rename positional', lambda: namedtuple('P', 'x', True))
show('unknown keyword', lambda: namedtuple('P', 'x', verbose=True))
show('twice', lambda: namedtuple('P', 'x', typename='Q'))
