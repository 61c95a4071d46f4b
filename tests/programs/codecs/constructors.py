# cpython
# str() and bytes() with an encoding share the codecs of decode and encode.
def show(f):
    try:
        print(repr(f()))
    except UnicodeDecodeError as e:
        print('UnicodeDecodeError:', e, e.start, e.end)
    except UnicodeEncodeError as e:
        print('UnicodeEncodeError:', e, e.start, e.end)
    except (LookupError, TypeError) as e:
        print(type(e) is LookupError, e)

show(lambda: str(b'\xff\xfeA\x00', 'utf-16'))
show(lambda: str(b'\x00A', 'utf-16-be'))
show(lambda: str(b'\xff\xfe\x00\x00\x00\xf6\x01\x00', 'utf-32'))
show(lambda: str(b'\x00', 'utf-32'))
show(lambda: str(b'a\xff', 'utf-8', 'backslashreplace'))
show(lambda: str(b'a\xff', errors='replace'))
show(lambda: str(b'a\xff', 'ascii'))
show(lambda: str(b'abc', 'utf-8', 'nope'))
show(lambda: bytes('\xe9', 'utf-32'))
show(lambda: bytes('\xe9', 'utf-16-be'))
show(lambda: bytes('\U0001f600', 'utf_16'))
show(lambda: bytes('a\xe9', 'ascii'))
show(lambda: bytes('a\xe9', 'ascii', 'xmlcharrefreplace'))
show(lambda: bytes('a\xe9', 'latin-1'))
show(lambda: bytes('\xe9', 'utf-16', 'nope'))
