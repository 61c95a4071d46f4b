# cpy= {'a': 1, 'b': 2, 'a': 3}
print(d, len(d), {**d, 'c': 4})
print([x * x for x in range(6) if x % 2 == 0], {x:=x for x in 'ab'})
