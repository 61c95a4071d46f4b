# cpython
def add(a, b=10, *rest, scale=1, **extra):
    return (a + b + sum(rest)) * scale, sorted(extra.items())

print(add(1))
print(add(1, 2, 3, 4, scale=2, z=1, y=2))

def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)

print([fib(i) for i in range(15)])

def counter():
    count = 0
    def step():
        nonlocal count
        count += 1
        return count
    return step

c = counter()
c()
c()
print(c())
square = lambda x: x * x
print(list(map(square, [1, 2, 3])) if False else [square(i) for i in range(4)])
print(sorted([3, 1, 2], key=lambda v: -v))
def f(a, /, **kw):
    return a, kw
print(f(1, a=2))
