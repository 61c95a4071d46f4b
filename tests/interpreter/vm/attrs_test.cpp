// Method calls, attribute loads and stores and item access through the machine: the container
// method tables, self binding on user classes, the alternate constructors of builtin types and
// the error texts, compared with python3 where this interpreter behaves as CPython 3.11 does and
// with this interpreter's own texts where it deliberately differs. Every program must leave the
// heap as it found it, refused stores and failed calls with heap arguments included.

#include <gtest/gtest.h>

#include <span>

#include "harness.hpp"
#include "qor/interpreter/core/hash.hpp"
#include "qor/interpreter/heap/dict_record.hpp"

namespace qor::interp {
namespace {

using testing::python_oracle;
using testing::run_program;

// Each program prints what the machine and python3 must both print.
const char* const kSameAsCPython[] = {
    // List methods through the list table, in place and with their results.
    R"(
l = [3, 1, 2]
l.sort(); print(l)
l.append([4]); l.extend((5, 6)); l.insert(0, 9); l.insert(-100, 0); print(l)
print(l.pop(), l.pop(0), l.index(2), l.count(1), l.copy() == l, l.copy() is l)
l.reverse(); print(l)
l.remove(9); l.sort(key=lambda v: -v if isinstance(v, int) else 0, reverse=True); print(l)
l.clear(); print(l)
)",
    // List method errors: counts, keywords, missing items.
    R"(
calls = [lambda: [].pop(), lambda: [1].pop(5), lambda: [].append(), lambda: [].append(1, 2),
         lambda: [].remove(5), lambda: [].clear(1), lambda: [].clear(x=1),
         lambda: [].clear(1, x=1), lambda: [].nope(), lambda: [1, 'a'].sort(),
         lambda: [].insert(1), lambda: [].pop('a')]
for c in calls:
    try:
        c()
    except Exception as e:
        print(type(e) is TypeError, type(e) is IndexError, type(e) is ValueError, e)
)",
    // Dict methods, views, and the KeyError of a missing key as the program sees it.
    R"(
d = {'a': 1}
print(d.get('a'), d.get('z'), d.get('z', 0), d.setdefault('b', [2]), d.setdefault('a', 5))
d.update({'c': 3}, e=5); d.update([('f', 6)]); print(d)
print(list(d.keys()), list(d.values())[:2], list(d.items())[0], d.pop('c'), d.pop('zz', 'dflt'))
print(d.popitem(), d.copy() == d, len(d))
for c in [lambda: d.pop('zz'), lambda: {}.popitem(), lambda: d.get(),
          lambda: d.nope(), lambda: {}.pop(5), lambda: {}.keys(1)]:
    try:
        c()
    except Exception as e:
        print(type(e) is KeyError, type(e) is TypeError, e)
d.clear(); print(d)
try:
    {}['zz']
except KeyError as e:
    print('missing', e)
)",
    // Set, frozenset and tuple methods.
    R"(
s = {1, 2}
s.add(3); s.discard(1); s.discard(10); print(sorted(s), sorted(s.union([7])), s.issubset({2, 3, 4}))
print(sorted({1, 2}.intersection({2})), (1, 2, 1).count(1), (1, 2, 1).index(2))
for c in [lambda: s.remove(10), lambda: (1,).index(5), lambda: s.append(1),
          lambda: (1,).count(), lambda: s.nope()]:
    try:
        c()
    except Exception as e:
        print(type(e) is KeyError, type(e) is AttributeError, e)
)",
    // User classes: self binding, class-level calls, instance attributes shadowing methods,
    // builtin functions stored on a class, __class__ calls.
    R"(
class C:
    k = 1
    size = len
    def __init__(self, v=0):
        self.v = v
    def m(self, x):
        return ('m', self.v, x)
