# Recursion: naive fib, Ackermann and a recursive sum over nested tuples.
def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


def ack(m, n):
    if m == 0:
        return n + 1
    if n == 0:
        return ack(m - 1, 1)
    return ack(m - 1, ack(m, n - 1))


def build(d):
    if d == 0:
        return (1,)
    return (build(d - 1), d, build(d - 1))


def total(t):
    s = 0
    for x in t:
        if type(x) is tuple:
            s += total(x)
        else:
            s += x
    return s


print(fib(25), ack(2, 300), total(build(14)))
