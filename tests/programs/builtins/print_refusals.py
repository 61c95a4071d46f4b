# print() refuses a file argument, even one CPython would accept.
print("before")
print("to a file", file=None)
try:
    print("never", file=open)
except TypeError as e:
    print(e)
print("after", 1, foo=2)
