# cpython
name = 'qor'
n = 42
f = 3.14159
print(f'{name}!r {name!r} {n:5d}|{n:<5}|{n:^7}|{f:.2f}|{f:10.3e}|{n:x}|{n:#o}|{1234567:,}')
print(f'{"é"!a} {name:>6} {name:_<6} {-n:+} {n:+}')
print(f'{""}' == '', f'{n}{n}', f'{[1, "a"]}')
