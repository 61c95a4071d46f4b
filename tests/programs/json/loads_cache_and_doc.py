import json

# Short decoded strings are shared for the rest of the run, keys and values alike; longer ones
# are new each time.
a = json.loads('["abcdefghij"]')[0]
b = list(json.loads('{"abcdefghij": 1}'))[0]
print('10 chars shared:', a is b)
s64 = 'k' * 64
print('64 chars shared:', json.loads('"' + s64 + '"') is json.loads('["' + s64 + '"]')[0])
s65 = 'k' * 65
print('65 chars shared:', json.loads('"' + s65 + '"') is json.loads('"' + s65 + '"'))
rows = json.loads('[' + ','.join(['{"name": 1, "id": 2}'] * 3) + ']')
print('keys shared:', list(rows[0])[0] is list(rows[2])[0])
print(json.loads('"ab"') == 'ab', json.loads('"\\u0061b"') is json.loads('"ab"'))

# The document is kept in the error up to 65,536 bytes.
for size in [65536, 65537]:
    d = ' ' * (size - 5) + '[1 2]'
    try:
        json.loads(d)
    except json.JSONDecodeError as e:
        print(len(d), e.pos, e.doc is None, e.doc == d)
