# cpython
import json


def attempt(f):
    try:
        print(repr(f()))
    except TypeError as e:
        print('TypeError:', e)
    except OverflowError as e:
        print('OverflowError:', e)
    except ValueError as e:
        print('ValueError:', e)


attempt(lambda: json.dumps(b'x'))
attempt(lambda: json.dumps({1, 2}))
attempt(lambda: json.dumps(range(3)))
attempt(lambda: json.dumps([1, ...]))
attempt(lambda: json.dumps({(1, 2): 3}))
attempt(lambda: json.dumps({'a': 1, b'k': 2}))
attempt(lambda: json.dumps({1: 'a', 'b': 2}, sort_keys=True))
attempt(lambda: json.dumps({None: 1, 2: 3}, sort_keys=True))
x = []
x.append(x)
attempt(lambda: json.dumps(x))
d = {}
d['self'] = d
attempt(lambda: json.dumps(d))
attempt(lambda: json.dumps([1], separators=(1, ':')))
attempt(lambda: json.dumps([1], separators=(',', 1)))
attempt(lambda: json.dumps([1], separators=(',', None)))
attempt(lambda: json.dumps([1], separators=5))
attempt(lambda: json.dumps([1], separators=None))
attempt(lambda: json.dumps(1, 2))
attempt(lambda: json.dumps())
attempt(lambda: json.dumps(10**4300))
attempt(lambda: json.dumps({10**4300: 1}))
