// Calls through the machine compared with python3: argument binding errors for every kind of
// parameter, recursion at the configured limit, nested native calls, exception classes called
// with arguments, named-tuple classes, dataclasses, partials and host types as callees, and
// refused host calls inside calls that cannot suspend.

#include <gtest/gtest.h>

#include "harness.hpp"
#include "qor/interpreter/modules/collections/namedtuple.hpp"
#include "qor/interpreter/modules/dataclasses/dataclass.hpp"
#include "qor/interpreter/modules/functools/partial.hpp"
#include "qor/interpreter/vm/object_protocol.hpp"

namespace qor::interp {
namespace {

using testing::HostAnswer;
using testing::python_oracle;
using testing::run_program;

// The library values a program would import, made by the host here: the machine's programs
// cannot import yet, so the same program runs under python3 after a prelude that binds the
// same names.
const char* const kLibraryPrelude = R"(
from collections import namedtuple
from dataclasses import dataclass
from functools import partial
make_point = lambda: namedtuple('Point', 'x y')
make_point_defaults = lambda: namedtuple('Point', 'x y', defaults=[0])
)";

std::optional<Value> library_answer(Vm& vm, HostRequest& req) {
  auto must = [](std::expected<Value, RunError> r) {
    if (!r) throw std::runtime_error(std::string(r.error().message()));
    return *r;
  };
  if (req.name == "make_point" || req.name == "make_point_defaults") {
    std::vector<Value> defaults;
    if (req.name == "make_point_defaults") defaults.push_back(Value::from_int(0));
    return must(
        namedtuple_class_new(vm.heap, vm.interns, "Point", {"x", "y"}, defaults, Value::none()));
  }
  if (req.name == "dataclass") {
    Value cls = req.args.first();
    req.args = ArgValues();
    LibContext cx = vm_lib_context(vm);
    return must(dataclass_process_class(cx, cls, true, false));
  }
  if (req.name == "partial") {
    LibContext cx = vm_lib_context(vm);
    return must(partial_construct(cx, std::move(req.args)));
  }
  return std::nullopt;
}

struct DefCall {
  const char* def;
  const char* call;
};

// Each row defines f and calls it; the printed result or the TypeError text must be CPython's.
const DefCall kBindings[] = {
    {"def f(a, b): return a, b", "f(1)"},
    {"def f(a, b, c): return a", "f()"},
    {"def f(a, b, c): return a", "f(1)"},
    {"def f(a): return a", "f(1, 2)"},
    {"def f(a, b=1): return a", "f(1, 2, 3)"},
    {"def f(): return 0", "f(1)"},
    {"def f(a): return a", "f(1, a=2)"},
    {"def f(a): return a", "f(b=2)"},
    {"def f(a): return a", "f(1, 2, b=3)"},
    {"def f(a, /, b): return a, b", "f(1, a=2)"},
    {"def f(a, /, b): return a, b", "f(a=1, b=2)"},
    {"def f(a, /, **kw): return a, kw", "f(1, a=2)"},
    {"def f(a, /, b, **kw): return a, b, kw", "f(1, 2, a=3, c=4)"},
    {"def f(a, *, k): return a, k", "f(1, 2, k=3)"},
    {"def f(*, k): return k", "f()"},
    {"def f(*, k, m): return k", "f()"},
    {"def f(a, *, k): return a", "f(1, 2)"},
    {"def f(a, b=2, *c, d, e=5, **g): return a, b, c, d, e, g", "f(1, d=4)"},
    {"def f(a, b=2, *c, d, e=5, **g): return a, b, c, d, e, g", "f(1, 2, 3, 4, d=0, z=9)"},
    {"def f(**kw): return kw", "f(b=1, a=2)"},
    {"def f(**kw): return kw", "f(**{1: 2})"},
    {"def f(a, b): return a, b", "f(*[1], **{'b': 2})"},
    {"def f(a, b): return a, b", "f(*(1, 2, 3))"},
    {"def f(a, b): return a, b", "f(1, **{'a': 2})"},
    {"def f(a, b, c, d): return a", "f(1)"},
    {"def f(x, l=[]):\n    l.append(x)\n    return l", "(f(1), f(2))"},
    {"def f(a, b=2, c=[3]): return a, b, c", "(f(1), f(1, 5), f(1, 5, 6))"},
    {"def f(a, b=2, c=[3]): return a, b, c", "f()"},
    {"def f(a, b=2, c=[3]): return a, b, c", "f(1, 2, 3, 4)"},
    {"def outer():\n    x = 5\n    def g(a, b=2, *, k=x):\n        return a + b + k + x\n"
     "    return g\nf = outer()",
     "(f(1), f(1, 1, k=1))"},
    {"def outer():\n    x = 5\n    def g(a, b=2, *, k=x):\n        return a + b + k + x\n"
     "    return g\nf = outer()",
     "f(**{'a': 1, 'k': 0})"},
    {"f = lambda a, *r: (a, r)", "f(1, 2, 3)"},
    {"f = lambda a, *r: (a, r)", "f()"},
};

TEST(VmCalls, BindingMatchesCPython) {
  for (const DefCall& c : kBindings) {
    std::string source = std::string(c.def) + "\ntry:\n    print(" + c.call +
                         ")\nexcept TypeError as e:\n    print('TypeError:', e)\n";
    auto got = run_program(source);
    EXPECT_EQ(got.output, python_oracle(source)) << source;
    EXPECT_EQ(got.live_after, got.live_before) << source;
  }
}

const char* const kCallPrograms[] = {
    // Recursion at the configured limit is catchable and leaves the caller's stack intact.
    R"(
def down(n):
    return down(n + 1)
values = [1, 2, 3]
try:
    down(0)
except RecursionError as e:
    print('caught', e)
print(values, sum(values))
)",
    // Exception classes take any positional arguments.
    R"(
for cls, exc in [(KeyError, KeyError(5)), (ValueError, ValueError('bad', 3)),
                 (OSError, OSError(5, 'x')), (ValueError, ValueError()), (IndexError, IndexError('i')),
                 (RuntimeError, RuntimeError([1, 2])), (KeyError, KeyError('k'))]:
    print(type(exc) is cls, str(exc))
try:
    raise KeyError(5)
except KeyError as e:
    print('KeyError', e)
try:
    ValueError(x=1)
except TypeError as e:
    print(e)
)",
    // Calling values that are not callable.
    R"(
