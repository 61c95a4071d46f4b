# Orderings without an order: the message names the two operands, sets and dict views have no
# subset order, and no ordering method of a class is consulted.
class Ordered:
    def __lt__(self, other):
        return True
    def __gt__(self, other):
        return True

tests = [
    lambda: [1, {}] < [1, {}],
    lambda: [{}] < [{'a': 1}],
    lambda: (1, None) <= (1, 2),
    lambda: {1} < {1, 2},
    lambda: (1, 2) < (1, 3),
    lambda: {'a': 1}.keys() >= {'a': 1}.keys(),
    lambda: Ordered() < Ordered(),
    lambda: Ordered() > 1,
    lambda: None < None,
    lambda: 1 in 5,
    lambda: 'x' not in None,
]
for t in tests:
    try:
        print(t())
    except TypeError as e:
        print('TypeError:', e)
print(sorted([3, 1, 2]), sorted(['b', 'a']))
sorted([Ordered(), Ordered()])
