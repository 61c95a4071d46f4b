# cpython
# A date, datetime or time field hands its format specification to strftime; an empty one
# formats as str(); a conversion (!s, !r) formats the converted text instead.
from datetime import date, datetime, time

d = date(2024, 3, 5)
dt = datetime(2024, 3, 5, 14, 7, 9, 250000)
t = time(9, 5, 30)
fmt = '%Y/%m/%d'
print(f'{d:%d.%m.%Y}', f'{d:{fmt}}', f'{dt:%H:%M}', f'{t:%H%M}')
print(f'{dt:%Y-%m-%d %H:%M:%S}', f'{dt:{fmt} at %H}', f'{t:%I:%M %p}')
print(f'[{d:}]', f'[{t:}]', f'[{dt:}]')
# A specification without a directive is text to strftime, not a width or an alignment.
print(f'{d:>12}|', f'{d:x}|', f'{t:0}|')
print(f'{d!s:>12}|', f'{d!r}', f'{t!s:^12}|')
for spec in ['%d %B %Y', '%j', '%A %a', 'week %W', '%%d']:
    print(spec, '->', f'{d:{spec}}')
# A raw f-string's specification keeps its backslashes: here a computed one reaches the
# format-specification parser and is refused at run time.
w = '>5'
try:
    print(rf"{'a':{w}\x41}")
except ValueError as e:
    print('ValueError:', e)
print(rf"{d:%d\%m}", f"{d:%d\\%m}")
print(f"{'a':\x41>5}")
