# cpython
# The math module's results at the edges of every function, compared as repr text, and the
# kind of every error (the messages are shown in messages.py).
import math

INF = math.inf
NAN = math.nan
MAX = 1.7976931348623157e308


def kind(e):
    for k, name in ((ZeroDivisionError, "ZeroDivisionError"), (OverflowError, "OverflowError"),
                    (ValueError, "ValueError"), (TypeError, "TypeError")):
        if isinstance(e, k):
            return name
    return "other"


def show(label, f):
    try:
        r = f()
    except Exception as e:
        print(label, "!", kind(e))
        return
    print(label, repr(r), type(r) is int)


print(math.pi == 3.141592653589793, math.e == 2.718281828459045, math.tau == 6.283185307179586)
print(math.inf, -math.inf, math.nan != math.nan, math.isnan(math.nan))

# floating-point family
rows = [
    ("sqrt(True)", lambda: math.sqrt(True)), ("exp(False)", lambda: math.exp(False)),
    ("sqrt(-0.0)", lambda: math.sqrt(-0.0)), ("sqrt(nan)", lambda: math.sqrt(NAN)),
    ("sqrt(-1)", lambda: math.sqrt(-1)), ("sqrt(2**53+1)", lambda: math.sqrt(2**53 + 1)),
    ("exp(1000)", lambda: math.exp(1000)), ("exp(inf)", lambda: math.exp(INF)),
    ("exp(-inf)", lambda: math.exp(-INF)), ("exp(-1000)", lambda: math.exp(-1000)),
    ("exp2(1024)", lambda: math.exp2(1024)), ("exp2(-1074)", lambda: math.exp2(-1074)),
    ("expm1(1e-10)", lambda: math.expm1(1e-10)), ("expm1(710)", lambda: math.expm1(710)),
    ("cbrt(-27)", lambda: math.cbrt(-27)), ("cbrt(-0.0)", lambda: math.cbrt(-0.0)),
    ("log(0)", lambda: math.log(0)), ("log(-1)", lambda: math.log(-1)),
    ("log(8, 2)", lambda: math.log(8, 2)), ("log(8, 1)", lambda: math.log(8, 1)),
    ("log(8, 0)", lambda: math.log(8, 0)), ("log(8, -2)", lambda: math.log(8, -2)),
    ("log(-1, 1)", lambda: math.log(-1, 1)), ("log(inf)", lambda: math.log(INF)),
    ("log(2, inf)", lambda: math.log(2, INF)), ("log(nan, 2)", lambda: math.log(NAN, 2)),
    ("log1p(-1)", lambda: math.log1p(-1)), ("log1p(-0.5)", lambda: math.log1p(-0.5)),
    ("log1p(-inf)", lambda: math.log1p(-INF)), ("log2(0.0)", lambda: math.log2(0.0)),
    ("log10(-0.0)", lambda: math.log10(-0.0)), ("log2(1024)", lambda: math.log2(1024)),
    ("log10(1e-300)", lambda: math.log10(1e-300)),
    ("pow(0.0, -1)", lambda: math.pow(0.0, -1)), ("pow(-8, 1/3)", lambda: math.pow(-8, 1 / 3)),
    ("pow(10, 400)", lambda: math.pow(10, 400)), ("pow(nan, 0)", lambda: math.pow(NAN, 0)),
    ("pow(1, nan)", lambda: math.pow(1, NAN)), ("pow(inf, -1)", lambda: math.pow(INF, -1)),
    ("pow(-inf, 3)", lambda: math.pow(-INF, 3)), ("pow(-0.0, -3)", lambda: math.pow(-0.0, -3)),
    ("pow(-2, 0.5)", lambda: math.pow(-2, 0.5)), ("pow(2, -1080)", lambda: math.pow(2, -1080)),
    ("atan2(1, 0)", lambda: math.atan2(1, 0)), ("atan2(0.0, -0.0)", lambda: math.atan2(0.0, -0.0)),
    ("atan2(-0.0, -0.0)", lambda: math.atan2(-0.0, -0.0)),
    ("atan2(inf, -inf)", lambda: math.atan2(INF, -INF)),
    ("asin(1.5)", lambda: math.asin(1.5)), ("asin(-1)", lambda: math.asin(-1)),
    ("acos(-inf)", lambda: math.acos(-INF)), ("acos(nan)", lambda: math.acos(NAN)),
    ("sin(inf)", lambda: math.sin(INF)), ("sin(nan)", lambda: math.sin(NAN)),
    ("cos(-inf)", lambda: math.cos(-INF)), ("tan(1e300)", lambda: math.tan(1e300)),
    ("acosh(0.5)", lambda: math.acosh(0.5)), ("acosh(1.0)", lambda: math.acosh(1.0)),
    ("acosh(1e308)", lambda: math.acosh(1e308)), ("acosh(MAX)", lambda: math.acosh(MAX)),
    ("asinh(1e308)", lambda: math.asinh(1e308)), ("asinh(-MAX)", lambda: math.asinh(-MAX)),
    ("asinh(-0.0)", lambda: math.asinh(-0.0)), ("asinh(-inf)", lambda: math.asinh(-INF)),
    ("atanh(1)", lambda: math.atanh(1)), ("atanh(-1)", lambda: math.atanh(-1)),
    ("atanh(-0.0)", lambda: math.atanh(-0.0)), ("atanh(0.999999)", lambda: math.atanh(0.999999)),
    ("atanh(1e-300)", lambda: math.atanh(1e-300)),
    ("sinh(1000)", lambda: math.sinh(1000)), ("cosh(-1000)", lambda: math.cosh(-1000)),
    ("tanh(1000)", lambda: math.tanh(1000)), ("sinh(-inf)", lambda: math.sinh(-INF)),
    ("degrees(pi)", lambda: math.degrees(math.pi)), ("radians(180)", lambda: math.radians(180)),
    ("degrees(1e308)", lambda: math.degrees(1e308)), ("fabs(-0.0)", lambda: math.fabs(-0.0)),
    ("isnan(True)", lambda: math.isnan(True)), ("isinf(-inf)", lambda: math.isinf(-INF)),
    ("isfinite(nan)", lambda: math.isfinite(NAN)), ("isfinite(2**62)", lambda: math.isfinite(2**62)),
    ("sqrt('a')", lambda: math.sqrt("a")), ("sqrt(None)", lambda: math.sqrt(None)),
    ("exp([])", lambda: math.exp([])),
]
for label, f in rows:
    show(label, f)

