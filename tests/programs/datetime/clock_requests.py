# date.today() and datetime.now() read no clock: after their argument checks they leave the run
# as an OS call, which the corpus runner does not answer.
from datetime import date, datetime, timedelta, timezone


def attempt(label, f):
    try:
        print(label, repr(f()))
    except TypeError as e:
        print(label, 'TypeError:', e)
    except AttributeError as e:
        print(label, 'AttributeError:', e)


attempt('today arg', lambda: date.today(1))
attempt('today keyword', lambda: date.today(tz=None))
attempt('now int', lambda: datetime.now(5))
attempt('now two', lambda: datetime.now(None, None))
attempt('now unknown keyword', lambda: datetime.now(zone=None))
attempt('now two keywords', lambda: datetime.now(tz=None, zone=None))
attempt('now by position and name', lambda: datetime.now(None, tz=None))
attempt('datetime today', lambda: datetime.today())
print('asking')
datetime.now(tz=timezone(timedelta(hours=1), 'X'))
print('never')
