# cpython
# The datetime, collections, functools and pathlib types called as constructors.
from datetime import date, datetime, time, timedelta, timezone
from collections import deque, Counter, defaultdict
from functools import partial
from pathlib import Path
print(date(2024, 2, 29), repr(datetime(2024, 1, 2, 3, 4, 5, 6)), time(12, 30))
print(repr(timedelta(weeks=1, days=-7)), timedelta(hours=25, minutes=1), repr(timedelta(-1, -1)))
utc = timezone(timedelta(0))
print(utc is timezone(timedelta(seconds=0)), utc is timezone.utc, repr(utc), timezone(timedelta(hours=-5), 'EST'))
print(deque([1, 2, 3], 2), Counter('abracadabra'), defaultdict(list, [(1, 2)]))
print(partial(max, 10)(3, 4), Path('a', 'b', '../c'), Path('/x', '/y'))
for make in [lambda: date(2024, 1), lambda: datetime(2024, 1, 1, 0, 0, 0, 0, None, 0),
             lambda: timezone(3600), lambda: deque(1, 2, 3), lambda: defaultdict(5),
             lambda: Counter('a', 'b'), lambda: partial(), lambda: date('2024', 1, 1)]:
    try:
        make()
    except TypeError as e:
        print('TypeError', e)
for make in [lambda: deque([], -1), lambda: timedelta(days=10**9), lambda: date(2**40, 1, 1)]:
    try:
        make()
    except ValueError as e:
        print('ValueError', e)
    except OverflowError as e:
        print('OverflowError', e)