c = C(4)
print(c.m(2), C.m(c, 3), c.size([1, 2]), C.size('abc'), c.__class__(7).v)
c.g = lambda x: ('g', x)
print(c.g(1))
c.m = lambda x: ('own', x)
print(c.m(5), C(1).m(5))
print(C.__name__, c.k, C.k)
C.k = 5
c.k = 7
print(C.k, c.k, C().k)
class M:
    def __enter__(self):
        return 'entered'
    def __exit__(self, *exc):
        return exc
print(M().__enter__(), M().__exit__(None, None, None))
for f in [lambda: c.nothing(), lambda: C.nothing(), lambda: C.__name__(), lambda: c.v(),
          lambda: c.__enter__()]:
    try:
        f()
    except Exception as e:
        print(type(e) is AttributeError, e)
)",
    // Values without methods: the type name in the error.
    R"(
def f(): pass
for v in [5, 1.5, None, True, 2 ** 100, range(3), iter([]), iter(()), iter(range(2)),
          ValueError('x'), f, len, iter({}), iter({1}), b'ab']:
    try:
        v.nope()
    except AttributeError as e:
        print(e)
for t in [int, dict, list, str]:
    try:
        t.nope()
    except AttributeError as e:
        print(e)
)",
    // Alternate constructors of builtin types; object.__setattr__ on an instance.
    R"(
print(dict.fromkeys('ab'), dict.fromkeys([1, 2], []), dict.fromkeys(()))
class P:
    pass
p = P()
object.__setattr__(p, 'x', [1])
print(p.x)
for f in [lambda: dict.fromkeys(), lambda: dict.fromkeys(1), lambda: object.__setattr__(),
          lambda: object.__setattr__(p, 1, 2)]:
    try:
        f()
    except TypeError as e:
        print(e)
)",
    // Items: dict, list store, list slices, tuple, str; errors of each.
    R"(
d = {'a': [1]}
d['b'] = 2; d['a'] = 3
l = [0, 1, 2, 3]
l[1] = 'x'; l[-1] = 'y'; l[True] = 7
print(d, l, d['a'], l[0], 'héllo'[::-2], (1, 2, 3)[-1], range(10)[2])
for f in [lambda: d['zz'], lambda: l[10], lambda: (1,)[5], lambda: 'ab'[5], lambda: range(2)[2]]:
    try:
        f()
    except Exception as e:
        print(type(e) is TypeError, type(e) is IndexError, e)
def store(c, k, v):
    c[k] = v
for c, k in [(l, 10), (l, 'a'), ((1,), 0), ('s', 0), (5, 0)]:
    try:
        store(c, k, [1])
    except Exception as e:
        print(type(e) is TypeError, type(e) is IndexError, e)
)",
    // str methods reached through the machine's own table, interned and heap texts alike.
    R"(
s = 'a,b'
t = s + ',c'
print(s.split(','), t.split(','), '-'.join(['x', t]), t.upper(), 'x'.upper())
for f in [lambda: s.nope(), lambda: 'x'.nope(), lambda: s.upper(1), lambda: s.upper(k=1)]:
    try:
        f()
    except Exception as e:
        print(e)
)",
};

// Each program prints what python3 prints and leaves the heap as it found it.
void expect_as_cpython(std::span<const char* const> programs) {
  for (const char* p : programs) {
    auto got = run_program(p);
    EXPECT_EQ(got.output, python_oracle(p)) << p;
    EXPECT_EQ(got.live_after, got.live_before) << p;
  }
}

TEST(VmAttrs, MethodsAndItemsMatchCPython) { expect_as_cpython(kSameAsCPython); }

struct Expected {
  const char* source;
  const char* output;
};

