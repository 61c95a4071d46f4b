# cpython
# Method calls on instances, math calls and frame entry, each against the operands the
# machine's own look-ups cannot take: one call site meeting instances of several classes, an
# instance attribute that shadows a method (in a small namespace, a large one and one with a
# computed name), a method replaced on the class, a namespace that grows past the small size
# mid-loop, math functions given values outside their domain or of other kinds, type(x) of
# every kind of value and after `type` is rebound, and calls that meet the recursion limit.
# Errors print their kind only.
import math
from collections import namedtuple


KINDS = [
    (RecursionError, 'RecursionError'),
    (TypeError, 'TypeError'),
    (ValueError, 'ValueError'),
    (AttributeError, 'AttributeError'),
]


def kind(e):
    for cls, name in KINDS:
        if isinstance(e, cls):
            return name
    return 'other'


def show(label, f):
    try:
        print(label, repr(f()))
    except Exception as e:
        print(label, kind(e))


class P:
    def __init__(self, x):
        self.x = x

    def get(self):
        return self.x

    def twice(self):
        return self.get() * 2


def shadowed():
    out = []
    ps = [P(i) for i in range(4)]
    for step in range(3):
        for p in ps:
            out.append(p.get())
        # The instance's own attribute named like the method shadows it from now on.
        ps[step].get = lambda step=step: 'own' + str(step)
    return out


def computed_shadow():
    p = P(5)
    out = [p.get(), p.twice()]
    setattr(p, 'ge' + 't', lambda: 'set')
    out.append(p.get())
    out.append(p.twice())
    # A name no code spells: its key is no interned name.
    setattr(p, ''.join(['zq', 'w']), 1)
    out.append(p.get())
    return out


def large_namespace():
    out = []
    p = P(1)
    for i in range(12):
        setattr(p, 'a' + str(i), i)
        out.append(p.get())
        if i == 9:
            p.get = lambda: 'late'
    return out


def replaced_on_class():
    class Q:
        def f(self):
            return 'first'

    q = Q()
    out = []
    for i in range(4):
        out.append(q.f())
        if i == 1:
            Q.f = lambda self: 'second'
    Q.f = 7
    try:
        q.f()
    except TypeError as e:
        out.append(kind(e))
    return out


class A:
    def m(self):
        return 'A.m'

    def other(self):
        return 'A.other'


class B:
    def other(self):
        return 'B.other'

    def pad(self):
        return 'B.pad'

    def m(self):
        return 'B.m'


def alternating():
    # One call site meets instances of two classes, whose methods stand at other places, and
    # an instance whose own attribute has the method's name.
    objs = [A(), B(), A(), B()]
    objs[3].m = lambda: 'own'
    out = []
    for _ in range(2):
        for o in objs:
            out.append(o.m())
    return out


def math_calls():
    out = []
    for x in [4.0, 2, 0.0, -0.0, True, 1e308, 2 ** 62 + 1]:
        out.append(math.sqrt(x))
    for x in [0.5, 3, -1.25, 1e22]:
        out.append((math.sin(x), math.cos(x)))
    for f in (math.sqrt, math.sin, math.cos):
        for x in [-1.0, -2, float('inf'), float('-inf'), float('nan'), 'x', None]:
            try:
                out.append(f(x))
            except Exception as e:
                out.append(kind(e))
    return out


class Shadow:
    pass


def module_like_receiver():
    # An instance whose attribute is called like a module function.
    s = Shadow()
    s.sqrt = lambda x: x + 1
    return [s.sqrt(3.0) for _ in range(2)]


def deep(n):
    return 0 if n == 0 else 1 + deep(n - 1)


class Node:
    def __init__(self, n):
        self.n = n

    def down(self):
        return 0 if self.n == 0 else 1 + Node(self.n - 1).down()


def closure_calls():
    seen = []

    def walk(k):
        if k == 0:
            return 0
        seen.append(k)
        return k + walk(k - 1)

    return walk(5), seen


Pt = namedtuple('Pt', 'x y')


def type_calls():
    vals = [1, 2 ** 70, 1.5, 'a', True, None, (1,), [1], {1: 2}, {1}, P(1), Pt(1, 2),
            ValueError('x'), len]
    kinds = [int, float, str, bool, type(None), tuple, list, dict, set, P, Pt, ValueError]
    found = [[k for k in range(len(kinds)) if type(v) is kinds[k]] for v in vals]
    return found, repr(type(1)), repr(type('a')), type('N', (), {'a': 1})().a


def type_errors():
    out = []
    for args in [(), (1, 2)]:
        try:
            type(*args)
        except TypeError:
            out.append('TypeError')
    return out


class BadInit:
    def __init__(self):
        return 3


show('shadowed', shadowed)
show('computed_shadow', computed_shadow)
show('large_namespace', large_namespace)
show('replaced_on_class', replaced_on_class)
show('alternating', alternating)
show('math_calls', math_calls)
show('module_like_receiver', module_like_receiver)
show('deep', lambda: deep(200))
show('too_deep', lambda: deep(100000))
show('node', lambda: Node(100).down())
show('node_too_deep', lambda: Node(100000).down())
show('after', lambda: deep(50))
show('closure_calls', closure_calls)
show('bad_init', BadInit)
show('type_calls', type_calls)
show('type_errors', type_errors)
type = lambda x: 'rebound'
show('type_rebound', lambda: [type(v) for v in (1, 'a', None)])
