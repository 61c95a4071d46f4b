# cpython
value = 6 * 7
print("computed")
value