for v in [5, None, 'text', [1], {}]:
    try:
        v()
    except TypeError as e:
        print(e)
)",
    // Methods, bound methods and __init__.
    R"(
class Acc:
    def __init__(self, start=0):
        self.total = start
    def add(self, n, times=1):
        self.total += n * times
        return self
a = Acc(5)
a.add(2).add(3, times=2)
m = a.add
m(1)
print(a.total)
)",
    // Instantiating classes: no __init__, an __init__ that returns a value, an async one.
    R"(
class C:
    pass
class R:
    def __init__(self):
        self.ran = True
        return 1
class A:
    async def __init__(self):
        pass
for make in [lambda: type(C()).__name__, lambda: C(1), lambda: C(x=1), R, A]:
    try:
        print(make())
    except TypeError as e:
        print('TypeError:', e)
)",
    // Key functions are nested calls from native code; their errors reach the caller.
    R"(
def key(v):
    if v == 3:
        raise ValueError('three')
    return -v
print(sorted([1, 2], key=key))
try:
    sorted([1, 3], key=key)
except ValueError as e:
    print('from key', e)
def nested(depth):
    if depth == 0:
        return 0
    return sorted([depth], key=lambda v: nested(depth - 1))[0]
print(nested(11))
)",
};

TEST(VmCalls, CallProgramsMatchCPython) {
  for (const char* source : kCallPrograms) {
    auto got = run_program(source);
    EXPECT_EQ(got.output, python_oracle(source)) << source;
    EXPECT_EQ(got.live_after, got.live_before) << source;
  }
}

