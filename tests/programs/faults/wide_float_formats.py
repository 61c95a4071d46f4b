# cpython
# Float formats whose precision asks for more digits than a double holds: the digits, then zeros
# written in slices, with signs, padding, alternate forms and exponents where they belong.
n = 10 ** 6
for flags, kind in [('', 'f'), ('+', 'f'), (' ', 'F'), ('', 'e'), ('-', 'E'), ('#', 'g'), ('', '%'),
                    ('#', 'G')]:
    s = f'{1.5:{flags}.{n}{kind}}'
    print(flags + kind, len(s), s[:8], s[-8:], s.count('0'), s.count('5'))
for x in [-2.5, 0.1, 1e300, 5e-324, -0.0, 123456789.125]:
    s = f'{x:.{300000}f}'
    t = f'{x:.{200000}e}'
    print(len(s), s[:12], s[-4:], hash(s) == hash(f'{x:.300000f}'), len(t), t[-6:], t[:6])
print(f'{-0.0:z.{120000}f}'[:4], len(f'{3.25:>{200001}.{100000}f}'))
print(f'{3.25:0{200010}.{100000}f}'[:12], f'{-3.25:={200010}.{100000}f}'[:12])
print(len(f'{7:.{150000}f}'), len(f'{2.5:#.{300000}g}'), f'{0.1:.{200000}%}'[-3:])
print(len(f'{1.5:_.{100000}f}'), f'{1.5:_.{100000}f}'[-9:], len(f'{1e22:,.{70000}f}'))
