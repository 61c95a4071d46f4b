# A set lists its members in the order they went in, and a member that left and came back goes
# last: through adds and discards of ints (the removed slots of its table found again by later
# probes), growth, a set emptied and filled again, and membership tests from a nested function.
# Each line also compares the order with a dict kept alongside (insertion ordered as well).


def run(steps):
    s = set()
    model = {}

    def has(x):
        return x in s

    log = []
    for op, x in steps:
        if op == 'add':
            s.add(x)
            model.setdefault(x, None)
        else:
            s.discard(x)
            model.pop(x, None)
        log.append(has(x))
    return list(s), list(s) == list(model), sum(log), [has(k) for k in range(-3, 20)]


steps = []
for r in range(60):
    x = (r * 7) % 13 - 6
    steps.append(('add' if r % 3 else 'discard', x))
    steps.append(('add', x + 13))
    if r % 5 == 0:
        steps.append(('discard', x + 13))
print('mixed', run(steps))
print('grow', run([('add', k * 16) for k in range(30)] +
                  [('discard', k * 16) for k in range(0, 30, 4)] +
                  [('add', k) for k in range(10)]))
print('lifo', run([('add', k) for k in range(8)] + [('discard', k) for k in range(7, -1, -1)] +
                  [('add', k) for k in [5, 3, 9, 1]]))
print('equal hash', run([('add', -1), ('add', -2), ('discard', -1), ('add', -1), ('add', 2 ** 61),
                         ('discard', -2), ('add', -2)]))
