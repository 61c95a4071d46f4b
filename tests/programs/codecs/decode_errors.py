# cpython
# Bytes to text: each codec's bad units under each handler, with the exact UnicodeDecodeError texts
# and its payload (encoding, object, start, end, reason).
def show(data, encoding, errors='strict'):
    try:
        print(repr(data), encoding, errors, repr(data.decode(encoding, errors)))
    except UnicodeDecodeError as e:
        print(repr(data), encoding, errors, 'UnicodeDecodeError:', e)
        print('   ', e.encoding, repr(e.object), e.start, e.end, e.reason)
    except TypeError as e:
        print(repr(data), encoding, errors, 'TypeError:', e)
    except LookupError as e:
        print(repr(data), encoding, errors, 'LookupError:', e)

HANDLERS = ['strict', 'ignore', 'replace', 'backslashreplace']
UTF8 = [b'\xff', b'\x80', b'\xc0\x80', b'\xc2', b'\xc2A', b'\xe2\x82', b'\xe2\x82(',
        b'\xe0\x80\x80', b'\xe0\xa0', b'\xed\xa0\x80', b'\xed\x9f\xbf', b'\xf0\x9f\x98',
        b'\xf0\x9f\x98A', b'\xf4\x90\x80\x80', b'\xf5\x80', b'a\xffb\xfe', b'\xef\xbb\xbfA',
        b'ok \xe2\x82\xac \xf0\x9f\x98\x80']
for data in UTF8:
    for h in HANDLERS:
        show(data, 'utf-8', h)
for data in [b'a\xffb', b'\x80\x81', b'plain']:
    for h in HANDLERS:
        show(data, 'ascii', h)
show(b'\x00\x7f\x80\xff', 'latin-1')
UTF16 = [(b'\xff\xfeA\x00', 'utf-16'), (b'\xfe\xff\x00A', 'utf-16'), (b'\xff\xfeA\x00', 'utf-16-le'),
         (b'\xff\xfe', 'utf-16'), (b'\xfe\xff', 'utf-16'), (b'\x00', 'utf-16'), (b'\xfe\xff\x00', 'utf-16'),
         (b'A\x00\x00', 'utf-16-le'), (b'\x00\xd8A\x00', 'utf-16-le'), (b'\x00\xdc', 'utf-16-le'),
         (b'\x00\xd8', 'utf-16-le'), (b'\x00\xd8A', 'utf-16-le'), (b'\xd8\x00\x00A', 'utf-16-be'),
         (b'\x00\xd8\x00\xd8\x00\xdc', 'utf-16-le'), (b'=\xd8\x00\xde', 'utf-16-le'),
         (b'\xd8=\xde\x00', 'utf-16-be'), (b'\x00A', 'utf-16')]
for data, enc in UTF16:
    for h in HANDLERS:
        show(data, enc, h)
UTF32 = [(b'\xff\xfe\x00\x00A\x00\x00\x00', 'utf-32'), (b'\x00\x00\xfe\xff\x00\x00\x00A', 'utf-32'),
         (b'\xff\xfe\x00\x00', 'utf-32'), (b'\xff\xfe\x00\x00', 'utf-32-le'),
         (b'\x00\x00\x11\x00', 'utf-32-le'), (b'\x00\xd8\x00\x00', 'utf-32-le'),
         (b'\x00\x00\xd8\x00', 'utf-32-be'), (b'A\x00\x00\x00\x01', 'utf-32'),
         (b'A\x00\x00\x00\x01\x02\x03', 'utf-32'), (b'\xff\xfe\x00', 'utf-32'),
         (b'\xff\xfe\x00\x00\x00\x00\x11\x00', 'utf-32'), (b'\x00\xf6\x01\x00', 'utf-32-le'),
         (b'\xff\xff\x10\x00', 'utf-32-le')]
for data, enc in UTF32:
    for h in HANDLERS:
        show(data, enc, h)
for enc in ['utf-8', 'ascii', 'latin-1', 'utf-16', 'utf-16-le', 'utf-16-be', 'utf-32',
            'utf-32-le', 'utf-32-be']:
    show(b'', enc)
# The handlers that cannot repair a decoding; an unknown name, resolved at the first bad unit.
show(b'a\xffb', 'utf-8', 'xmlcharrefreplace')
show(b'a\xffb', 'ascii', 'namereplace')
show(b'abc', 'utf-8', 'nope')
show(b'a\xffb', 'utf-8', 'nope')
show(b'a\xffb', 'utf-8', 'Strict')
show(b'A\x00', 'utf-16-le', 'nope')
# Defaults and argument forms.
print(repr(b'caf\xc3\xa9'.decode()), repr(b'a\xff'.decode(errors='ignore')),
      repr(b'a\xff'.decode('ascii', errors='replace')), repr(b'a'.decode()), repr(b''.decode()))
for f in (lambda: b'abc'.decode(None), lambda: b'abc'.decode('utf-8', None),
          lambda: b'abc'.decode(8), lambda: b'abc'.decode('nope')):
    try:
        print(f())
    except (TypeError, LookupError) as e:
        print(type(e) is TypeError, e)
