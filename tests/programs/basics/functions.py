# cpython
def fact(n):
    if n <= 1:
        return 1
    return n * fact(n - 1)


def outer(a, b=2, *rest, key="k"):
    return (a, b, rest, key)


print(fact(10), fact(25))
print(outer(1), outer(1, 3, 4, 5, key="z"))
def squares(n):
    return [i * i for i in range(n) if i % 2 == 0]


print(squares(6))
count = 0
while count < 3:
    count += 1
print(count)
