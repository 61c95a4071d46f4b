# cpython
s = 'hello world'
l = list(range(10))
print(s[1:4], s[::-1], s[-3:], s[:100], l[2:8:2], l[::-3], l[-2], (1, 2, 3)[1:])
print(l[5:2], s[3], l[1:-1])
