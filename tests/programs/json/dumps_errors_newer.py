import json


def attempt(f):
    try:
        print(repr(f()))
    except TypeError as e:
        print('TypeError:', e)
    except OverflowError as e:
        print('OverflowError:', e)
    except ValueError as e:
        print('ValueError:', e)


# The texts of the newer encoder: the offending value is named, indent is checked by type, and
# unpacking a list or tuple names its length.
attempt(lambda: json.dumps(float('nan'), allow_nan=False))
attempt(lambda: json.dumps([float('inf')], allow_nan=False))
attempt(lambda: json.dumps({'k': float('-inf')}, allow_nan=False))
attempt(lambda: json.dumps({float('nan'): 1}, allow_nan=False))
attempt(lambda: json.dumps([1], indent=2.0))
attempt(lambda: json.dumps([1], indent=[2]))
attempt(lambda: json.dumps([1], indent=10**30))
attempt(lambda: json.dumps([1], indent=-10**30))
attempt(lambda: json.dumps([1], separators=[', ', ': ', '']))
attempt(lambda: json.dumps([1], separators=(',',)))
attempt(lambda: json.dumps([1], separators=',:;'))
attempt(lambda: json.dumps([1], separators=(1, ':'), indent=2))
# Invalid keys are dropped before the remaining keys are sorted.
attempt(lambda: json.dumps({(1,): 1, 'b': 2, 'a': 3}, skipkeys=True, sort_keys=True))
# Without skipkeys the first invalid key in insertion order is named, before any sorting.
attempt(lambda: json.dumps({'b': 1, 2: 2, (1,): 3}, sort_keys=True))
# No default hook: the keyword is unknown to the encoder.
attempt(lambda: json.dumps(1, default=str))
