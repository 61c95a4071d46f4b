# cpython
# Program __hash__ and __eq__ that change an operand while the set algebra walks it, and a list
# extended in place by a generator that appends to the same list: no crash, CPython's results.
victim = {1, 2, 3}
class K:
    def __init__(self, v):
        self.v = v
    def __hash__(self):
        global victim
        victim -= {1, 2, 3, 99}
        return 7
    def __eq__(self, other):
        global victim
        victim |= {99}
        return isinstance(other, K) and other.v == self.v
s = {K(1), K(2)}
r = victim | s
print(len(r))
victim = {1, 2, 3}
r = s - victim
print(len(r))
victim = {K(5), 4}
r = victim & s
print(len(r))
lst = [1]
lst += (x for x in range(3) if not lst.append(x) or True)
print(len(lst))