// Where this interpreter's object model deliberately differs from CPython 3.11: only instances,
// classes and a few library kinds have attributes; builtin methods exist only as calls;
// stores on objects without attribute storage use the newer text; `__exit__` counts its
// arguments before looking the method up.
const Expected kOwnBehaviour[] = {
    {"print(ValueError.__name__)", "AttributeError: 'type' object has no attribute '__name__'\n"},
    {"try:\n    raise KeyError(1)\nexcept KeyError as e:\n    print(type(e).__name__)",
     "AttributeError: 'type' object has no attribute '__name__'\n"},
    {"def f(): pass\nprint(f.__name__)",
     "AttributeError: 'function' object has no attribute '__name__'\n"},
    {"print(len.__name__)",
     "AttributeError: 'builtin_function_or_method' object has no attribute '__name__'\n"},
    {"print(type(5).__name__, int.__name__, dict.__name__)", "int int dict\n"},
    {"print('abc'.upper)", "AttributeError: 'str' object has no attribute 'upper'\n"},
    {"print([1].append)", "AttributeError: 'list' object has no attribute 'append'\n"},
    {"print((5).__class__)", "AttributeError: 'int' object has no attribute '__class__'\n"},
    {"print(int.real)", "AttributeError: type object 'int' has no attribute 'real'\n"},
    {"x = 5\nx.a = [1]",
     "AttributeError: 'int' object has no attribute 'a' and no __dict__ for setting new "
     "attributes\n"},
    {"[].a = {}",
     "AttributeError: 'list' object has no attribute 'a' and no __dict__ for setting new "
     "attributes\n"},
    {"ValueError('v').a = 1",
     "AttributeError: 'ValueError' object has no attribute 'a' and no __dict__ for setting new "
     "attributes\n"},
    {"object.__setattr__(5, 'x', [1])",
     "AttributeError: 'int' object has no attribute 'x' and no __dict__ for setting new "
     "attributes\n"},
    {"[].__exit__(None, [1])", "TypeError: __exit__ expected 3 arguments, got 2\n"},
    {"[].__exit__(None, None, None)",
     "AttributeError: 'list' object has no attribute '__exit__'\n"},
    {"[].__enter__([1])", "TypeError: __enter__() takes no arguments (1 given)\n"},
    {"{}.__enter__()", "AttributeError: 'dict' object has no attribute '__enter__'\n"},
    {"print(range(10)[1:8:3])", "range(1, 10, 3)\n"},
    {"l = [1, 2]\nl[0:1] = [9]", "TypeError: list indices must be integers or slices, not slice\n"},
    {"class P:\n    pass\nobject.__setattr__(P())",
     "TypeError: __setattr__ expected 2 arguments, got 0\n"},
    {"ValueError.nope()", "AttributeError: 'type' object has no attribute 'nope'\n"},
};

TEST(VmAttrs, OwnBehaviourWhereItDiffers) {
  for (const Expected& e : kOwnBehaviour) {
    auto got = run_program(e.source);
    EXPECT_EQ(got.output, e.output) << e.source;
    EXPECT_EQ(got.live_after, got.live_before) << e.source;
  }
}

// Refused stores and failed calls release every heap argument: the program runs each failure
// many times and the heap must be back at its baseline, cycles collected, at the end.
TEST(VmAttrs, FailuresReleaseTheirHeapArguments) {
  const char* source = R"(
class C:
    def m(self, a, b):
        return a
c = C()
attempts = [
    lambda: setattr(5, 'a', [1]),
    lambda: [].nope([1], {2: [3]}),
    lambda: (5).m([1], k=[2]),
    lambda: C.nothing([1]),
    lambda: c.nothing([1], k={1: 2}),
    lambda: c.m([1]),
    lambda: [].append([1], [2]),
    lambda: {}.pop([1]),
    lambda: dict.fromkeys([[1]], [2]),
    lambda: [].__exit__([1], [2]),
    lambda: [].__enter__([1]),
    lambda: (1,).index([1], k=[2]),
    lambda: {1}.remove([1]),
    lambda: c.m.nope([1]),
]
n = 0
for i in range(50):
    for a in attempts:
        try:
            a()
        except Exception:
            n += 1
try:
    (5).a = [1]
except AttributeError:
    n += 1
print(n)
)";
  auto got = run_program(source);
  EXPECT_EQ(got.output, "701\n");
  EXPECT_EQ(got.live_after, got.live_before);
}

