# What counts as a context manager, and what __exit__ receives. Differences from CPython 3.11:
# the refusal names the missing method ("(missed __exit__ method)", as CPython 3.14 does), the
# traceback argument of __exit__ is None, and the lookup of __enter__ and __exit__ is done in the
# class namespace only.
def refused(value):
    try:
        with value:
            print("never")
    except TypeError as e:
        print(e)


refused(5)
refused([1, 2])
refused(None)


class OnlyEnter:
    def __enter__(self):
        print("never entered")


class OnlyExit:
    def __exit__(self, kind, value, tb):
        print("never exited")


refused(OnlyEnter())
refused(OnlyExit())


class Plain:
    pass


p = Plain()
p.__exit__ = lambda *a: None
p.__enter__ = lambda: None
refused(p)


class Seen:
    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        print("exit got", kind, value, tb)
        return "yes"


with Seen() as s:
    print("bound to the manager", isinstance(s, Seen))
with Seen():
    raise KeyError("swallowed")
print("after the swallowed KeyError")


class Passes:
    def __enter__(self):
        return 1

    def __exit__(self, kind, value, tb):
        return None


with Passes():
    with Seen():
        raise ValueError("inner manager swallows")
with Passes():
    raise ValueError("propagates")
