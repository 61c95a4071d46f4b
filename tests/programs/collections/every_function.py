# cpython
# Every function of collections, dataclasses, functools and unicodedata called once through
# its module, so that none of them is left answering "not supported yet".
import collections
import dataclasses
import functools
import unicodedata

P = collections.namedtuple('P', 'x y', defaults=[0])
print(P(1), P._fields, P._field_defaults)
print(collections.deque([1, 2], maxlen=2), collections.Counter('abca').most_common(1))
d = collections.defaultdict(list)
d['k'].append(1)
print(dict(d))


@dataclasses.dataclass
class Point:
    x: int
    y: int = 0


@dataclasses.dataclass(frozen=True)
class Frozen:
    x: int


print(Point(1), Frozen(2), dataclasses.is_dataclass(Point), dataclasses.is_dataclass(Frozen(2)))
print(functools.reduce(lambda a, b: a * b, [1, 2, 3, 4]), functools.partial(max, 5)(3))
print(unicodedata.category('A'), unicodedata.name('a'), repr(unicodedata.lookup('SPACE')),
      unicodedata.combining('\u0301'), unicodedata.normalize('NFC', 'e\u0301') == '\u00e9',
      unicodedata.is_normalized('NFD', '\u00e9'))
