# cpython
# Encoding names: every alias of every codec, the spellings that fold to them, and the names
# that no codec answers to (the LookupError shows the name as written).
ALIASES = [
    'utf8', 'utf_8', 'u8', 'utf', 'utf8_ucs2', 'utf8_ucs4', 'cp65001',
    'ascii', '646', 'us', 'us_ascii', 'cp367', 'csascii', 'ibm367', 'iso646_us', 'iso_ir_6',
    'ansi_x3.4_1968', 'ansi_x3_4_1968', 'ansi_x3.4_1986', 'iso_646.irv_1991',
    'utf16', 'utf_16', 'u16', 'utf_16le', 'utf_16_le', 'unicodelittleunmarked',
    'utf_16be', 'utf_16_be', 'unicodebigunmarked',
    'utf32', 'utf_32', 'u32', 'utf_32le', 'utf_32_le', 'utf_32be', 'utf_32_be',
    'latin_1', 'latin1', 'latin', 'l1', 'iso_8859_1', 'iso8859_1', '8859', 'cp819', 'ibm819',
    'iso_ir_100', 'iso_8859_1_1987', 'csisolatin1',
]
SPELLINGS = [
    'UTF-8', 'Utf_8', 'utf--8', 'UTF8', ' utf-8', 'utf-8 ', ' UTF_16-be ', 'Utf8', 'utf 16 le',
    'UTF-16LE', 'UTF-32', 'utf-32-BE', 'ISO-8859-1', 'Latin-1', 'iso_8859-1:1987', 'US-ASCII',
    'ANSI_X3.4-1968', 'iso-ir-6', '!utf!8!', 'utf\t8', 'U16', 'utf_32LE',
]
UNKNOWN = [
    'utf.8', '', 'utf16le', 'utf32be', 'unicode_little_unmarked', 'cp-65001', 'utéf8', 'ütf-8',
    '_', '-', 'ascii2', 'utf_8_', 'latin_1_',
]
SAMPLE = 'A\xe9'
for name in ALIASES + SPELLINGS:
    try:
        data = SAMPLE.encode(name)
        print(repr(name), data.hex(), data.decode(name) == SAMPLE)
    except UnicodeEncodeError as e:
        print(repr(name), 'UnicodeEncodeError', e.encoding, e.start, e.end)
        print(repr(name), b'A'.decode(name))
for name in UNKNOWN:
    for f in (lambda: 'a'.encode(name), lambda: b'a'.decode(name), lambda: str(b'a', name),
              lambda: bytes('a', name)):
        try:
            print(repr(name), f())
        except LookupError as e:
            print(repr(name), 'LookupError', e)