// A machine over an empty module, for receivers a program cannot reach without imports.
struct Machine {
  Interns interns;
  Heap heap{ResourceLimits{}};
  std::optional<CompiledModule> compiled;
  std::unique_ptr<Vm> vm;

  Machine() {
    auto parsed = parse_module("None", "main.py", interns);
    NameMap names;
    auto prepared = prepare_module(std::move(*parsed), names, interns);
    compiled.emplace(std::move(*compile_module(*prepared, names, interns)));
    vm = std::make_unique<Vm>(heap, interns, *compiled->code, compiled->functions,
                              compiled->namespace_size);
  }
  ~Machine() { vm.reset(); }
  std::size_t live() const { return heap.issued() - heap.free_count(); }
  Value type(TypeKind k) { return Value::builtin(Builtins::of_type(Type::of(k))); }
  Value list() { return ok_value(heap.alloc(ListData{})); }
  static Value ok_value(std::expected<HeapId, ResourceError> r) { return Value::ref(*r); }
  StringId name(std::string_view text) { return interns.intern(text); }
  std::string error_of(CallOutcome o) {
    if (o.kind() != CallOutcome::Kind::Err) {
      o.drop(heap);
      return "(no error)";
    }
    RunError e = o.take_error();
    return std::string(exception_kind_name(e.exc_type())) + ": " + std::string(e.message());
  }
};

TEST(VmAttrs, AlternateConstructorsOfTheDictKinds) {
  Machine m;
  std::size_t before = m.live();
  auto fromkeys = [&](TypeKind k, ArgValues a) {
    return m.vm->call_attr(m.type(k), sid(StaticString::Fromkeys), std::move(a));
  };
  Value keys = *m.heap.str_value_from_text("ab");
  {
    // A defaultdict without a default factory.
    auto dd = fromkeys(TypeKind::DefaultDict, ArgValues::one(m.heap.clone_value(keys)));
    ASSERT_EQ(dd.kind(), CallOutcome::Kind::Value);
    Value v = dd.val();
    EXPECT_EQ(v.type_name(m.heap, m.interns), "collections.defaultdict");
    const DictRecord& rec = std::get<DictData>(m.heap.get(v.as_ref())).dict;
    ASSERT_TRUE(rec.kind_slot != nullptr);
    EXPECT_TRUE(rec.kind_slot->is_undefined());
    ASSERT_EQ(rec.entries.size(), 2u);
    EXPECT_TRUE(rec.entries[1].value.is(ValueKind::None));
    m.heap.release(v);
  }
  Value shared = m.list();
  auto d = fromkeys(TypeKind::Dict, ArgValues::two(m.heap.clone_value(keys), shared));
  ASSERT_EQ(d.kind(), CallOutcome::Kind::Value);
  // Every key maps to the one value given.
  const DictRecord& rec = std::get<DictData>(m.heap.get(d.val().as_ref())).dict;
  ASSERT_EQ(rec.entries.size(), 2u);
  EXPECT_TRUE(rec.entries[0].value.bits_equal(shared));
  EXPECT_TRUE(rec.entries[1].value.bits_equal(shared));
  EXPECT_EQ(m.heap.refcount(shared.as_ref()), 2u);
  m.heap.release(d.val());
  EXPECT_EQ(m.error_of(fromkeys(TypeKind::Counter, ArgValues::one(m.list()))),
            "NotImplementedError: Counter.fromkeys() is undefined.  Use Counter(iterable) "
            "instead.");
  EXPECT_EQ(m.error_of(m.vm->call_attr(m.type(TypeKind::Int), m.name("from_bytes"),
                                       ArgValues::one(m.list()))),
            "AttributeError: type object 'int' has no attribute 'from_bytes'");
  EXPECT_EQ(m.error_of(m.vm->call_attr(Value::from_float(1.5), m.name("from_bytes"),
                                       ArgValues::one(m.list()))),
            "AttributeError: 'float' object has no attribute 'from_bytes'");
  m.heap.release(keys);
  EXPECT_EQ(m.live(), before);
}

