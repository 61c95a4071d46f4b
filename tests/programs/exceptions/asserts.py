# The messages of failed assertions. CPython 3.11 leaves a plain assert without a message and
# shows only the program's message; here a failed assertion names its test: "assert {}" around
# the repr of the value, or of "{a} {op} {b}" for a comparison, after the program's message.
def check(test):
    try:
        test()
        print("passed")
    except AssertionError as e:
        print(repr(str(e)), e.args)


def plain_zero():
    x = 0
    assert x


def plain_false():
    assert False


def empty_list_empty_message():
    assert [], ''


def membership_with_message():
    assert 0 in [1, 2], 'm'


def false_with_message():
    assert False, 'only this'


def false_with_empty_message():
    assert False, ''


def equality():
    assert 1 == 2


def identity():
    assert None is not None


def ordering_message():
    n = 3
    assert n < 2, f"n was {n}"


def text_compare():
    assert 'ab' != 'ab'


def passing():
    assert 1 < 2, 'never'
    assert [0]
    assert 2 in (1, 2)


for t in [plain_zero, plain_false, empty_list_empty_message, membership_with_message,
          false_with_message, false_with_empty_message, equality, identity, ordering_message,
          text_compare, passing]:
    check(t)

# The message is evaluated only when the assertion fails.
def boom():
    raise RuntimeError("message evaluated")


assert True, boom()
try:
    assert 1 > 2, boom()
except RuntimeError as e:
    print("message raised", e)
assert {'a': 1} == {'a': 2}