# integer functions
rows = [
    ("floor(-0.5)", lambda: math.floor(-0.5)), ("ceil(-0.5)", lambda: math.ceil(-0.5)),
    ("trunc(-1.7)", lambda: math.trunc(-1.7)), ("floor(True)", lambda: math.floor(True)),
    ("floor(7)", lambda: math.floor(7)), ("floor(1e20)", lambda: math.floor(1e20)),
    ("ceil(-1e300)", lambda: math.ceil(-1e300)), ("trunc(2.0**63)", lambda: math.trunc(2.0**63)),
    ("floor(-2.0**63)", lambda: math.floor(-(2.0**63))),
    ("floor(inf)", lambda: math.floor(INF)), ("ceil(nan)", lambda: math.ceil(NAN)),
    ("trunc(-inf)", lambda: math.trunc(-INF)), ("floor('1')", lambda: math.floor("1")),
    ("trunc('1')", lambda: math.trunc("1")),
    ("isqrt(0)", lambda: math.isqrt(0)), ("isqrt(15)", lambda: math.isqrt(15)),
    ("isqrt(16)", lambda: math.isqrt(16)), ("isqrt(2**63-1)", lambda: math.isqrt(2**63 - 1)),
    ("isqrt(3037000499**2)", lambda: math.isqrt(3037000499**2)),
    ("isqrt(3037000499**2-1)", lambda: math.isqrt(3037000499**2 - 1)),
    ("isqrt(2**52+1)", lambda: math.isqrt((2**26 + 1)**2 - 1)),
    ("isqrt(-1)", lambda: math.isqrt(-1)), ("isqrt(True)", lambda: math.isqrt(True)),
    ("isqrt(4.0)", lambda: math.isqrt(4.0)),
    ("factorial(0)", lambda: math.factorial(0)), ("factorial(False)", lambda: math.factorial(False)),
    ("factorial(True)", lambda: math.factorial(True)),
    ("factorial(20)", lambda: math.factorial(20)), ("factorial(-1)", lambda: math.factorial(-1)),
    ("factorial(5.0)", lambda: math.factorial(5.0)),
    ("gcd()", lambda: math.gcd()), ("gcd(12, -18)", lambda: math.gcd(12, -18)),
    ("gcd(0, 0)", lambda: math.gcd(0, 0)), ("gcd(-2**63)", lambda: math.gcd(-2**63)),
    ("gcd(-2**63, 0)", lambda: math.gcd(-2**63, 0)),
    ("gcd(-2**63, 6)", lambda: math.gcd(-2**63, 6)), ("gcd(0, 'a')", lambda: math.gcd(0, "a")),
    ("gcd(True, 4)", lambda: math.gcd(True, 4)), ("gcd(24, 36, 20)", lambda: math.gcd(24, 36, 20)),
    ("lcm()", lambda: math.lcm()), ("lcm(4, 6)", lambda: math.lcm(4, 6)),
    ("lcm(-4, 6, 10)", lambda: math.lcm(-4, 6, 10)),
    ("lcm(2**62, 3)", lambda: math.lcm(2**62, 3)),
    ("lcm(2**32, 2**32-1)", lambda: math.lcm(2**32, 2**32 - 1)),
    ("lcm(-2**63)", lambda: math.lcm(-2**63)), ("lcm(5, 0)", lambda: math.lcm(5, 0)),
    ("comb(5, 2)", lambda: math.comb(5, 2)), ("comb(5, 6)", lambda: math.comb(5, 6)),
    ("comb(5, 0)", lambda: math.comb(5, 0)), ("comb(66, 33)", lambda: math.comb(66, 33)),
    ("comb(2**62, 1)", lambda: math.comb(2**62, 1)),
    ("comb(2**62, 2**62-1)", lambda: math.comb(2**62, 2**62 - 1)),
    ("comb(100, 10)", lambda: math.comb(100, 10)), ("comb(62, 31)", lambda: math.comb(62, 31)),
    ("comb(-1, 2)", lambda: math.comb(-1, 2)), ("comb(2, -1)", lambda: math.comb(2, -1)),
    ("comb(-1, -1)", lambda: math.comb(-1, -1)), ("comb(5.0, 2)", lambda: math.comb(5.0, 2)),
    ("comb(-1, 'a')", lambda: math.comb(-1, "a")),
    ("perm(5)", lambda: math.perm(5)), ("perm(5, 2)", lambda: math.perm(5, 2)),
    ("perm(5, 6)", lambda: math.perm(5, 6)), ("perm(5, 0)", lambda: math.perm(5, 0)),
    ("perm(20)", lambda: math.perm(20)), ("perm(2**40, 1)", lambda: math.perm(2**40, 1)),
    ("perm(-1)", lambda: math.perm(-1)), ("perm(-1, 2)", lambda: math.perm(-1, 2)),
    ("perm(2, -1)", lambda: math.perm(2, -1)),
]
for label, f in rows:
    show(label, f)

