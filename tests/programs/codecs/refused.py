# What this interpreter does differently from CPython 3.11 on purpose: only UTF-8, ASCII,
# Latin-1, UTF-16 and UTF-32 exist; the decoding handlers that would put a lone surrogate into a
# str are refused; errors raised inside the UTF-16 and UTF-32 codecs are not wrapped; a payload
# is kept only for inputs of up to 65,536 bytes; character names are Unicode 16.0's.
for name in ['cp1252', 'utf-7', 'utf-8-sig', 'latin-2', 'LATIN-9', 'mac-roman', 'UTF-16-LE-X']:
    for f in (lambda: 'a'.encode(name), lambda: b'a'.decode(name), lambda: str(b'a', name),
              lambda: bytes('a', name)):
        try:
            print(repr(name), f())
        except LookupError as e:
            print(repr(name), 'LookupError', e)

def show(data, encoding, errors):
    try:
        print(repr(data), encoding, errors, repr(data.decode(encoding, errors)))
    except NotImplementedError as e:
        print(repr(data), encoding, errors, 'NotImplementedError:', e)
    except UnicodeDecodeError as e:
        print(repr(data), encoding, errors, 'UnicodeDecodeError:', e)
    except (TypeError, LookupError) as e:
        print(repr(data), encoding, errors, type(e) is TypeError, e)

# surrogateescape at the first bad unit of any kind; surrogatepass only at an encoded surrogate.
for data, enc in [(b'a\xffb', 'utf-8'), (b'a\xffb', 'ascii'), (b'A', 'utf-16'),
                  (b'\xed\xa0\x80', 'utf-8'), (b'\xed\xa0', 'utf-8'), (b'\xff', 'utf-8'),
                  (b'a\x80', 'ascii'), (b'\x00\xd8A\x00', 'utf-16-le'), (b'\x00\xdc', 'utf-16-le'),
                  (b'\x00\xd8A', 'utf-16-le'), (b'A\x00\x00', 'utf-16-le'),
                  (b'\x00\xd8\x00\x00', 'utf-32-le'), (b'\x00\x00\x11\x00', 'utf-32-le'),
                  (b'A\x00\x00', 'utf-32-le'), (b'plain', 'utf-8')]:
    for h in ['surrogateescape', 'surrogatepass']:
        show(data, enc, h)
show(b'\x00\xd8', 'utf-16-le', 'nope')
show(b'\x00\xd8', 'utf-16-le', 'xmlcharrefreplace')
show(b'\x00\x11\x00\x00', 'utf-32-be', 'namereplace')
try:
    str(b'a\xff', 'utf-8', 'surrogateescape')
except NotImplementedError as e:
    print('NotImplementedError:', e)

# The payload: kept for an input (bytes, or the text's UTF-8) of up to 65,536 bytes, left out above.
for n in [65536, 65537]:
    try:
        (b'a' * (n - 1) + b'\xff').decode()
    except UnicodeDecodeError as e:
        print(n, str(e))
        try:
            print(n, e.start, e.end, e.reason, e.encoding, len(e.object))
        except AttributeError as a:
            print(n, 'AttributeError', a)
    try:
        ('a' * (n - 2) + '\xe9').encode('ascii')
    except UnicodeEncodeError as e:
        print(n, str(e))
        try:
            print(n, e.start, e.end, e.reason, e.encoding, len(e.object))
        except AttributeError as a:
            print(n, 'AttributeError', a)

# Names of characters that Unicode 15 and 16 assigned.
print('\U00031350\U0001fae8\U00011f00'.encode('ascii', 'namereplace'))
