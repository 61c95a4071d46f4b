# cpython
# Text to bytes: the UTF codecs byte for byte (with and without a mark, both orders), and ASCII and
# Latin-1 under every handler with the exact UnicodeEncodeError texts and payload. Positions
# count characters.
def show(text, encoding, errors='strict'):
    try:
        print(repr(text), encoding, errors, text.encode(encoding, errors))
    except UnicodeEncodeError as e:
        print(repr(text), encoding, errors, 'UnicodeEncodeError:', e)
        print('   ', e.encoding, repr(e.object), e.start, e.end, e.reason)
    except LookupError as e:
        print(repr(text), encoding, errors, 'LookupError:', e)

for text in ['', 'A', '\xe9', '\u20ac', '\U0001f600', 'a\U0001f600\u20acz', '\ufeff', '\U0010ffff']:
    for enc in ['utf-8', 'utf-16', 'utf-16-le', 'utf-16-be', 'utf-32', 'utf-32-le', 'utf-32-be']:
        show(text, enc)
HANDLERS = ['strict', 'ignore', 'replace', 'backslashreplace', 'xmlcharrefreplace', 'namereplace',
            'surrogateescape', 'surrogatepass']
for text in ['\xe9', 'a\xe9\u20acb', '\u20ac\xe9', 'x\U0001f600y', 'ab\xff\u0100\U0010ffffc',
             '\x80\x9f\xa0', '\ue000\uac00\u4e00', 'plain']:
    for h in HANDLERS:
        show(text, 'ascii', h)
for text in ['\xe9\xff', 'a\u0100b\u0101', '\u20ac\U0001f600']:
    for h in HANDLERS:
        show(text, 'latin-1', h)
# The handler is looked at only for a character the codec cannot encode.
show('plain', 'ascii', 'nope')
show('\xe9', 'ascii', 'nope')
show('\xe9', 'latin-1', 'nope')
show('\u0100', 'latin-1', 'Strict')
show('\xe9\U0001f600', 'utf-16', 'nope')
show('\xe9', 'utf-32-be', 'nope')
show('\xe9', 'utf-8', 'nope')
print('caf\xe9'.encode(), 'x'.encode(errors='nope'), 'a\xe9'.encode('ascii', errors='replace'))
for f in (lambda: 'a'.encode(None), lambda: 'a'.encode('utf-8', None), lambda: 'a'.encode(b'x'),
          lambda: 'a'.encode('nope')):
    try:
        print(f())
    except (TypeError, LookupError) as e:
        print(type(e) is TypeError, e)
