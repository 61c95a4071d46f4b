# Constructor texts of this system where CPython 3.11 words them differently, and the types
# that cannot be called.
for make in [lambda: int(1, 2, 3), lambda: str(1, 2, 3, 4), lambda: object(),
             lambda: type(None)(), lambda: float(b'1'), lambda: bytes([1, 2]),
             lambda: bytes('a', None), lambda: slice('a')]:
    try:
        make()
    except TypeError as e:
        print('TypeError', e)
try:
    float('1_0')
except ValueError as e:
    print('ValueError', e)
print(slice(2**70), slice(-2**70, None))
bool(1, 2)
