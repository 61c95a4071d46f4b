# cpython
# math.sqrt, sin and cos called as `math.f(x)` at one call site many times, against the operands
# the site's own answer cannot take: values outside the domain, of other kinds, big ints and
# bools after the site has answered floats; a receiver that alternates between the module and
# other objects; the module reached under another name; a function of the module that is not
# computed at once at the same kind of site; and the global `math` rebound mid-loop. Errors print
# their kind only.
import math


KINDS = [
    (TypeError, 'TypeError'),
    (ValueError, 'ValueError'),
    (AttributeError, 'AttributeError'),
    (OverflowError, 'OverflowError'),
]


def kind(e):
    for cls, name in KINDS:
        if isinstance(e, cls):
            return name
    return 'other'


def one_site(xs):
    out = []
    for x in xs:
        try:
            out.append(math.sqrt(x))
        except Exception as e:
            out.append(kind(e))
        try:
            out.append((math.sin(x), math.cos(x)))
        except Exception as e:
            out.append(kind(e))
    return out


print('warm', one_site([4.0, 2.25, 9, 0.5]))
print('operands', one_site([-1.0, -0.0, 0.0, True, False, 2 ** 62, 2 ** 53 + 1, -(2 ** 63), -3,
                           float('inf'), float('-inf'), float('nan'), 'x', None, [1.0],
                           4.0]))


class Fake:
    def __init__(self, k):
        self.k = k

    def sqrt(self, x):
        return ('fake', self.k, x)


class Holder:
    pass


def mixed_receivers():
    h = Holder()
    h.sqrt = lambda x: ('own', x)
    out = []
    for r in [math, Fake(1), math, h, math, Fake(2), 'text', math, 7, math]:
        try:
            out.append(r.sqrt(16.0))
        except Exception as e:
            out.append(kind(e))
    return out


print('receivers', mixed_receivers())


def other_names():
    m = math
    out = [m.sqrt(2.0), m.cos(0.0)]
    import math as mm
    out.append(mm.sin(0.0))
    for x in [2.5, -2.5, 7, 1e30]:
        out.append((math.floor(x), math.fabs(x), math.exp(x) if x < 100 else 'big'))
    return out


print('names', other_names())


def rebound():
    global math
    out = []
    saved = math
    for i in range(6):
        if i == 3:
            math = Fake(3)
        out.append(math.sqrt(float(i)))
    math = saved
    out.append(math.sqrt(9.0))
    return out


print('rebound', rebound(), math.sqrt(4.0))


def results_on_stack():
    # Results used at once by other operations and discarded.
    t = 0.0
    for i in range(5):
        t += math.sqrt(i) * math.sin(i) - math.cos(i) / (1.0 + math.sqrt(i))
        math.sqrt(i)
    return t


print('stack', results_on_stack())