// Differences from CPython that the machine keeps deliberately.
struct Expected {
  const char* source;
  const char* output;
};

const Expected kOwnBehaviour[] = {
    // Binding errors name the function by its own name, not by its qualified name.
    {R"(
class Acc:
    def __init__(self, start=0):
        self.total = start
    def add(self, n):
        return n
try:
    Acc(5).add()
except TypeError as e:
    print(e)
try:
    Acc(1, 2)
except TypeError as e:
    print(e)
)",
     "add() missing 1 required positional argument: 'n'\n"
     "__init__() takes from 1 to 2 positional arguments but 3 were given\n"},
    // A named-tuple class with defaults still counts every field in its surplus text.
    {R"(
Q = make_point_defaults()
try:
    Q(1, 2, 3)
except TypeError as e:
    print(e)
)",
     "Point.__new__() takes 3 positional arguments but 4 were given\n"},
    // Nested native calls are bounded at 12: a 13th level raises RecursionError.
    {R"(
def nested(depth):
    if depth == 0:
        return 0
    return sorted([depth], key=lambda v: nested(depth - 1))[0]
print(nested(12))
try:
    nested(13)
except RecursionError as e:
    print('13 deep:', e)
)",
     "12\n13 deep: maximum recursion depth exceeded\n"},
    // A key function that needs the host is refused with a catchable error.
    {R"(
def key(v):
    return host_lookup(v)
try:
    sorted([1, 2], key=key)
except NotImplementedError as e:
    print(e)
def guarded(v):
    try:
        return host_lookup(v)
    except NotImplementedError:
        return -v
print(sorted([1, 2], key=guarded))
)",
     "sorted() key argument: external function 'host_lookup' is not yet supported in this "
     "context\n[2, 1]\n"},
};

TEST(VmCalls, OwnBehaviourWhereItDiffers) {
  for (const Expected& e : kOwnBehaviour) {
    auto got = run_program(e.source, {}, library_answer);
    EXPECT_EQ(got.output, e.output) << e.source;
    EXPECT_EQ(got.live_after, got.live_before) << e.source;
  }
}

TEST(VmCalls, RecursionLimitIsTheConfiguredOne) {
  const char* source = R"(
def depth(n):
    try:
        return depth(n + 1)
    except RecursionError:
        return n
print(depth(1))
)";
  ResourceLimits limits;
  limits.recursion_limit = 50;
  auto got = run_program(source, limits);
  // Module code is the root; frames 1..50 are counted, the 51st push is refused in frame 50.
  EXPECT_EQ(got.output, "50\n");
}

TEST(VmCalls, HostCallIdsAreConsecutiveFromZero) {
  auto got = run_program(
      "a = fetch(1)\nb = [fetch(i) for i in range(2)]\nc = sorted([3, 1])\nd = fetch(4)\n"
      "print(a, b, c, d)\n");
  EXPECT_EQ(got.call_ids, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(got.output, "None [None, None] [1, 3] None\n");
}

const char* const kLibraryCallees[] = {
    // Named-tuple classes bind their fields as the parameters of __new__.
    R"(
Point = make_point()
for make in [lambda: Point(1, 2), lambda: Point(1, y=2), lambda: Point(y=2, x=1), lambda: Point(1),
             lambda: Point(), lambda: Point(1, 2, 3), lambda: Point(1, x=2), lambda: Point(1, z=2),
             lambda: Point(1, 2, 3, z=4), lambda: Point(**{'x': 1, 'y': [2]})]:
    try:
        v = make()
        print(v[0], v[1])
    except TypeError as e:
        print('TypeError:', e)
Q = make_point_defaults()
for make in [lambda: Q(1), lambda: Q(1, 2), lambda: Q(), lambda: Q(y=5)]:
    try:
        v = make()
        print(v[0], v[1])
    except TypeError as e:
        print('TypeError:', e)
)",
    // A dataclass without an __init__ of its own gets one from its fields.
    R"(
class P:
    x: int
    y: int = 0
    tags: list = None
P = dataclass(P)
for make in [lambda: P(1), lambda: P(1, 2), lambda: P(1, 2, [3]), lambda: P(x=1, tags='t'),
             lambda: P(), lambda: P(1, 2, 3, 4), lambda: P(1, z=2), lambda: P(1, x=2),
             lambda: P(y=1)]:
    try:
        v = make()
        print(v.x, v.y, v.tags)
    except TypeError as e:
        print('TypeError:', e)
class Own:
    a: int
    def __init__(self, a, b):
        self.a = a + b
Own = dataclass(Own)
print(Own(1, 2).a)
)",
    // Partials merge their stored arguments with the call's; 12 nested partials work, the
    // 13th level is refused.
    R"(
