# cpython
import json

docs = [
    '', '   ', 'nul', 'nulx', 'nully', 'truex', 'tru', 'fals', 'NaNx', 'Inf', '-Inf', '-', '-x',
    '.5', '01', '[1.]', '1.', '1e', '1e+', '[1e+]', '-01', '+1', '[', '[1', '[1 2]', '[1,',
    '[1,\x0c2]', '{', '{"a"', '{"a" 1}', '{"a":', '{"a": 1', '{"a": 1 "b"}', '{1: 2}', '{"a": 1, 2}',
    '"abc', '[1, "x', '"\\q"', '"ab\\', '"\\u12"', '"\\u12x4"', '"\\u1234', '"\\ud83d\\uzzzz"',
    '"a\x01b"', '"\t"', '[1] x', '[1]\n\n  x', 'é', '"é" x', '["é", 1 2]', '1\r2', '[1,\n2 3]',
    '\ufeff[1]', ' \ufeff1', '{"a": [1, {"b": }]}', ']', '}', ',', '[}', '{]', '{"a"}',
    '"\x7f"', '[1,\t2]x',
]
for d in docs:
    try:
        print(repr(d), repr(json.loads(d)))
    except json.JSONDecodeError as e:
        print(repr(d), 'JSONDecodeError:', e, '|', repr(e.msg), e.pos, e.lineno, e.colno,
              e.doc == d)
    except ValueError as e:
        print(repr(d), 'ValueError:', e)

for bad in [5, None, [1], 1.5]:
    try:
        json.loads(bad)
    except TypeError as e:
        print('TypeError:', e)

try:
    json.loads('[' + '1' * 4301 + ']')
except ValueError as e:
    print('ValueError:', e)
try:
    json.loads('-' + '1' * 5000)
except ValueError as e:
    print('ValueError:', e)

try:
    json.loads('[1 2]')
except ValueError as e:
    print('caught as ValueError:', isinstance(e, json.JSONDecodeError), isinstance(e, ValueError))
try:
    json.loads()
except TypeError as e:
    print('TypeError:', e)
