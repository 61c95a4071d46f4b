# cpython
import json

rows = [
    None, True, False, 0, 5, -7, 2**63 - 1, -2**63, 2**64, -10**30, 0.0, -0.0, 1.5, 100.0,
    1e16, 1e-5, 123456789.0, 1.7976931348623157e308, 5e-324, 1.2345e20, 0.0001, 1e15,
    float('nan'), float('inf'), float('-inf'),
    '', 'a', 'abc', 'é', '😀', '\x7f', '"\\/\x01\x0b\x1f\b\t\n\f\r', 'ĀĂ', '\u2028',
    [], {}, (), [1, [2, 3], {}], (1,), {'a': [], 'b': None},
    {True: 1, False: 2, None: 3, 1.5: 4, -5: 5, 2**70: 6, float('inf'): 7},
    {1.0: 'x', 'é': 'y'},
]
for v in rows:
    print(json.dumps(v))
    print(json.dumps(v, ensure_ascii=False))

print(json.dumps(5) == '5', json.dumps('') == '""')
x = [1, 2]
print(json.dumps([x, x]))
print(json.dumps({'k': x, 'j': x}))
