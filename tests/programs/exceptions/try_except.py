# cpython
# try/except/else/finally: which clause runs, in what order, and what the handler receives.
def attempt(kind):
    log = []
    try:
        log.append("body")
        if kind == "key":
            {}["missing"]
        elif kind == "index":
            [][3]
        elif kind == "zero":
            1 / 0
        elif kind == "value":
            int("x")
        log.append("no error")
    except (KeyError, IndexError) as e:
        log.append("lookup " + ("KeyError" if isinstance(e, KeyError) else "IndexError"))
    except ArithmeticError as e:
        log.append("arith " + str(e))
    except Exception as e:
        log.append("other " + ("ValueError" if type(e) is ValueError else "?"))
    else:
        log.append("else")
    finally:
        log.append("finally")
    return log


for kind in ["none", "key", "index", "zero", "value"]:
    print(kind, attempt(kind))


# The handler gets the very object that was raised; re-raising keeps it.
saved = ValueError("original")
try:
    try:
        raise saved
    except ValueError as inner:
        print("same object", inner is saved)
        raise
except ValueError as outer:
    print("re-raised same object", outer is saved, outer.args)

# A class raised without arguments makes a new exception without a message.
try:
    raise KeyError
except LookupError as e:
    print("class raised", "KeyError" if type(e) is KeyError else "?", e.args)


# finally runs on return and on break, and a return in finally wins.
def returns_in_try():
    try:
        return "try"
    finally:
        print("finally after return")


def finally_overrides():
    try:
        return "try"
    finally:
        return "finally"


print(returns_in_try())
print(finally_overrides())
for i in range(3):
    try:
        if i == 1:
            break
    finally:
        print("loop finally", i)


# Exceptions cross function frames to the nearest handler.
def deep(n):
    if n == 0:
        raise RuntimeError("bottom")
    return deep(n - 1)


try:
    deep(5)
except RuntimeError as e:
    print("caught from depth", e)

# Nested handlers: an exception raised inside a handler replaces the first.
try:
    try:
        raise TypeError("first")
    except TypeError:
        raise ValueError("second")
except ValueError as e:
    print("replaced by", e)
except TypeError:
    print("never")

# except () catches nothing; the exception goes on to the next clause.
try:
    try:
        raise KeyError("k")
    except ():
        print("never")
except KeyError as e:
    print("empty tuple skipped", e)

# raise of a non-exception value.
try:
    raise 5
except TypeError as e:
    print(e)

# a tuple with a non-class element is refused even when the exception would match.
try:
    try:
        raise KeyError("x")
    except (KeyError, 5):
        print("never")
except TypeError as e:
    print(e)


# A bare raise with nothing being handled.
def bare():
    raise


try:
    bare()
except RuntimeError as e:
    print(e)

# The exception variable is unbound after the handler.
try:
    raise ValueError("v")
except ValueError as err:
    pass
try:
    err
except NameError as e:
    print("unbound after handler")
print("end")
raise IndexError("uncaught at the end")
