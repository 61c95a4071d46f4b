# cpython
def risky(n):
    if n == 0:
        raise ValueError('zero')
    if n == 1:
        raise KeyError(5)
    if n == 2:
        raise OSError(5, 'x')
    return n

for n in range(4):
    try:
        print(risky(n))
    except ValueError as e:
        print('value', e, e.args)
    except (KeyError, OSError) as e:
        print('key' if isinstance(e, KeyError) else 'os', e)
    finally:
        print('finally', n)
try:
    try:
        1 / 0
    except ZeroDivisionError:
        raise
except ArithmeticError as e:
    print('outer', e)
def deep(n):
    return deep(n + 1)
try:
    deep(0)
except RecursionError as e:
    print('recursion', e)
print(deep.__name__ if False else 'done')
