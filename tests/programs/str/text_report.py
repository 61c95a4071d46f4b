# cpython
# A small report over mixed-script text: fields, positions, padding and case.
rows = """name;city;note
Ada Lovelace;London;first programmer
Σωκράτης;Αθήνα;ΟΔΟΣ ΣΟΦΙΑΣ
李白;长安;诗人
Zoë 😀;Zürich;emoji and umlaut
"""
lines = rows.splitlines()
header = lines[0].split(';')
width = max(len(h) for h in header)
for line in lines[1:]:
    fields = line.split(';')
    for h, f in zip(header, fields):
        print(h.ljust(width, '.'), '|', f.center(20, '*'), '|', f.title(), '|', f.swapcase())
    print('lower:', line.lower(), 'upper:', line.upper())
    print('positions:', line.find(';'), line.rfind(';'), line.count(';'))
    print('parts:', line.partition(';'), line.rpartition(';'))

text = ' '.join(lines)
words = text.replace(';', ' ').split()
print(len(words), words[:5], words[-3:])
print('|'.join(w.capitalize() for w in words if w.isalpha()))
print([w for w in words if w.istitle()])
print([w.zfill(6) for w in ['7', '-7', '+7', 'abcdefgh']])

# An exhaustive find loop ends, including for the empty needle.
for needle in ['o', 'ΣΟ', '', 'zz']:
    hits, i = [], -1
    while (i := text.find(needle, i + 1)) != -1:
        hits.append(i)
    print(repr(needle), len(hits), hits[:6])

table = 'a\tbb\tccc\n\tindent\n中\t文\t'
print(table.expandtabs(4))
print(repr(table.expandtabs()))
print('  padded  '.strip(), '--x--'.strip('-'), 'ΑΣ ΑΣ'.lower(), 'ΑΣ'.title())
print(repr('a,b,,c,'.split(',')), repr('a,b,,c,'.rsplit(',', 2)))
print('v1.2.3'.removeprefix('v').split('.'), 'file.tar.gz'.removesuffix('.gz'))
print('naïve café'.encode('utf-8'), 'naïve'.encode('ascii', 'replace'))
