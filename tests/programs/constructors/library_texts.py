# Library constructor texts of this system where CPython 3.11 words them differently or accepts
# what this system refuses.
from datetime import date, datetime, time, timedelta, timezone
from pathlib import Path
for make in [lambda: date(2023, 2, 29), lambda: time(25), lambda: datetime(2024, 1, 1, fold=2),
             lambda: timezone(timedelta(hours=24)), lambda: timezone(timedelta(microseconds=1))]:
    try:
        make()
    except ValueError as e:
        print('ValueError', e)
for make in [lambda: timedelta(1.5), lambda: timedelta(0, 0, 0, 1), lambda: Path(5),
             lambda: Path('a', x='b'), lambda: datetime(2024, 1, 1, bogus=1)]:
    try:
        make()
    except TypeError as e:
        print('TypeError', e)
print(Path(''), Path('a', ''))
