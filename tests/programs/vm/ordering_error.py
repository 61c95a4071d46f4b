# cpython
print(1 < 'a')
