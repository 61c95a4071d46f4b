# cpython
# Methods and attributes of the library kinds and modules a program imports.
import math
from collections import Counter, defaultdict, deque
from datetime import timezone

print(timezone.utc is timezone.utc, timezone.utc)
d = defaultdict.fromkeys('ab', 0)
print(d, d.default_factory)
d.default_factory = list
d['c'].append(1)
print(d)
try:
    Counter.fromkeys('ab')
except NotImplementedError as e:
    print(e)
c = Counter('abracadabra')
print(c.most_common(2), c.total(), sorted(c.elements())[:3])
q = deque([1, 2], maxlen=3)
q.append(3); q.append(4); q.appendleft(0)
print(q, q.maxlen, q.count(2), q.pop(), q.popleft())
try:
    q.maxlen = 5
except AttributeError as e:
    print(e)
for f in [lambda: math.nope(), lambda: q.nope(), lambda: c.nope(), lambda: timezone.nope()]:
    try:
        f()
    except AttributeError as e:
        print(e)
try:
    from math import nope
except ImportError as e:
    print(e)
