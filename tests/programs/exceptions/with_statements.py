# cpython
# with statements over program classes: enter and exit order, what __exit__ receives, swallowing,
# nesting, and exits taken by return, break and exceptions.
log = []


class Manager:
    def __init__(self, name, swallow=False):
        self.name = name
        self.swallow = swallow

    def __enter__(self):
        log.append("enter " + self.name)
        return self.name.upper()

    def __exit__(self, kind, value, tb):
        if kind is None:
            log.append("exit " + self.name + " clean " + str(value is None))
        else:
            log.append("exit " + self.name + " " + str(kind) + " " + str(value))
        return self.swallow


with Manager("a") as got:
    log.append("body " + got)
print(log)

log = []
with Manager("outer") as o, Manager("inner") as i:
    log.append("body " + o + " " + i)
print(log)

log = []
try:
    with Manager("outer"):
        with Manager("inner"):
            raise KeyError("k")
except KeyError as e:
    log.append("caught " + str(e))
print(log)

# A true result from __exit__ swallows the exception; the code after the block runs.
log = []
with Manager("quiet", swallow=True):
    1 / 0
    log.append("never")
log.append("after")
print(log)

# An inner manager that swallows hides the exception from the outer one.
log = []
with Manager("outer"):
    with Manager("inner", swallow=True):
        raise ValueError("hidden")
print(log)


# Leaving by return and by break runs __exit__ once.
def leave_by_return():
    with Manager("r"):
        return "returned"


log = []
print(leave_by_return(), log)
log = []
for n in range(3):
    with Manager("loop" + str(n)):
        if n == 1:
            break
print(log)


# An exception raised by __exit__ replaces the one in flight.
class Failing:
    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        raise RuntimeError("from exit")


try:
    with Failing():
        raise ValueError("body")
except RuntimeError as e:
    print("exit raised", e)
except ValueError:
    print("never")


# An exception from __enter__ skips the body and __exit__.
class BadEnter:
    def __enter__(self):
        raise LookupError("no entry")

    def __exit__(self, kind, value, tb):
        print("never")


try:
    with BadEnter():
        print("never")
except LookupError as e:
    print("enter raised", e)
