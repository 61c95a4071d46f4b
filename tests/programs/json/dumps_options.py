# cpython
import json

v = [1, [2, 3], {}, {'a': [], 'b': {'c': None}}, ()]
for indent in [None, 0, 2, 4, '', '\t', '->', True, False, -3]:
    print(repr(indent), repr(json.dumps(v, indent=indent)))
    print(repr(indent), repr(json.dumps({'x': v}, indent=indent, separators=(', ', ': '))))

for seps in [(',', ':'), [';', '='], ('', ''), ',:', (' , ', ' : ')]:
    print(repr(seps), json.dumps({'a': [1, 2], 'b': 3}, separators=seps))
    print(repr(seps), repr(json.dumps({'a': [1, 2]}, separators=seps, indent=1)))
print(json.dumps((1,), separators=(',', ':')))
print(json.dumps([[], {}, ()], indent=4))

print(json.dumps({2: 1, 1: 2}, sort_keys=True))
print(json.dumps({10: 'a', 9: 'b', 2.5: 'c', True: 'd', -1: 'e'}, sort_keys=True))
print(json.dumps({'b': 1, 'a': 2, 'é': 3, 'B': 4}, sort_keys=True))
print(json.dumps({'b': {'z': 1, 'y': 2}, 'a': [{'d': 1, 'c': 2}]}, sort_keys=True, indent=2))
print(json.dumps({(1, 2): 3}, skipkeys=True))
print(json.dumps({(1, 2): 3, 'a': 1, frozenset(): 2, 'b': 2}, skipkeys=True))
print(json.dumps({'é': 'ü', 'k': '😀'}, ensure_ascii=False, sort_keys=True))
print(json.dumps([float('nan'), 1.0], allow_nan=True))
print(json.dumps([1, 2], sort_keys=1, ensure_ascii=[], allow_nan='x', skipkeys=0))

d = {'a': 1}
from collections import Counter, defaultdict
print(json.dumps(Counter('abca')))
dd = defaultdict(list)
dd['k'].append(1)
print(json.dumps(dd))
print(json.dumps(obj=[1]))
