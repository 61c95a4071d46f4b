# cpython
print("start")
print(missing_name)
