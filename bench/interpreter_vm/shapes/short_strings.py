# Many short strings built with f-strings, sliced, parsed back with int(p[:5]) and joined.
rows = []
for i in range(40000):
    rows.append(f'{i * 37 % 100000:05d}-{i % 26:02d}:{chr(97 + i % 26)}{i % 9}')
total = 0
tags = []
for p in rows:
    total += int(p[:5]) + int(p[6:8])
    if p[-1] == '3':
        tags.append(p[9:] + p[:2])
joined = ','.join(tags)
blocks = '|'.join([','.join(rows[i:i + 4]) for i in range(0, 4000, 4)])
print(total, len(tags), len(joined), joined[:40], len(blocks), blocks[-30:])
