# The math module's error texts: arity, argument conversion, domain and range errors. Written
# by hand: these are the 3.14 texts ("expected a positive input" where 3.11 says "math domain
# error", "division by zero" where it says "float division by zero", the display names
# "math.pow" and "math.log", the binder texts of isclose), and big integers are refused.
import math

INF = math.inf
NAN = math.nan


def kind(e):
    for k, name in ((ZeroDivisionError, "ZeroDivisionError"), (OverflowError, "OverflowError"),
                    (ValueError, "ValueError"), (TypeError, "TypeError")):
        if isinstance(e, k):
            return name
    return "other"


def show(f):
    try:
        r = f()
    except Exception as e:
        print(kind(e) + ":", e)
        return
    print(repr(r))


class Box:
    def __float__(self):
        return 1.0

    def __index__(self):
        return 1


rows = [
    # arity
    lambda: math.sqrt(), lambda: math.sqrt(x=4), lambda: math.floor(1.5, x=1),
    lambda: math.sqrt(1, 2), lambda: math.gamma(*[1, 2, 3]),
    lambda: math.pow(1), lambda: math.pow(1, 2, 3), lambda: math.pow(x=1, y=2),
    lambda: math.atan2(1), lambda: math.copysign(1, y=2),
    lambda: math.log(), lambda: math.log(1, 2, 3), lambda: math.log(10, base=2),
    lambda: math.log(x=10), lambda: math.perm(), lambda: math.perm(5, k=2),
    lambda: math.gcd(a=1), lambda: math.lcm(1, 2, b=3), lambda: math.comb(5),
    lambda: math.isclose(1), lambda: math.isclose(1, 2, 3), lambda: math.isclose(),
    lambda: math.isclose(1, 2, tol=3), lambda: math.isclose(1, a=2),
    lambda: math.isclose(1, 2, **{"rel_tol": 0.5, "abs_tol": 0.1}),
    # conversions
    lambda: math.sqrt("a"), lambda: math.sqrt(None), lambda: math.sqrt(10**30),
    lambda: math.sqrt(-(10**30)), lambda: math.sqrt(Box()), lambda: math.exp([1]),
    lambda: math.floor(10**30), lambda: math.ceil(Box()), lambda: math.trunc(10**30),
    lambda: math.trunc("1"), lambda: math.trunc(None),
    lambda: math.isqrt(4.0), lambda: math.isqrt(2**64), lambda: math.isqrt(Box()),
    lambda: math.factorial(5.0), lambda: math.factorial(10**20), lambda: math.gcd(2**64),
    lambda: math.gcd(0, "a"), lambda: math.lcm(0, "a"), lambda: math.lcm(2, "a"),
    lambda: math.ldexp(1.0, 2.0), lambda: math.ldexp(1.0, 2**64), lambda: math.ldexp("1", 2.0),
    lambda: math.perm(5, None), lambda: math.comb(5.0, "a"), lambda: math.pow("a", []),
    lambda: math.pow(2, "a"), lambda: math.log(8, "2"), lambda: math.log("8", 1),
    lambda: math.isclose("a", 1), lambda: math.isclose(1, 1, rel_tol=None),
    # domain and range
    lambda: math.sqrt(-1e20), lambda: math.sqrt(-0.00001), lambda: math.sqrt(-1),
    lambda: math.sqrt(-INF), lambda: math.sqrt(-1e-310), lambda: math.sqrt(-1.5e300),
    lambda: math.sin(INF), lambda: math.cos(-INF), lambda: math.tan(INF),
    lambda: math.asin(1.5), lambda: math.acos(-2), lambda: math.asin(INF),
    lambda: math.log(0), lambda: math.log(-1), lambda: math.log(8, 1), lambda: math.log(8, 0),
    lambda: math.log(8, -2), lambda: math.log(-1, 1), lambda: math.log(-INF),
    lambda: math.log1p(-1), lambda: math.log1p(-INF), lambda: math.log1p(-2.5),
    lambda: math.log2(0.0), lambda: math.log10(-0.0), lambda: math.log2(-INF),
    lambda: math.acosh(0.5), lambda: math.acosh(-INF), lambda: math.acosh(0),
    lambda: math.atanh(1), lambda: math.atanh(-1), lambda: math.atanh(INF), lambda: math.atanh(1e16),
    lambda: math.exp(1000), lambda: math.exp2(1e5), lambda: math.expm1(1e308),
    lambda: math.sinh(1000), lambda: math.cosh(-1000),
    lambda: math.pow(0.0, -1), lambda: math.pow(-8, 1 / 3), lambda: math.pow(10, 400),
    lambda: math.pow(-0.0, -0.5),
    lambda: math.fmod(1, 0), lambda: math.fmod(INF, 1), lambda: math.remainder(1, 0),
    lambda: math.remainder(-INF, 1), lambda: math.ldexp(1.0, 1024), lambda: math.ldexp(1.0, 10**10),
    lambda: math.floor(INF), lambda: math.ceil(-INF), lambda: math.trunc(NAN),
    lambda: math.isqrt(-1), lambda: math.factorial(-1), lambda: math.factorial(21),
    lambda: math.lcm(2**62, 5), lambda: math.lcm(2**32, 2**32 - 1, 3),
    lambda: math.comb(67, 33), lambda: math.comb(-1, 2), lambda: math.comb(2, -1),
    lambda: math.perm(21), lambda: math.perm(-1), lambda: math.perm(-1, 2), lambda: math.perm(2, -1),
    lambda: math.isclose(1, 2, rel_tol=-1), lambda: math.isclose(1, 2, abs_tol=-INF),
    lambda: math.gamma(0.0), lambda: math.gamma(-0.0), lambda: math.gamma(-2), lambda: math.gamma(-INF),
    lambda: math.gamma(-1e300), lambda: math.gamma(172), lambda: math.gamma(5e-324),
    lambda: math.lgamma(0), lambda: math.lgamma(-1e20), lambda: math.lgamma(1e308),
    lambda: math.lgamma(5e-324),
    # results next to the errors
    lambda: math.log(8, 2), lambda: math.isclose(1, 2, rel_tol=NAN), lambda: math.lcm(0, "a"),
    lambda: math.gcd(-2**63), lambda: math.lcm(2**62, 3), lambda: math.asinh(1e308),
    lambda: math.acosh(1.7976931348623157e308), lambda: math.ulp(1.7976931348623157e308),
    lambda: math.isqrt(2**63 - 1), lambda: math.comb(66, 33),
]
for f in rows:
    show(f)
