# A raw f-string's constant specification is raw text (\x41 is four characters, not 'A'); one
# that does not parse is refused when the program is prepared, so nothing runs.
print('never printed')
x = rf"{'a':\x41>5}"
