# cpython
print(1 + 2, 7 // 2, -7 // 2, 7 % 3, -7 % 3)
print(2 ** 100)
print(1 / 4, 0.1 + 0.2, -0.0)
print("a", "b", sep="-", end="!\n")
print(True, None, "text with 'quotes'")
print()
x = 10
y = x * 3 - 4
print(x, y, x < y, x == 10)
