# cpython
# Searches with character positions on one str object many times over, in loops forward and
# backward and at scattered positions, on ASCII and non-ASCII texts: every answer is a character
# index, whatever the order of the searches before it.
texts = [
    'alpha beta gamma delta ' * 30,
    'alph\u00e4 beta gamm\u00e4 delta ' * 30,
    '\u4e2d\u6587 delta \u00e9t\u00e9 \U0001f600 gamma ' * 25,
    '\U0001f600\U0001f601 delta\u00e4' * 40,
]

state = 12345


def rand(n):
    global state
    state = (state * 1103515245 + 12345) % 2147483648
    return (state >> 16) % n


for t in texts:
    n = len(t)
    hits = []
    i = t.find('delta')
    while i != -1:
        hits.append(i)
        i = t.find('delta', i + 1)
    back = []
    j = t.rfind('delta')
    while j != -1:
        back.append(j)
        j = t.rfind('delta', 0, j)
    print(n, len(hits), hits[:5], hits[-3:], back[:3], back[-3:], sorted(back) == hits)
    counts = []
    k = 0
    while True:
        k = t.find('a', k)
        if k == -1:
            break
        counts.append(t.count('a', k, k + 7))
        k += 1
    print(sum(counts), counts[:10])
    out = []
    for _ in range(300):
        a = rand(n + 20) - 10
        b = rand(n + 20) - 10
        sub = ['delta', 'a', '', '\u00e4', '\U0001f600', 'ta g', 'zz'][rand(7)]
        which = rand(8)
        if which == 0:
            out.append(t.find(sub, a))
        elif which == 1:
            out.append(t.find(sub, a, b))
        elif which == 2:
            out.append(t.rfind(sub, a, b))
        elif which == 3:
            out.append(t.count(sub, a, b))
        elif which == 4:
            out.append(t.startswith(sub, a, b))
        elif which == 5:
            out.append(t.endswith(sub, a))
        elif which == 6:
            try:
                out.append(t.index(sub, -a))
            except ValueError:
                out.append('V')
        else:
            try:
                out.append(t.rindex(sub, a))
            except ValueError:
                out.append('V')
    print(out)