# representation functions
rows = [
    ("isclose(1.0, 1.0+1e-10)", lambda: math.isclose(1.0, 1.0 + 1e-10)),
    ("isclose(1.0, 1.1)", lambda: math.isclose(1.0, 1.1)),
    ("isclose(0.0, 1e-300)", lambda: math.isclose(0.0, 1e-300)),
    ("isclose(0.0, 1e-300, abs_tol=1e-299)", lambda: math.isclose(0.0, 1e-300, abs_tol=1e-299)),
    ("isclose(inf, inf)", lambda: math.isclose(INF, INF)),
    ("isclose(inf, -inf)", lambda: math.isclose(INF, -INF)),
    ("isclose(nan, nan)", lambda: math.isclose(NAN, NAN)),
    ("isclose(1, 2, rel_tol=-1)", lambda: math.isclose(1, 2, rel_tol=-1)),
    ("isclose(1, 2, rel_tol=nan)", lambda: math.isclose(1, 2, rel_tol=NAN)),
    ("isclose(1, 1.5, rel_tol=nan, abs_tol=1)", lambda: math.isclose(1, 1.5, rel_tol=NAN, abs_tol=1)),
    ("isclose(b=1, a=1.0)", lambda: math.isclose(b=1, a=1.0)),
    ("isclose(1, 1.05, rel_tol=0.1)", lambda: math.isclose(1, 1.05, rel_tol=0.1)),
    ("isclose(1, 2, abs_tol='x')", lambda: math.isclose(1, 2, abs_tol="x")),
    ("nextafter(1.0, 2.0)", lambda: math.nextafter(1.0, 2.0)),
    ("nextafter(0.0, -1.0)", lambda: math.nextafter(0.0, -1.0)),
    ("nextafter(1.0, 1.0)", lambda: math.nextafter(1.0, 1.0)),
    ("nextafter(-0.0, 0.0)", lambda: math.nextafter(-0.0, 0.0)),
    ("nextafter(MAX, inf)", lambda: math.nextafter(MAX, INF)),
    ("nextafter(5e-324, 0)", lambda: math.nextafter(5e-324, 0)),
    ("nextafter(inf, 0)", lambda: math.nextafter(INF, 0)),
    ("nextafter(nan, 1)", lambda: math.nextafter(NAN, 1)),
    ("ulp(1.0)", lambda: math.ulp(1.0)), ("ulp(0.0)", lambda: math.ulp(0.0)),
    ("ulp(-2.0)", lambda: math.ulp(-2.0)), ("ulp(MAX)", lambda: math.ulp(MAX)),
    ("ulp(-inf)", lambda: math.ulp(-INF)), ("ulp(nan)", lambda: math.ulp(NAN)),
    ("ulp(5e-324)", lambda: math.ulp(5e-324)), ("ulp(2**60)", lambda: math.ulp(2**60)),
    ("copysign(1.0, -0.0)", lambda: math.copysign(1.0, -0.0)),
    ("copysign(3, -1)", lambda: math.copysign(3, -1)),
    ("copysign(inf, -nan)", lambda: math.copysign(INF, -NAN)),
    ("fmod(7, 3)", lambda: math.fmod(7, 3)), ("fmod(-7, 3)", lambda: math.fmod(-7, 3)),
    ("fmod(1, 0)", lambda: math.fmod(1, 0)), ("fmod(inf, 1)", lambda: math.fmod(INF, 1)),
    ("fmod(1, inf)", lambda: math.fmod(1, INF)), ("fmod(nan, 0)", lambda: math.fmod(NAN, 0)),
    ("fmod(-0.0, 2)", lambda: math.fmod(-0.0, 2)), ("fmod(1e300, 3e-300)", lambda: math.fmod(1e300, 3e-300)),
    ("remainder(7, 3)", lambda: math.remainder(7, 3)), ("remainder(5, 2)", lambda: math.remainder(5, 2)),
    ("remainder(7, 2)", lambda: math.remainder(7, 2)), ("remainder(1, 0)", lambda: math.remainder(1, 0)),
    ("remainder(3, inf)", lambda: math.remainder(3, INF)),
    ("remainder(-inf, 2)", lambda: math.remainder(-INF, 2)),
    ("remainder(-4, 2)", lambda: math.remainder(-4, 2)),
    ("remainder(nan, 0)", lambda: math.remainder(NAN, 0)),
    ("modf(3.5)", lambda: math.modf(3.5)), ("modf(-3.5)", lambda: math.modf(-3.5)),
    ("modf(inf)", lambda: math.modf(INF)), ("modf(-inf)", lambda: math.modf(-INF)),
    ("modf(nan)", lambda: math.modf(NAN)), ("modf(-0.25)", lambda: math.modf(-0.25)),
    ("modf(2.0**60)", lambda: math.modf(2.0**60)), ("modf(7)", lambda: math.modf(7)),
    ("frexp(8.0)", lambda: math.frexp(8.0)), ("frexp(0.0)", lambda: math.frexp(0.0)),
    ("frexp(-1.0)", lambda: math.frexp(-1.0)), ("frexp(5e-324)", lambda: math.frexp(5e-324)),
    ("frexp(-inf)", lambda: math.frexp(-INF)), ("frexp(nan)", lambda: math.frexp(NAN)),
    ("frexp(-0.0)", lambda: math.frexp(-0.0)), ("frexp(MAX)", lambda: math.frexp(MAX)),
    ("ldexp(1.0, 1024)", lambda: math.ldexp(1.0, 1024)), ("ldexp(1.0, -1075)", lambda: math.ldexp(1.0, -1075)),
    ("ldexp(-1.0, -1074)", lambda: math.ldexp(-1.0, -1074)),
    ("ldexp(1.0, 10**10)", lambda: math.ldexp(1.0, 10**10)),
    ("ldexp(1.0, -10**10)", lambda: math.ldexp(1.0, -10**10)),
    ("ldexp(0.0, 10**10)", lambda: math.ldexp(0.0, 10**10)), ("ldexp(1.5, 2)", lambda: math.ldexp(1.5, 2)),
    ("ldexp(inf, -5)", lambda: math.ldexp(INF, -5)), ("ldexp(1.0, True)", lambda: math.ldexp(1.0, True)),
    ("ldexp(1.0, 2.0)", lambda: math.ldexp(1.0, 2.0)),
    ("ldexp(0.75, -1073)", lambda: math.ldexp(0.75, -1073)),
]
for label, f in rows:
    show(label, f)

