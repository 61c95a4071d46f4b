# cpython
# f-string fields with short formatted texts wait beside the value stack until the join instead
# of becoming str values first; True, False and None fields are their static texts. Each case
# also meets what that cannot take or must survive: long texts, many fields, fields that raise
# (left-over pieces), program code run between fields (__str__, nested f-strings, sorts),
# computed specs, recursion, and asyncio tasks that swap the stack in the middle of a string.
# Errors print their kind only.
import asyncio

KINDS = [(TypeError, 'TypeError'), (ValueError, 'ValueError'), (KeyError, 'KeyError'),
         (ZeroDivisionError, 'ZeroDivisionError'), (RecursionError, 'RecursionError')]


def kind(e):
    for cls, name in KINDS:
        if isinstance(e, cls):
            return name
    return 'other'


def show(label, f):
    try:
        print(label, repr(f()))
    except Exception as e:
        print(label, kind(e))


class Loud:
    def __init__(self, n):
        self.n = n

    def __str__(self):
        # A whole f-string of its own, built while the outer one waits.
        return f'<{self.n:03d}|{self.n / 4:.2f}|{self.n > 2}>'

    def __repr__(self):
        return f'Loud({self.n!r:>4})'


class Broken:
    def __str__(self):
        raise ValueError('no text')


i, x, name, w = 42, 3.14159, 'item', 7
print(f'{i:05d} {x:.3f} [{name!r:>10}] {i % 3 == 0} {None} {True!r} {False!s:>6}|')
print(f'{i:x}{i:o}{i:b}{-i:+d}{i:,}{10**6:_}{x:e}{x:g}{x:%}{i:c}')
print(f'{name:*^{w}} {x:{w}.{2}f} {i:{"<"}{w}} {name!r:{"^"}{w + 4}}')
print(f'{Loud(1)} {Loud(2)!s:>20} {Loud(3)!r} {f"{i:4d}{x:>6.1f}"}')
print(f'{"a" * 23:5}{"b" * 24:5}{"c" * 100:.3}', f'{1}', f'{12}', f'{i:3}')
print(f'{i:d}' + f'{i:3d}', f'{True}', f'{None!r}', f'{False:>5}', f'{True:d}')

# Many fields: past the measured joins and past the pieces kept at once.
print(f'{1:2}{2:2}{3:2}{4:2}{5:2}{6:2}{7:2}{8:2}{9:2}{10:2}{11:2}{12:2}{13:2}{14:2}{15:2}{16:2}'
      f'{17:2}{18:2}{19:2}{20:2}')
print(''.join(f'{k:3}{k * 2:4}' for k in range(40)))


def fields(n):
    # An f-string as deep as n, each level waiting on the next one's field.
    if n == 0:
        return f'{n:2}'
    return f'{n:2}({fields(n - 1)}){n:>3}'


print(fields(5))
print(len(fields(90)), fields(90)[-12:])

# Fields that raise after earlier fields were formatted; the next strings are whole.
for k in range(5):
    show('divides', lambda: f'{k:3}{k * 2:4}{1 // (k - k)}{k:5}')
    show('broken str', lambda: f'{k:3}{Broken()}{k:4}')
    show('bad spec', lambda: f'{k:3}{k:{"q"}}')
    show('after', lambda: f'{k:3}|{k + 1:3}|{k == 2}')


def deep(n):
    return f'{n:3}{deep(n + 1)}'


show('recursion', lambda: deep(0))
show('after recursion', lambda: f'{i:05d}{x:.2f}')
print(f'{sorted([3, 1, 2], key=lambda v: f"{-v:3}")} {i:4}')
print([f'{v:2}-{f"{v * v:3}"}' for v in range(5)])


async def part(n):
    return f'{n:3}{n * 10:4}'


async def pair(n):
    # Both tasks wait in the middle of their strings while the other one runs.
    got = await asyncio.gather(part(n), part(n + 1))
    return f'{n:2}<{(await asyncio.gather(part(n * 2)))[0]}>{got[0]:>8}{got[1]}{n % 2 == 0}'


async def main():
    outer = f'{i:4}{await part(1)}{x:6.2f}{(await asyncio.gather(pair(2), pair(3)))}{name!r:>8}'
    return f'{outer}|{None}'


print(f'{i:4}[{asyncio.run(main())}]{x:.1f}')
print(f'{i:4}{x:6.2f} after the tasks', f'{name:>6}')

# Ints with `d` or no type and floats with `.Nf` under a width only are written at once; every
# other flag, type or value takes the general formatting.
INTS = [0, 7, -7, 42, -42, 12345, -12345, 10**18, -10**18, 2**63 - 1, -2**63, 10**20, True]
for v in INTS:
    print(f'{v:05d}|{v:5}|{v:d}|{v:1}|{v:05}|{v:024d}|{v:024}|{v:025}|{v:>5}|{v:0}|{v:3d}'
          f'|{v:+d}|{v: 4}|{v:,}|{v:_d}|{v:x}|{v:#6}|{v:*<6}|{v:=6}|{v:.2f}')
FLOATS = [0.0, -0.0, 1.5, -1.5, 2.675, 0.125, 0.0005, -0.0005, 1e14, -1e14 + 0.5, 1e15,
          123456.789, 1 / 3, 1e-320, float('inf'), -float('inf'), float('nan'), 5, -2**53]
for x in FLOATS:
    print(f'{x:.3f}|{x:10.2f}|{x:.0f}|{x:.15f}|{x:.16f}|{x:010.2f}|{x:1.1f}|{x:24.3f}'
          f'|{x:25.3f}|{x:+.2f}|{x:,.2f}|{x:#.0f}|{x:<8.1f}|{x:z.1f}|{x:.2F}|{x:.2e}')
for spec in ['d', '5d', '05d', 'q', '.2d', ',d']:
    show('spec ' + spec, lambda: f'{42:{spec}}')
