# cpython
# Seeded random datetimes (years 1..9999, microseconds, offsets with seconds): their texts,
# strftime on the directives both sides write alike, replace, the parts, the weekdays and the
# timestamp.
from datetime import date, datetime, time, timedelta, timezone

state = 20240105


def rand(n):
    global state
    state = (state * 1103515245 + 12345) % 2147483648
    return (state >> 8) % n


def month_days(y, m):
    if m == 2:
        return 29 if (y % 4 == 0 and y % 100 != 0) or y % 400 == 0 else 28
    return 30 if m in (4, 6, 9, 11) else 31


def rand_zone():
    k = rand(6)
    if k == 0:
        return None
    if k == 1:
        return timezone.utc
    if k == 2:
        return timezone(timedelta(minutes=rand(2879) - 1439))
    if k == 3:
        return timezone(timedelta(seconds=rand(172797) - 86398))
    if k == 4:
        return timezone(timedelta(hours=rand(47) - 23), 'Zone' + str(rand(100)))
    return timezone(timedelta(0), 'UTC')


def rand_datetime():
    y = rand(9999) + 1
    m = rand(12) + 1
    d = rand(month_days(y, m)) + 1
    us = rand(1000000) if rand(3) else 0
    return datetime(y, m, d, rand(24), rand(60), rand(60), us, tzinfo=rand_zone())


DATE_DIRECTIVES = ['%y', '%m', '%b', '%h', '%B', '%d', '%e', '%a', '%A', '%w', '%u', '%U',
                   '%W', '%g', '%V', '%j', '%D', '%x', '%%', '%n', '%t']
# Years below 1000 are padded differently by the two sides.
WIDE_DIRECTIVES = ['%Y', '%C', '%G', '%F']
TIME_DIRECTIVES = ['%H', '%k', '%I', '%l', '%P', '%p', '%M', '%S', '%f', '%R', '%T', '%X',
                   '%r']


def rand_format(x, with_date, with_time):
    pool = []
    if with_date:
        pool = pool + DATE_DIRECTIVES
        if x.year >= 1000:
            pool = pool + WIDE_DIRECTIVES
    if with_time:
        pool = pool + TIME_DIRECTIVES
        if with_date and x.year >= 1000:
            pool.append('%c')
    parts = []
    for i in range(rand(5) + 1):
        parts.append(pool[rand(len(pool))])
        parts.append(['-', ' ', '', ':', 'T', '/'][rand(6)])
    return ''.join(parts)


for i in range(500):
    x = rand_datetime()
    print(x.isoformat(), str(x), repr(x))
    f = rand_format(x, True, True)
    print(repr(f), repr(x.strftime(f)), x.weekday(), x.isoweekday())
    print(repr(x.date()), repr(x.time()), repr(x.timetz()), x.tzinfo)
    if x.tzinfo is not None or x > datetime(1, 1, 3):
        print(x.timestamp())
    y = rand(9999) + 1
    try:
        r = x.replace(year=y, microsecond=rand(1000000), tzinfo=rand_zone())
        print(repr(r), r.hour, r.minute, r.second, r.microsecond)
    except ValueError:
        print('replace refused')  # February 29 in a common year
    d = x.date()
    f = rand_format(d, True, False)
    print(d.isoformat(), repr(f), repr(d.strftime(f)), d.weekday(), d.isoweekday(),
          repr(d.replace(month=rand(12) + 1, day=rand(28) + 1)))
