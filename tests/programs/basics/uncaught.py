# cpython
print("before")
total = 0
for i in range(5):
    total += i
print(total)
print(total / 0)
print("never")
