# cpython
# Seeded random times, timedeltas and arithmetic: isoformat with every timespec, strftime,
# replace, utcoffset, tzname, dst, total_seconds, the timedelta fields, and the operators of
# dates, datetimes and timedeltas, out-of-range results included.
from datetime import date, datetime, time, timedelta, timezone

state = 4242


def rand(n):
    global state
    state = (state * 1103515245 + 12345) % 2147483648
    return (state >> 8) % n


def rand_zone():
    k = rand(5)
    if k == 0:
        return None
    if k == 1:
        return timezone(timedelta(minutes=rand(2879) - 1439))
    if k == 2:
        return timezone(timedelta(seconds=rand(172797) - 86398))
    if k == 3:
        return timezone(timedelta(hours=rand(47) - 23), 'Name' + str(rand(10)))
    return timezone.utc


def rand_time():
    us = rand(1000000) if rand(3) else (rand(1000) * 1000 if rand(2) else 0)
    return time(rand(24), rand(60), rand(60), us, tzinfo=rand_zone(), fold=rand(2))


def rand_delta():
    k = rand(4)
    if k == 0:
        return timedelta(microseconds=rand(2000000) - 1000000)
    if k == 1:
        return timedelta(seconds=rand(200000) - 100000, microseconds=rand(1000000))
    if k == 2:
        return timedelta(days=rand(2000000) - 1000000, seconds=rand(86400),
                         microseconds=rand(1000000))
    return timedelta(days=rand(1999999999) - 999999999, seconds=rand(86400),
                     microseconds=rand(1000000))


def rand_datetime(zone):
    y = rand(9999) + 1
    return datetime(y, rand(12) + 1, rand(28) + 1, rand(24), rand(60), rand(60), rand(1000000),
                    tzinfo=zone)


TIME_DIRECTIVES = ['%H', '%k', '%I', '%l', '%P', '%p', '%M', '%S', '%f', '%R', '%T', '%X',
                   '%r', '%Y', '%m', '%d', '%j', '%a', '%b', '%%']
SPECS = ['auto', 'hours', 'minutes', 'seconds', 'milliseconds', 'microseconds']


# `text` False: the products beyond 2**31 days, where CPython names its C int instead.
def show(label, f, text=True):
    try:
        print(label, repr(f()))
    except OverflowError as e:
        print(label, 'OverflowError', e if text else '')


for i in range(300):
    t = rand_time()
    print(repr(t), str(t), t.isoformat(), t.fold, t.tzinfo)
    print([t.isoformat(s) for s in SPECS])
    f = ''.join([TIME_DIRECTIVES[rand(len(TIME_DIRECTIVES))] + ':' for k in range(rand(4) + 1)])
    print(repr(f), repr(t.strftime(f)), t.utcoffset(), repr(t.utcoffset()), t.tzname(), t.dst())
    r = t.replace(hour=rand(24), second=rand(60), tzinfo=rand_zone(), fold=0)
    print(repr(r), repr(t.replace(microsecond=0)), repr(t.replace(tzinfo=None)))

for i in range(300):
    a = rand_delta()
    b = rand_delta()
    print(repr(a), str(a), a.days, a.seconds, a.microseconds, a.total_seconds())
    n = rand(2001) - 1000
    show('+', lambda: a + b)
    show('-', lambda: a - b)
    show('neg', lambda: -a)
    show('*', lambda: a * n, False)
    show('r*', lambda: n * a, False)
    if n != 0:
        show('//', lambda: a // n)
        show('/', lambda: a / n)
    print(a < b, a == b, a >= b, bool(a))

for i in range(300):
    zone = rand_zone()
    x = rand_datetime(zone)
    y = rand_datetime(zone if rand(2) else (timezone.utc if zone is not None else None))
    d = rand_delta()
    show('dt+', lambda: x + d)
    show('dt-', lambda: x - d)
    show('d+dt', lambda: d + x)
    show('dt-dt', lambda: x - y)
    print(x < y, x == y, x > y)
    dd = x.date()
    show('date+', lambda: dd + d)
    show('date-', lambda: dd - d)
    show('date-date', lambda: dd - y.date())
