# cpython
import json

docs = [
    ' 1 ', '0', '-0', '-0.0', '1.0', '1.5e3', '1E-2', '-12e+2', '1e400', '-1e400', '1e-400',
    '123456789012345678901234567890', '-9223372036854775808', '9223372036854775808',
    '[NaN, Infinity, -Infinity]', 'null', 'true', 'false', '""', '"a"', '"abc"',
    '"\\u00e9\\ud83d\\ude00\\n\\t\\"\\\\\\/\\b\\f\\r"', '"é😀"', '"\\u0041\\u00"', '[]', '{}',
    ' [ 1 , 2 ] ', '\t\n\r[\r\n]\t', '{"a": 1, "a": 2, "b": 3}', '{"": 0, "x": {"y": [true]}}',
    '[[[[]]]]', '[1, "two", 3.0, null, {"k": [false]}]',
]
for d in docs:
    try:
        v = json.loads(d)
        print(repr(d), '->', repr(v), type(v))
    except json.JSONDecodeError as e:
        print(repr(d), 'JSONDecodeError:', e)
    except ValueError as e:
        print(repr(d), 'ValueError:', e)

print(json.loads(b'[1, 2]'), json.loads(b'{"a": "\xc3\xa9"}'))
print(json.loads(s='[1]'))
print(list(json.loads('{"b": 1, "a": 2, "b": 3}')))
print(json.loads('[' + '9' * 4300 + ']')[0] % 1000)