TEST(VmAttrs, ModuleFunctionsAreCalledWithoutAReceiver) {
  Machine m;
  std::size_t before = m.live();
  auto rec = std::make_unique<ModuleRecord>();
  rec->name = m.name("tools");
  StringId size = m.name("size");
  dict_append(rec->ns, Value::intern_string(size),
              Value::builtin(Builtins::of_function(BuiltinFunction::Len)), str_stored_hash("size"));
  Value module = Value::ref(*m.heap.alloc(ModuleData{std::move(rec)}));
  m.heap.inc_ref(module.as_ref());
  CallOutcome o = m.vm->call_attr(module, size, ArgValues::one(m.list()));
  ASSERT_EQ(o.kind(), CallOutcome::Kind::Value);
  EXPECT_EQ(o.val().as_int(), 0);
  m.heap.inc_ref(module.as_ref());
  EXPECT_EQ(m.error_of(m.vm->call_attr(module, m.name("missing"), ArgValues::one(m.list()))),
            "AttributeError: module 'tools' has no attribute 'missing'");
  m.heap.release(module);
  EXPECT_EQ(m.live(), before);
}

// Programs whose attribute, method and name lookups change between two executions of the same
// instruction: a method replaced on the class, an attribute or a method added to one instance
// only, class attributes rebound through the class, names stored under texts made at run time,
// one call site meeting several classes, a frozen dataclass refusing a store, and globals
// (functions, shadowed builtins) rebound in the middle of a loop. Each later execution must see
// the change.
const char* const kChangingLookups[] = {
    R"(
class C:
    def f(self):
        return 1
def g(self):
    return 2
c = C()
out = []
for i in range(6):
    out.append(c.f())
    if i == 2:
        C.f = g
print(out)
)",
    R"(
class P:
    kind = 'class'
    def m(self):
        return 'method'
ps = [P(), P(), P()]
seen = []
for i in range(4):
    for p in ps:
        seen.append(p.kind)
        seen.append(p.m())
    if i == 1:
        ps[1].kind = 'own'
        ps[2].m = lambda: 'instance'
    if i == 2:
        P.kind = 'rebound'
        P.m = lambda self: 'replaced'
print(seen)
)",
    R"(
class Box:
    def __init__(self):
        self.a = 0
b = Box()
vals = []
for i in range(5):
    b.a += i
    vals.append(b.a)
    if i == 1:
        setattr(b, 'z' + 'q', i)
    if i == 2:
        vals.append(getattr(b, 'zq'))
        b.zq = 'stored'
    if i >= 2:
        vals.append(b.zq)
print(vals)
)",
    R"(
class A:
    def name(self):
        return 'A'
class B:
    def __init__(self):
        self.name = lambda: 'B-own'
class D:
    name = 'not callable'
for o in [A(), B(), A(), B(), D()]:
    try:
        print(o.name())
    except TypeError as e:
        print('TypeError', e)
print([o.name() for o in [B(), A(), B()]])
)",
    R"(
from dataclasses import dataclass
@dataclass(frozen=True)
class F:
    x: int
class M:
    x = 0
for o in [M(), F(1), M()]:
    try:
        o.x = 5
        print('stored', o.x)
    except Exception as e:
        print('refused', e)
)",
    R"(
def f():
    return 'first'
res = []
for i in range(5):
    if i == 2:
        len = lambda s: -1
    if i == 3:
        len = lambda s: -2
    res.append(f())
    res.append(len('ab'))
    if i == 1:
        def f():
            return 'second'
print(res)
)",
    R"(
def helper(i):
    return i
def rebind():
    global helper
    helper = lambda i: -i
def run():
    out = []
    for i in range(4):
        out.append(helper(i))
        out.append(abs(-i))
        if i == 1:
            rebind()
        if i == 2:
            globals_abs()
    return out
def globals_abs():
    global abs
    abs = lambda v: 'shadowed'