def f(*args, **kw):
    return args, kw
print(partial(f, 1, a=2)(3, a=4, b=5))
g = f
for i in range(12):
    g = partial(g, i)
print(g('end')[0][-3:])
try:
    partial(g, 12)()
except RecursionError as e:
    print('RecursionError:', e)
)",
};

TEST(VmCalls, LibraryCalleesMatchCPython) {
  for (const char* source : kLibraryCallees) {
    auto got = run_program(source, {}, library_answer);
    EXPECT_EQ(got.output, python_oracle(std::string(kLibraryPrelude) + source)) << source;
    EXPECT_EQ(got.live_after, got.live_before) << source;
  }
}

TEST(VmCalls, ExceptionArgumentsMatchCPython) {
  const char* source = R"(
class Thing:
    def __str__(self):
        return 'thing'
    def __repr__(self):
        return 'Thing()'
cases = [ValueError(), ValueError('bad'), ValueError('bad', 3), KeyError(5), KeyError('k'),
         KeyError('a', 'b'), OSError('e', 'gone'), IndexError([1, 2]),
         RuntimeError(Thing()), TypeError(None), Exception((1,))]
for e in cases:
    print(e.args, str(e), repr(e), len(e.args))
payload = [1]
err = ValueError(payload, 'x')
err.args[0].append(2)
print(payload, err.args[0] is payload)
try:
    raise err
except ValueError as caught:
    print(caught.args, caught is err)
try:
    raise KeyError(5)
except LookupError as e:
    print(repr(e), e.args[0] + 1)
try:
    ValueError('x', code=1)
except TypeError as e:
    print(e)
loop = ValueError([])
loop.args[0].append(loop)
print(len(loop.args[0]))
)";
  auto got = run_program(source);
  EXPECT_EQ(got.output, python_oracle(source));
  EXPECT_EQ(got.live_after, got.live_before);
}

TEST(VmCalls, HostTypesAreCalledThroughTheHost) {
  // The host's class types make their objects on the host's side: calling one leaves the run
  // with a "__call__" method call on the type; its answer is the call's result.
  HostAnswer answer = [](Vm& vm, HostRequest& req) -> std::optional<Value> {
    if (req.name == "host_type") {
      auto rec = std::make_unique<HostClassTypeRecord>();
      rec->name = heap_name_of("Widget", vm.interns);
      auto id = vm.heap.alloc(HostClassTypeData{std::move(rec)});
      if (!id) throw std::runtime_error("alloc");
      return Value::ref(*id);
    }
    if (req.name == "__call__") {
      EXPECT_TRUE(req.object.is_ref() &&
                  std::holds_alternative<HostClassTypeData>(vm.heap.get(req.object.as_ref())));
      EXPECT_EQ(req.args.keyword_count(), 1u);
      return Value::from_int(42);
    }
    return std::nullopt;
  };
  auto got = run_program("W = host_type()\nw = W(1, 2, size=3)\nprint(w)\n", {}, answer);
  EXPECT_EQ(got.output, "42\n");
  EXPECT_EQ(got.host_calls, (std::vector<std::string>{"host_type/0", "__call__/2"}));
  EXPECT_EQ(got.live_after, got.live_before);
}

}  // namespace
}  // namespace qor::interp
