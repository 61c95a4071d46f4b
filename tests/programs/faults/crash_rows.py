# Programs that once ended the process end with a Python outcome instead.
# A chain of 100,000 exceptions, each the argument of the next: its repr stops at the nesting
# limit as a deep list's does, instead of overflowing the native stack.
e = Exception()
for _ in range(100000):
    e = Exception(e)
text = repr(e)
print(len(text), text[:30], text[-14:], text.count('Exception(...)'))
x = [0]
for _ in range(100000):
    x = [x]
print(len(repr(x)), str(e) == '', len(e.args))
t = ValueError(1, [e], 'x')
print(repr(t)[:40])
# A replacement whose result would be 10^10 bytes is refused by the memory limit before it is
# built.
s = ('a' * 10 ** 5).replace('', 'b' * 10 ** 5)
print('not reached', len(s))
