import json


def show(d):
    try:
        v = json.loads(d)
        print('ok', type(v).__name__)
    except json.JSONDecodeError as e:
        print('JSONDecodeError:', e, '|', e.pos, e.lineno, e.colno)


# Trailing commas are named at the comma.
show('[1,]')
show('[1, 2 ,\n ]')
show('{"a": 1,}')
show('[1,\n2,]')
# 200 nested arrays or objects are read; the 201st opening bracket is refused.
show('[' * 200 + ']' * 200)
show('[' * 201 + ']' * 201)
show('{"a":' * 200 + '1' + '}' * 200)
show('{"a":' * 201 + '1' + '}' * 201)
show('[' * 100 + '{"k":' * 101 + '0' + '}' * 101 + ']' * 100)
# Escapes of lone surrogates have no text.
show('"\\ud800"')
show('"\\ud83dx"')
show('["\\ud83d\\u0041"]')
show('"\\udc00"')
# Bytes are read as UTF-8 as they are: no byte-order mark handling, invalid UTF-8 refused.
show(b'[1, 2]')
show(b'\xef\xbb\xbf[1]')
show(b'["a\xffb"]')
show(b'"\xc3"')
show(b'["\xed\xa0\x80"]')
show('[1,\t]x')
# loads has the one parameter s.
try:
    json.loads('1', x=1)
except TypeError as e:
    print('TypeError:', e)
