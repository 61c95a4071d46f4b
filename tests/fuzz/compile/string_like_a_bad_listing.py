s = '<bad bytes at 0>'
print(s)