print(run())
)",
    // One method run on instances of two classes whose attributes stand in other orders (and
    // an instance that gains one more in front of its reads): each in-place update, conditional
    // store and read finds its own attribute.
    R"(
class A:
    def __init__(self):
        self.x = 1.5
        self.y = 4.0
class B:
    def __init__(self):
        self.y = 10.0
        self.z = 'z'
        self.x = 20.0
def bump(o, n):
    o.x /= n
    o.y += o.x
    o.x = o.x if o.x > o.y else o.y
    o.y -= 1
    return (o.x, o.y)
objs = [A(), B(), A(), B()]
out = []
for i in range(6):
    for o in objs:
        out.append(bump(o, 2.0))
    if i == 2:
        objs[0].w = 'added'
        objs[1] = A()
print(out)
)",
    // `obj.name op= operand` of every operand kind (a local, a small int, a constant, another
    // attribute) on attributes that are floats, ints near the 64-bit bound, strs and bools, and
    // the failures an update in place must leave to the operator: a zero divisor (its text is
    // this interpreter's own for floats), an unbound local operand.
    R"(
class K:
    def __init__(self):
        self.f = 1.5
        self.i = 2 ** 62
        self.s = 'a'
        self.b = True
def upd(k, z, big):
    k.f *= z
    k.f -= 0.25
    k.i += big
    k.i -= 3
    k.s += 'b'
    k.b += 1
    k.f /= 2
    k.f += 0.125
    k.i *= -1
    k.f += k.i
    return (k.f, k.i, k.s, k.b)
def zero(k, d):
    k.f /= d
def zero_const(k):
    k.i /= 0
def unbound(k):
    k.f += later
    later = 1
    return later
k = K()
out = []
for i in range(5):
    out.append(upd(k, 2.0, 2 ** 62 if i == 3 else 1))
for f in [lambda: zero(k, 0.0), lambda: zero(k, 0), lambda: zero_const(k), lambda: unbound(k)] * 2:
    try:
        f()
        out.append(('no error', k.f))
    except ZeroDivisionError:
        out.append(('ZeroDivisionError', k.f, k.i))
    except UnboundLocalError as e:
        out.append((str(e), k.f, k.i))
print(out)
)",
    // Instances whose last count is the one on the stack while an attribute is read, updated or
    // stored: each is freed after the instruction, and its id serves the next instance, of the
    // other class, whose attributes stand elsewhere.
    R"(
class P:
    def __init__(self, v):
        self.v = v
        self.w = [v]
class Q:
    def __init__(self, v):
        self.w = (v,)
        self.v = v * 10
def make(i):
    return P(i) if i % 2 == 0 else Q(i)
out = []
for i in range(8):
    out.append(make(i).v)
    make(i).v += 1
    make(i).w = None
    out.append(make(i).w)
    held = [make(i)]
    held.pop().v = 'x'
    held.append(make(i))
    held[0].v *= 3
    out.append(held[0].v)
print(out)
)",
    // A class made a frozen dataclass after its instances exist and after its stores were hinted:
    // the same stores now refuse, for the old instances and for new ones.
    R"(
from dataclasses import dataclass, FrozenInstanceError
class C:
    x: float = 0.0
    def __init__(self, x):
        self.x = x
    def bump(self):
        self.x += 1.0
        self.x = self.x if self.x > 2.0 else 2.0
old = [C(1.0), C(5.0)]
for c in old:
    for _ in range(3):
        c.bump()
print([c.x for c in old])
D = dataclass(frozen=True)(C)
print(D is C)
for c in old:
    try:
        c.bump()
        print('stored', c.x)
    except FrozenInstanceError as e:
        print('refused', e, c.x)
try:
    C(7.0)
except FrozenInstanceError as e:
    print('refused in __init__', e)
)",
};

TEST(VmAttrs, RepeatedLookupsSeeEveryChange) { expect_as_cpython(kChangingLookups); }

}  // namespace
}  // namespace qor::interp
