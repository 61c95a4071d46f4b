# cpython
# sum() of lists and tuples: runs of int items join an int total directly, up to the next time
# check; each case puts something the run cannot take at or around those points (the 63rd and
# 127th items, the ends): bools, floats, big ints, totals that leave the 64-bit range, items
# of other kinds, a start of another kind.
LIMIT = 2 ** 63


def cases():
    out = []
    for n in (0, 1, 2, 62, 63, 64, 65, 127, 128, 129, 300):
        base = list(range(n))
        out.append((f'ints {n}', base))
        for at in sorted({0, n // 2, 62, 63, 64, 126, 127, 128, n - 1}):
            if 0 <= at < n:
                for label, item in (('bool', True), ('float', 0.5), ('big', 10 ** 20),
                                    ('negative big', -10 ** 20)):
                    copy = list(base)
                    copy[at] = item
                    out.append((f'{label} at {at} of {n}', copy))
    out.append(('past the top', [LIMIT - 10, 5, 4, 1, 1, 1]))
    out.append(('past the bottom', [-LIMIT + 3, -2, -1, -1, -1]))
    out.append(('back inside', [LIMIT - 1, 1, -1, -5]))
    out.append(('big start of the run', [10 ** 30] + list(range(100))))
    return out


for label, items in cases():
    results = [sum(items), sum(tuple(items)), sum(items, 7), sum(items, 0.25), sum(items, -LIMIT)]
    print(label, results)
print(sum([True, True, 2]), sum([1, 2], True), sum([[1], [2]], []), sum(((1,), (2,)), ()))
try:
    print(sum([1, 2, 'x', 3]))
except TypeError as e:
    print('TypeError', e)
