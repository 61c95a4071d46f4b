# cpython
total = 0
for i in range(10):
    if i == 3:
        continue
    if i == 8:
        break
    total += i
else:
    print('not reached')
print(total)
for i in range(3):
    pass
else:
    print('else ran', i)
n = 0
while n < 5:
    n += 1
    if n == 10:
        break
else:
    print('while else', n)
for k in {'a': 1, 'b': 2}:
    print(k)
for ch in 'hé':
    print(ch)
