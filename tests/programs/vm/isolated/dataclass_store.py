# cpython
# (A folder of its own: python3 would import the corpus program collections.py beside the
# folder above instead of its own module.)
# One store instruction run on plain instances and then on frozen dataclass instances whose
# attribute sits at the same place: the frozen class refuses every store.
import dataclasses

@dataclasses.dataclass(frozen=True)
class Frozen:
    a: int
    b: int = 2

@dataclasses.dataclass
class Open:
    a: int

class Plain:
    def __init__(self):
        self.a = 0
        self.b = 0

def write_a(o, v):
    o.a = v

for o in [Plain(), Open(1), Frozen(1), Plain(), Frozen(3, 4), Open(2)]:
    try:
        write_a(o, 9)
        print(type(o).__name__, o.a)
    except dataclasses.FrozenInstanceError as e:
        print(type(o).__name__, 'FrozenInstanceError', e, o.a)
f = Frozen(5)
for i in range(3):
    try:
        f.b = i
    except dataclasses.FrozenInstanceError as e:
        print('FrozenInstanceError', e, f.b)
print(f)
