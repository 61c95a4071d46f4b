# cpython
# An empty pattern inserts between characters, never inside one: the results are whole text.
for text in ['é', 'aé€😀b', '', '😀😀']:
    for count in [-1, 0, 1, 2, 10]:
        s = text.replace('', '-', count)
        print(repr(s), len(s), list(s), sorted(s), '+'.join(s), s[1:] if s else s)
s = 'é'.replace('', '-')
print(s[0], s[1], s[2], s[-2], s.encode(), s.index('é'), s.count('-'), s.upper())
print('ab'.replace('', 'ü'), 'ab'.replace('', ''), 'ab'.replace('', 'xy', 2))
