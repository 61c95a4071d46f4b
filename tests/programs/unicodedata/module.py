# The unicodedata module: Unicode 16.0 values, the argument checks and their texts. Differences
# from CPython 3.11 (which has Unicode 14.0): the 16.0 rows, the string-of-length text for a str
# of another length, the arity text without the module name (keywords are counted as no
# arguments), lookup's "expected string" text, derived Hangul and CJK names found in any case,
# and the form checked for an empty text too.
import unicodedata as u

KINDS = [(TypeError, 'TypeError'), (ValueError, 'ValueError'), (KeyError, 'KeyError'),
         (MemoryError, 'MemoryError')]


def show(label, f):
    try:
        r = f()
    except Exception as exc:
        kind = [n for c, n in KINDS if type(exc) is c] or ['Exception']
        print(label, '!', kind[0] + ':', exc)
        return
    print(label, '=', repr(r))


class Thing:
    pass


show('unidata_version', lambda: u.unidata_version)
show('category', lambda: [u.category(c) for c in 'A0 \u0378\ue000\u2028a\u0301'])
show('category U+1C89', lambda: u.category('\u1c89'))
show('category U+1E5D0', lambda: u.category('\U0001e5d0'))
show('category U+10940', lambda: u.category('\U00010940'))
show('category U+1171E', lambda: u.category('\U0001171e'))
show('category U+10FFFF', lambda: u.category('\U0010ffff'))
show('category two', lambda: u.category('ab'))
show('category empty', lambda: u.category(''))
show('category int', lambda: u.category(5))
show('category instance', lambda: u.category(Thing()))
show('category keyword', lambda: u.category(chr='a'))
show('category none', lambda: u.category())
show('category two args', lambda: u.category('a', 'b'))
show('combining', lambda: (u.combining('a'), u.combining('\u0301'), u.combining('\u0334')))
show('combining two', lambda: u.combining('ab'))
show('combining bytes', lambda: u.combining(b'a'))
show('name', lambda: u.name('a'))
show('name U+1C89', lambda: u.name('\u1c89'))
show('name U+1FAE9', lambda: u.name('\U0001fae9'))
show('name hangul', lambda: u.name('\uac00'))
show('name cjk', lambda: u.name('\u4e00'))
show('name nul', lambda: u.name('\0'))
show('name nul default', lambda: u.name('\0', None))
default = []
show('name default is the object', lambda: u.name('\ue000', default) is default)
show('name int', lambda: u.name(5))
show('name two', lambda: u.name('ab'))
show('name keyword', lambda: u.name('a', default=1))
show('name none', lambda: u.name())
show('name three', lambda: u.name('a', 1, 2))
show('lookup', lambda: u.lookup('LATIN SMALL LETTER A'))
show('lookup lower', lambda: u.lookup('latin small letter a'))
show('lookup 16.0 lower', lambda: u.lookup(u.name('\U0001fae9').lower()) == '\U0001fae9')
show('lookup hangul lower', lambda: u.lookup('hangul syllable gag'))
show('lookup cjk', lambda: u.lookup('CJK UNIFIED IDEOGRAPH-4E00'))
show('lookup alias', lambda: u.lookup('LATIN CAPITAL LETTER GHA'))
show('lookup unknown', lambda: u.lookup('no such thing'))
show('lookup empty', lambda: u.lookup(''))
show('lookup int', lambda: u.lookup(5))
show('lookup none', lambda: u.lookup())
show('lookup keyword', lambda: u.lookup(name='SPACE'))
show('NFC', lambda: u.normalize('NFC', 'e\u0301') == '\u00e9')
show('NFD', lambda: [hex(ord(c)) for c in u.normalize('NFD', '\u00e9')])
show('NFKC', lambda: u.normalize('NFKC', '\ufb01'))
show('NFKD', lambda: u.normalize('NFKD', '\u2460'))
show('NFC hangul', lambda: u.normalize('NFC', '\u1100\u1161\u11a8') == '\uac01')
show('NFC composed', lambda: u.normalize('NFC', 'caf\u00e9') == 'caf\u00e9')
show('NFC empty', lambda: u.normalize('NFC', ''))
show('NFC ascii', lambda: u.normalize('NFC', 'a'))
show('lower-case form', lambda: u.normalize('nfc', 'x'))
show('unknown form', lambda: u.normalize('NFX', 'x'))
show('form int', lambda: u.normalize(1, 'x'))
show('text int', lambda: u.normalize('NFC', 1))
show('both int', lambda: u.normalize(1, 2))
show('bad form, bad text', lambda: u.normalize('nope', 2))
show('normalize keyword', lambda: u.normalize('NFC', unistr='x'))
show('normalize one', lambda: u.normalize('NFC'))
show('normalize three', lambda: u.normalize('NFC', 'x', 'y'))
show('is_normalized', lambda: [u.is_normalized(f, '\u00e9') for f in ['NFC', 'NFD', 'NFKC', 'NFKD']])
show('is_normalized maybe', lambda: u.is_normalized('NFC', 'e\u0301'))
show('is_normalized empty', lambda: [u.is_normalized(f, '') for f in ['NFC', 'NFD', 'NFKC', 'NFKD']])
show('is_normalized form', lambda: u.is_normalized('nfd', ''))
show('is_normalized keyword', lambda: u.is_normalized(form='NFC', unistr=''))
show('is_normalized int', lambda: u.is_normalized('NFC', 3))