# gamma and error functions
rows = [
    ("gamma(1)", lambda: math.gamma(1)), ("gamma(2)", lambda: math.gamma(2)),
    ("gamma(5)", lambda: math.gamma(5)), ("gamma(23)", lambda: math.gamma(23)),
    ("gamma(0.0)", lambda: math.gamma(0.0)), ("gamma(-0.0)", lambda: math.gamma(-0.0)),
    ("gamma(-2)", lambda: math.gamma(-2)), ("gamma(-inf)", lambda: math.gamma(-INF)),
    ("gamma(-2.0**60)", lambda: math.gamma(-(2.0**60))),
    ("gamma(-200.5)", lambda: math.gamma(-200.5)), ("gamma(-201.5)", lambda: math.gamma(-201.5)),
    ("gamma(172)", lambda: math.gamma(172)), ("gamma(inf)", lambda: math.gamma(INF)),
    ("gamma(nan)", lambda: math.gamma(NAN)), ("gamma(5e-324)", lambda: math.gamma(5e-324)),
    ("gamma(-5e-324)", lambda: math.gamma(-5e-324)),
    ("lgamma(1)", lambda: math.lgamma(1)), ("lgamma(2)", lambda: math.lgamma(2)),
    ("lgamma(0)", lambda: math.lgamma(0)), ("lgamma(-inf)", lambda: math.lgamma(-INF)),
    ("lgamma(inf)", lambda: math.lgamma(INF)), ("lgamma(nan)", lambda: math.lgamma(NAN)),
    ("lgamma(1e308)", lambda: math.lgamma(1e308)), ("lgamma(-3)", lambda: math.lgamma(-3)),
    ("erf(0.0)", lambda: math.erf(0.0)), ("erf(-0.0)", lambda: math.erf(-0.0)),
    ("erf(10)", lambda: math.erf(10)), ("erf(-inf)", lambda: math.erf(-INF)),
    ("erf(nan)", lambda: math.erf(NAN)), ("erf(0.5)", lambda: math.erf(0.5)),
    ("erf(1e-30)", lambda: math.erf(1e-30)),
    ("erfc(0)", lambda: math.erfc(0)), ("erfc(30)", lambda: math.erfc(30)),
    ("erfc(-30)", lambda: math.erfc(-30)), ("erfc(inf)", lambda: math.erfc(INF)),
    ("erfc(-inf)", lambda: math.erfc(-INF)), ("erfc(0.3)", lambda: math.erfc(0.3)),
    ("erfc(1.0)", lambda: math.erfc(1.0)), ("erfc(5.5)", lambda: math.erfc(5.5)),
    ("erfc(-3.0)", lambda: math.erfc(-3.0)), ("erfc(27.0)", lambda: math.erfc(27.0)),
]
for label, f in rows:
    show(label, f)

# values close to CPython's but not bit-equal are judged by distance
print(abs(math.gamma(0.5) - math.sqrt(math.pi)) <= math.ulp(math.sqrt(math.pi)))
print(abs(math.gamma(-1.5) - 2.36327180120735) < 1e-13, math.gamma(171) < math.inf)
print(abs(math.lgamma(-0.5) - 1.26551212348465) < 1e-13, math.lgamma(1e300) < math.inf)

from math import sqrt, floor, gcd
print(sqrt(16), floor(-2.5), gcd(8, 12))
