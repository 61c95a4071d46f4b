# cpython
def risky(n):
    if n > 2:
        raise ValueError("too big: " + str(n))
    return n


for n in range(5):
    try:
        print(risky(n))
    except ValueError as e:
        print("caught", e)
    finally:
        print("after", n)
raise KeyError("k")
