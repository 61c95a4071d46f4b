# cpython
# Error paths that programs meet and handle.
def attempt(f):
    try:
        return f()
    except ValueError as e:
        return 'ValueError: ' + str(e)
    except TypeError as e:
        return 'TypeError: ' + str(e)

print(attempt(lambda: 'abc'.index('z')))
print(attempt(lambda: 'abc'.rindex('z', 1)))
print(attempt(lambda: 'a,b'.split('')))
print(attempt(lambda: 'a,b'.partition('')))
print(attempt(lambda: ','.join(['a', 2, 'c'])))
print(attempt(lambda: ','.join(7)))
print(attempt(lambda: 'abc'.startswith(['a'])))
print(attempt(lambda: 'abc'.endswith(('c', None))))
print(attempt(lambda: 'abc'.find('a', 1.5)))
print(attempt(lambda: 'abc'.center(5, 'ab')))
print(attempt(lambda: 'abc'.split(',', '1')))
print(attempt(lambda: 'x'.encode('no-such-codec')))
print(attempt(lambda: 'abc'.lower(1)))
print(attempt(lambda: 'abc'.join()))
try:
    'abc'.nosuch()
except AttributeError as e:
    print('AttributeError:', e)
'abc'.index('q')
