// Host objects and interpreter values, both ways: round trips of every variant that may enter a
// run, the refusals with their exact texts, cycles, nesting limits, identities of objects that
// cross and come back, and the release of everything on failure.

#include "qor/interpreter/embed/object_bridge.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/stack_frame.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/hash_value.hpp"
#include "qor/interpreter/types/dict_core.hpp"

namespace qor::interp {
namespace {

using O = PlumoObject;

// Repeats one byte through the whole id, so the printed form is known beforehand: id_of(0x12)
// reads 12121212-1212-1212-1212-121212121212, which the refusal texts below spell out.
BoundaryId id_of(uint8_t b) {
  BoundaryId id{};
  id.fill(b);
  return id;
}

// Builds the vector with one push_back per argument, in argument order. A braced initializer list
// would have to copy its elements, whereas this moves them, so a deep tree passed with std::move
// is handed over whole.
template <class... T>
std::vector<O> objs(T&&... xs) {
  std::vector<O> v;
  (v.push_back(O(std::forward<T>(xs))), ...);
  return v;
}

std::vector<PlumoPair> pairs1(O k, O v) {
  std::vector<PlumoPair> p;
  p.push_back(PlumoPair{std::move(k), std::move(v)});
  return p;
}

// Sets the origin to Host explicitly. The refusal cases that need a sandbox class build
// PlumoClassType by hand and leave origin at its default, so this helper can't serve for them.
PlumoClassType host_type(std::string name, BoundaryId id, std::vector<PlumoPair> attrs = {}) {
  PlumoClassType c;
  c.name = std::move(name);
  c.id = id;
  c.origin = ClassOrigin::Host;
  c.attributes = std::move(attrs);
  return c;
}

// The pairs become attributes of the instance; the class description inside it has none.
O host_instance(std::string cls, BoundaryId cls_id, BoundaryId inst_id,
                std::vector<PlumoPair> attrs) {
  return plumo::make_instance(host_type(std::move(cls), cls_id), std::move(attrs), inst_id);
}

// One run's worth of state for a test. Members are initialised in declaration order, and cx is
// built from heap and interns, so both have to stay declared before it.
struct Sandbox {
  explicit Sandbox(ResourceLimits limits = {}) : heap(limits) {}
  Interns interns;
  Heap heap;
  BridgeContext cx{heap, interns, {}};

  // Number of heap slots in use. It isn't zero in a new sandbox, because the heap holds a shared
  // empty tuple from the start, so leak checks compare it with a value taken earlier.
  std::size_t live() const { return heap.issued() - heap.free_count(); }

  // Consumes the host object. On success the caller owns one reference in the returned value and
  // gives it back with heap.release.
  std::expected<Value, ConversionFailure> in(O o) { return plumo_into_value(cx, std::move(o)); }
  // Only reads the value: the caller's reference stays its own, so the same value can be converted
  // several times and still has to be released afterwards.
  O out(Value v) { return plumo_from_value(cx, v); }

  // Supplies the hashing and equality that dict operations need without a running program. The
  // callbacks capture this, so the context must not outlive the sandbox.
  KeyContext keys() {
    return KeyContext{heap, interns,
                      [this](const Value& v) -> std::expected<std::optional<StoredHash>, RunError> {
                        auto h = hash_value(v, heap, interns, {});
                        if (!h) return std::unexpected(std::move(h.error()));
                        // A hash of 0 is handed on as an empty optional, an error as an error, so
                        // the dict code sees three outcomes: a hash, no hash, or a failure.
                        return *h == 0 ? std::nullopt : std::optional<StoredHash>(*h);
                      },
                      [this](const Value& a, const Value& b) -> std::expected<bool, RunError> {
                        // Where builtin_key_eq gives no answer for a pair, the keys count as equal
                        // only if their bits are.
                        return builtin_key_eq(a, b, heap, interns).value_or(a.bits_equal(b));
                      },
                      []() -> std::expected<void, RunError> { return {}; }};
  }

  // A program class named `name`, with a plain namespace.
  HeapId program_class(const std::string& name) {
    // Only the name is filled in, which is all the conversions here read from a program class. The
    // caller owns the returned reference.
    auto rec = std::make_unique<ClassRecord>();
    rec->name = name;
    return *heap.alloc(ClassData{std::move(rec)});
  }

  // An instance of `cls` with the given str-keyed attributes (their references pass to it).
  HeapId instance(HeapId cls, std::vector<std::pair<std::string, Value>> attrs) {
    // The attributes are first stored in an ordinary heap dict, so that they are hashed and
    // inserted by the normal dict code, and the finished table is then moved into the instance.
    HeapId d = *heap.alloc(DictData{});
    KeyContext k = keys();
    for (auto& [name, v] : attrs) {
      EXPECT_TRUE(dict_set_item(k, d, *heap.str_value_from_text(name), v).has_value());
    }
    auto rec = std::make_unique<InstanceRecord>();
    // The table has to be moved out before the dec_ref below: freeing the dict while it still held
    // the entries would release the attribute values that now belong to the instance.
    rec->attrs = std::move(std::get<DictData>(heap.get_mut(d)).dict);
    heap.dec_ref(d);
    // The instance keeps a reference to its class, so one is added here; the caller's own
    // reference to cls is left untouched.
    heap.inc_ref(cls);
    rec->cls = cls;
    return *heap.alloc(InstanceData{std::move(rec)});
  }
};

// Every variant that a host may hand to a run comes back out unchanged.
TEST(ObjectBridge, RoundTripOfEveryConvertibleVariant) {
  // The cases are functions rather than objects because each one is needed twice: once to be
  // consumed by the conversion and once as the expected result.
  std::vector<std::pair<std::string, std::function<O()>>> cases = {
      {"Ellipsis", [] { return O(plumo::Ellipsis{}); }},
      {"NotImplemented", [] { return O(plumo::NotImplemented{}); }},
      {"None", [] { return O(plumo::None{}); }},
      {"Bool", [] { return O(plumo::Bool{true}); }},
      {"Int", [] { return O(plumo::Int{-7}); }},
      {"BigInt",
       [] {
         // Two nonzero 64-bit limbs can't fit an Int, so this stays a BigInt both ways. Smaller
         // values change form, as NormalisingConversions shows.
         return O(plumo::BigInt{plumo::Sign::Minus, {5, 3}});
       }},
      {"Float", [] { return O(plumo::Float{-0.0}); }},
      {"Str", [] { return O::str("héllo wörld"); }},
      {"Bytes",
       [] {
         return O(plumo::Bytes{{0, 255, 10}});
       }},
      {"List", [] { return O(plumo::List{objs(plumo::Int{1}, O::str("ab"), plumo::None{})}); }},
      {"Tuple", [] { return O(plumo::Tuple{objs(plumo::Int{1}, plumo::Tuple{})}); }},
      {"NamedTuple",
       [] {
         return O(plumo::NamedTuple{"Point", {"x", "count"}, objs(plumo::Int{1}, plumo::Int{2})});
       }},
      {"Dict",
       [] {
         // Three kinds of key: a one-character str, an int, and a tuple whose hash depends on the
         // elements inside it.
         std::vector<PlumoPair> p = pairs1(O::str("b"), plumo::Int{1});
         p.push_back(PlumoPair{plumo::Int{3}, plumo::List{}});
         p.push_back(PlumoPair{plumo::Tuple{objs(plumo::Int{1}, O::str("x"))}, plumo::None{}});
         return O(plumo::Dict{std::move(p)});
       }},
      {"Set", [] { return O(plumo::Set{objs(plumo::Int{3}, O::str("long text"))}); }},
      {"FrozenSet", [] { return O(plumo::FrozenSet{objs(plumo::Bool{false})}); }},
      {"Date",
       [] {
         // 2024 is a leap year, so the day exists; the same day of 2023 is among the refusals.
         return O(plumo::Date{2024, 2, 29});
       }},
      {"DateTime",
       [] {
         // The last microsecond of year 9999 at an offset of minus one hour. In UTC this would
         // fall in year 10000, so the fields have to travel as local time and not be shifted on
         // the way.
         return O(plumo::DateTime{9999, 12, 31, 23, 59, 59, 999'999, -3600, std::string("CET")});
       }},
      {"DateTimeNaive",
       [] {
         // The earliest moment that is accepted, with neither offset nor zone name.
         return O(plumo::DateTime{1, 1, 1, 0, 0, 0, 0, std::nullopt, std::nullopt});
       }},
      {"Time",
       [] {
         // The offset is in seconds: 19800 is 5 h 30 min. An offset without a name is accepted,
         // while a name without an offset is refused.
         return O(plumo::Time{12, 30, 1, 5, 0, 19800, std::nullopt});
       }},
      {"TimeDelta",
       [] {
         // Already in normal form, with only the days negative: -2 days plus 86,399.999999 s is
         // one microsecond below -1 day.
         return O(plumo::TimeDelta{-2, 86'399, 999'999});
       }},
      {"TimeZone",
       [] {
         // One second short of a full day, the widest offset west; -86'400 is refused.
         return O(plumo::TimeZone{-86'399, std::string("far")});
       }},
      {"Exception",
       [] {
         return O(plumo::Exception{ExcType::KeyError, std::string("k")});
       }},
      {"ExceptionNoArg",
       [] {
         return O(plumo::Exception{ExcType::StopIteration, std::nullopt});
       }},
      {"TypeBuiltin", [] { return O(plumo::TypeObject{PlumoType::of(PlumoTypeCode::Deque)}); }},
      {"TypeDict", [] { return O(plumo::TypeObject{PlumoType::of(PlumoTypeCode::Dict)}); }},
      {"TypeException",
       [] { return O(plumo::TypeObject{PlumoType::exception(ExcType::RePatternError)}); }},
      {"TypeHostClass",
       [] {
         return O(plumo::TypeObject{PlumoType::class_type(
             host_type("Widget", id_of(7), pairs1(O::str("n"), plumo::Int{4})))});
       }},
      {"BuiltinFunction", [] { return O(plumo::Builtin{BuiltinFunction::ObjectSetattr}); }},
      {"Path", [] { return O(plumo::Path{"/workspace/a/b.txt"}); }},
      {"FileHandle",
       [] {
         return O(plumo::FileHandle{"/workspace/f", FileMode{FileModeKind::A, true}, 12});
       }},
      {"HostInstance",
       [] {
         return host_instance("Widget", id_of(1), id_of(2), pairs1(O::str("size"), plumo::Int{3}));
       }},
      {"Function",
       [] {
         // The docstring is left out because the conversion into the run drops it, so a function
         // that had one would not compare equal on return.
         return O(plumo::Function{"qor_read", std::nullopt});
       }},
  };
  for (auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    Sandbox r;
    O original = make();
    auto v = r.in(make());
    // The streamed message is evaluated only when the assertion fails, which is what makes calling
    // error() here valid. The later assertions rely on the same thing.
    ASSERT_TRUE(v.has_value()) << v.error().text;
    O back = r.out(*v);
    EXPECT_EQ(back, original) << back.debug_text() << " vs " << original.debug_text();
    // Checked separately, so that the result doesn't depend on equality telling apart two variants
    // that hold the same value.
    EXPECT_EQ(back.variant(), original.variant());
    r.heap.release(*v);
  }
}

// Where the interpreter has one form for two host forms, the round trip gives that form.
TEST(ObjectBridge, NormalisingConversions) {
  // in is what the host hands over and out what it gets back. They differ where the conversion
  // normalises; the cases where they agree mark the border of a rule.
  struct Case {
    std::string name;
    std::function<O()> in;
    std::function<O()> out;
  };
  std::vector<Case> cases = {
      {"BigInt fitting 64 bits",
       [] {
         // The limb is a magnitude: minus 2^63 is exactly INT64_MIN and becomes an Int. Plus 2^63,
         // two cases further on, is one more than INT64_MAX and stays big.
         return O(plumo::BigInt{plumo::Sign::Minus, {1ull << 63}});
       },
       [] { return O(plumo::Int{INT64_MIN}); }},
      {"BigInt zero",
       [] {
         return O(plumo::BigInt{plumo::Sign::Zero, {}});
       },
       [] { return O(plumo::Int{0}); }},
      {"BigInt 2^63 stays big",
       [] {
         return O(plumo::BigInt{plumo::Sign::Plus, {1ull << 63}});
       },
       [] {
         return O(plumo::BigInt{plumo::Sign::Plus, {1ull << 63}});
       }},
      {"Function drops its docstring",
       [] {
         return O(plumo::Function{"f", std::string("doc")});
       },
       [] {
         return O(plumo::Function{"f", std::nullopt});
       }},
      {"Path is normalised", [] { return O(plumo::Path{"a//b/./c/"}); },
       [] { return O(plumo::Path{"a/b/c"}); }},
      {"Path backslash", [] { return O(plumo::Path{"a\\b"}); },
       [] { return O(plumo::Path{"a/b"}); }},
      {"Path root", [] { return O(plumo::Path{"/./"}); }, [] { return O(plumo::Path{"/"}); }},
      {"Path dotdot kept", [] { return O(plumo::Path{"a/../b"}); },
       [] { return O(plumo::Path{"a/../b"}); }},
      {"Path empty", [] { return O(plumo::Path{""}); }, [] { return O(plumo::Path{""}); }},
      {"Negative timedelta normalised",
       [] {
         // Borrowing a day turns -1 microsecond into -1 day + 86,399 s + 999,999 µs, so seconds
         // and microseconds end up non-negative.
         return O(plumo::TimeDelta{0, 0, -1});
       },  // microseconds below zero are allowed
       [] {
         return O(plumo::TimeDelta{-1, 86'399, 999'999});
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox r;
    auto v = r.in(c.in());
    ASSERT_TRUE(v.has_value()) << v.error().text;
    EXPECT_EQ(r.out(*v), c.out()) << r.out(*v).debug_text();
    r.heap.release(*v);
  }
}

TEST(ObjectBridge, StrFormsInsideTheRun) {
  Sandbox r;
  auto empty = r.in(O::str(""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is(ValueKind::InternString));
  // The empty string has a fixed id of its own, and a one-character ASCII string uses its
  // character code, 97 for "a". Neither takes a heap slot.
  EXPECT_EQ(raw(empty->as_string_id()), 1000u);
  auto one = r.in(O::str("a"));
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->is(ValueKind::InternString));
  EXPECT_EQ(raw(one->as_string_id()), uint32_t{'a'});
  // One character, but not ASCII, so it has no fixed id and is stored as text on the heap.
  auto wide = r.in(O::str("é"));
  ASSERT_TRUE(wide);
  ASSERT_TRUE(wide->is_ref());
  EXPECT_EQ(std::get<StrData>(r.heap.get(wide->as_ref())).text, "é");
  auto big = r.in(O(plumo::BigInt{plumo::Sign::Plus, {1ull << 63}}));
  ASSERT_TRUE(big && big->is_ref());
  EXPECT_EQ(heap_kind(r.heap.get(big->as_ref())), HeapKind::LongInt);
  // Only these two hold heap references; the interned strings above have none to give back.
  r.heap.release(*wide);
  r.heap.release(*big);
}

TEST(ObjectBridge, RefusalsCarryTheirTextsAndLeakNothing) {
  struct Case {
    std::string name;
    std::function<O()> make;
    std::string text;
  };
  auto long_str = [] { return O::str(std::string(100, 'x')); };
  std::vector<Case> cases = {
      {"Repr", [] { return O::repr("<x>"); }, "'Repr' is not a valid input value"},
      {"Cycle",
       [] {
         return O(plumo::Cycle{"[...]", 4});
       },
       "'Cycle' is not a valid input value"},
      {"Repr inside a list after converted elements",
       [&] {
         // The first two elements are converted before the Repr is reached, so the refusal has to
         // release them along with the unfinished list. The live count at the end of the loop
         // would show it if they stayed.
         return O(plumo::List{objs(long_str(), plumo::Bytes{{1}}, O::repr("r"), long_str())});
       },
       "'Repr' is not a valid input value"},
      {"dict key is a list", [] { return O(plumo::Dict{pairs1(plumo::List{}, plumo::Int{1})}); },
       "unhashable dict keys"},
      {"set holding a dict", [] { return O(plumo::Set{objs(plumo::Int{1}, plumo::Dict{})}); },
       "unhashable set element"},
      {"frozenset holding a list", [] { return O(plumo::FrozenSet{objs(plumo::List{})}); },
       "unhashable frozenset element"},
      {"named tuple lengths",
       [] {
         // Two names against three values, the last of which would be refused on its own. Since
         // the expected text is the one about lengths, the lengths have to be compared before any
         // value is converted.
         return O(
             plumo::NamedTuple{"P", {"a", "b"}, objs(plumo::Int{1}, plumo::Int{2}, O::repr("r"))});
       },
       "NamedTuple field_names and values must have the same length"},
      {"date Feb 29 of a common year",
       [] {
         return O(plumo::Date{2023, 2, 29});
       },
       "date"},
      {"date year 0",
       [] {
         // Years start at 1, the lower end that the naive datetime above uses.
         return O(plumo::Date{0, 1, 1});
       },
       "date"},
      {"datetime zone name without offset",
       [] {
         return O(plumo::DateTime{2020, 1, 1, 0, 0, 0, 0, std::nullopt, std::string("X")});
       },
       "datetime"},
      {"datetime microsecond 2^31",
       [] {
         // 2^31 would turn negative if it were narrowed to a signed 32-bit integer, so the upper
         // bound has to be checked on the unsigned value.
         return O(plumo::DateTime{2020, 1, 1, 0, 0, 0, 1u << 31, std::nullopt, std::nullopt});
       },
       "datetime"},
      {"datetime offset a day",
       [] {
         // An offset has to be strictly shorter than a day: 86'399 would pass and 86'400 does not.
         return O(plumo::DateTime{2020, 1, 1, 0, 0, 0, 0, 86'400, std::nullopt});
       },
       "datetime"},
      {"time hour 24",
       [] {
         return O(plumo::Time{24, 0, 0, 0, 0, std::nullopt, std::nullopt});
       },
       "time"},
      {"time name without offset",
       [] {
         return O(plumo::Time{1, 0, 0, 0, 0, std::nullopt, std::string("n")});
       },
       "time"},
      {"timedelta seconds",
       [] {
         // A full day of seconds is refused, not carried into the days. The same goes for
         // 1'000'000 microseconds below; only the negative microsecond in NormalisingConversions
         // is folded in.
         return O(plumo::TimeDelta{0, 86'400, 0});
       },
       "timedelta"},
      {"timedelta microseconds",
       [] {
         return O(plumo::TimeDelta{0, 0, 1'000'000});
       },
       "timedelta"},
      {"timedelta days",
       [] {
         // One day more than the limit of 999'999'999, which the next test accepts.
         return O(plumo::TimeDelta{1'000'000'000, 0, 0});
       },
       "timedelta"},
      {"timezone offset",
       [] {
         return O(plumo::TimeZone{-86'400, std::nullopt});
       },
       "timezone"},
      {"host instance with a list attribute key",
       [] { return host_instance("W", id_of(1), id_of(2), pairs1(plumo::List{}, plumo::Int{1})); },
       "unhashable class instance attr keys"},
      {"host class with a set attribute key",
       [] {
         return O(plumo::TypeObject{
             PlumoType::class_type(host_type("W", id_of(1), pairs1(plumo::Set{}, plumo::Int{1})))});
       },
       "unhashable class attr keys"},
      {"sandbox instance unknown to the run",
       [] {
         // The origin isn't set, so the class counts as one defined by a program. Such objects can
         // only be looked up by id among those the run already knows, and a new sandbox knows
         // none.
         PlumoClassType c;
         c.name = "Point";
         c.id = id_of(0xab);
         // The class and the instance have different ids, so the expected text shows which one is
         // quoted: the instance's for an instance, the class's in the case after this.
         return O(plumo::make_instance(std::move(c), {}, id_of(0x12)));
       },
       "sandbox instance of 'Point' (id 12121212-1212-1212-1212-121212121212) no longer exists"},
      {"sandbox class unknown to the run",
       [] {
         PlumoClassType c;
         c.name = "Point";
         c.id = id_of(0xab);
         return O(plumo::TypeObject{PlumoType::class_type(std::move(c))});
       },
       "sandbox class 'Point' (id abababab-abab-abab-abab-abababababab) no longer exists"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox r;
    // Taken after the sandbox is built, so that what the heap allocates for itself cancels out in
    // the comparison below.
    std::size_t before = r.live();
    auto v = r.in(c.make());
    ASSERT_FALSE(v.has_value()) << r.out(*v).debug_text();
    EXPECT_EQ(v.error().kind, ConversionFailure::Kind::Refusal);
    EXPECT_EQ(v.error().text, c.text);
    EXPECT_EQ(r.live(), before);
  }
}

TEST(ObjectBridge, TimedeltaAtTheEdgeOfItsRangeIsAccepted) {
  Sandbox r;
  // The largest duration has every field at its maximum, while the smallest, below, is
  // -999'999'999 days with nothing added: seconds and microseconds only ever count upwards from
  // the days.
  auto v = r.in(O(plumo::TimeDelta{999'999'999, 86'399, 999'999}));
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(r.out(*v), O(plumo::TimeDelta{999'999'999, 86'399, 999'999}));
  auto low = r.in(O(plumo::TimeDelta{-999'999'999, 0, 0}));
  ASSERT_TRUE(low) << low.error().text;
  r.heap.release(*v);
  r.heap.release(*low);
}

TEST(ObjectBridge, MemoryLimitDuringConversionIsAResourceFailure) {
  ResourceLimits limits;
  // 64 KiB leaves room for the 1,000-byte string but not for the 100,000-byte one. The failure
  // therefore comes with one element already converted, and the live count checks that it is
  // released.
  limits.max_memory = 64 * 1024;
  Sandbox r(limits);
  std::size_t before = r.live();
  auto v =
      r.in(O(plumo::List{objs(O::str(std::string(1000, 'a')), O::str(std::string(100'000, 'b')))}));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, ConversionFailure::Kind::Resource);
  ASSERT_TRUE(v.error().resource.has_value());
  EXPECT_EQ(v.error().resource->kind, ResourceError::Kind::Memory);
  // Only the fixed beginning is compared; the rest of the message is left open.
  EXPECT_TRUE(v.error().text.starts_with("memory limit exceeded: ")) << v.error().text;
  EXPECT_EQ(r.live(), before);
}

TEST(ObjectBridge, NestingBeyondTheRecursionLimit) {
  ResourceLimits limits;
  limits.recursion_limit = 4;
  {
    // Into the run: the fifth level is refused with the recursion error.
    Sandbox r(limits);
    O o = plumo::Int{1};
    // Five lists around a number with a limit of 4: the four outer ones are within the limit and
    // the innermost goes over it.
    for (int i = 0; i < 5; ++i) o = plumo::List{objs(std::move(o))};
    auto v = r.in(std::move(o));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, ConversionFailure::Kind::Resource);
    EXPECT_EQ(v.error().resource->kind, ResourceError::Kind::Recursion);
  }
  {
    // Out of the run: the value at the limit becomes the placeholder.
    Sandbox r(limits);
    HeapId inner = *r.heap.alloc(ListData{{Value::from_int(1)}, false});
    // Each new list takes over the reference to the one before, so only the outermost is left to
    // the caller and a single dec_ref frees all six. The second field says whether the list holds
    // heap references and has to match its contents.
    for (int i = 0; i < 5; ++i) inner = *r.heap.alloc(ListData{{Value::ref(inner)}, true});
    O got = r.out(Value::ref(inner));
    O want = O::repr("<deeply nested>");
    // Four lists survive and the fifth is replaced as a whole, so the sixth list and the number
    // inside it don't appear at all.
    for (int i = 0; i < 4; ++i) want = plumo::List{objs(std::move(want))};
    EXPECT_EQ(got, want) << got.debug_text();
    // Levels the machine already uses count against the same limit.
    r.cx.base_depth = 3;
    O shallow = r.out(Value::ref(inner));
    EXPECT_EQ(shallow, O(plumo::List{objs(O::repr("<deeply nested>"))})) << shallow.debug_text();
    r.heap.dec_ref(inner);
    EXPECT_EQ(r.live(), 1u);  // the shared empty tuple
  }
}

TEST(ObjectBridge, DeepHostTreesAreReleasedWithoutRecursion) {
  O o = plumo::None{};
  for (int i = 0; i < 1'000'000; ++i) o = plumo::List{objs(std::move(o))};
  // The tree is moved into the dict, not copied, so it exists once and is freed once, this time
  // with a dict as its outermost level.
  O copy = plumo::Dict{pairs1(plumo::Int{1}, std::move(o))};
  // Leaving the scope frees a million levels; a recursive destructor would overflow the stack.
}

// Every kind of object that holds others, nested deep through itself, is released without
// recursion: when it goes out of scope, and when an assignment replaces it.
TEST(ObjectBridge, DeepTreesOfEveryContainerKindAreReleasedWithoutRecursion) {
  using Wrap = std::function<O(O)>;
  // Each function puts its argument inside one more container of its kind. The objects are only
  // built and freed, never converted, so a set inside a set or a dict as a dict key does no harm:
  // hashability is checked on the way into a run.
  const std::vector<std::pair<std::string, Wrap>> kinds = {
      {"list", [](O o) { return O(plumo::List{objs(std::move(o))}); }},
      {"tuple", [](O o) { return O(plumo::Tuple{objs(std::move(o))}); }},
      {"set", [](O o) { return O(plumo::Set{objs(std::move(o))}); }},
      {"frozenset", [](O o) { return O(plumo::FrozenSet{objs(std::move(o))}); }},
      {"namedtuple",
       [](O o) {
         return O(plumo::NamedTuple{"P", {"x"}, objs(std::move(o))});
       }},
      {"dict key", [](O o) { return O(plumo::Dict{pairs1(std::move(o), plumo::None{})}); }},
      {"dict value", [](O o) { return O(plumo::Dict{pairs1(plumo::Int{1}, std::move(o))}); }},
      {"class attribute",
       [](O o) {
         return O(plumo::TypeObject{
             PlumoType::class_type(host_type("C", id_of(1), pairs1(O::str("a"), std::move(o))))});
       }},
      {"instance attribute",
       [](O o) {
         return host_instance("C", id_of(1), id_of(2), pairs1(O::str("a"), std::move(o)));
       }},
  };
  constexpr int kDepth = 300'000;
  for (const auto& [name, wrap] : kinds) {
    SCOPED_TRACE(name);
    O o = O::str("leaf");
    for (int i = 0; i < kDepth; ++i) o = wrap(std::move(o));
    O replaced = wrap(O::str("other leaf"));
    replaced = std::move(o);  // the old deep value, released by the assignment
    // Compares just the outermost variant, which tells that the tree arrived without walking its
    // 300,000 levels.
    EXPECT_EQ(replaced.variant(), wrap(O()).variant());
    // A second deep tree that stays alive to the end of the iteration, so that the destructor is
    // exercised as well as assignment.
    O twice = wrap(O());
    for (int i = 0; i < kDepth; ++i) twice = wrap(std::move(twice));
    // The 300,000 levels moved in above are let go here, by assigning over them.
    replaced = O::integer(7);  // a deep value replaced by a number
    EXPECT_EQ(replaced, O::integer(7));
    // `twice` goes with the scope.
  }
}

TEST(ObjectBridge, CyclesBecomeMarkers) {
  Sandbox r;
  // A list holding itself.
  HeapId list = *r.heap.alloc(ListData{{Value::from_int(1)}, false});
  // The list is about to hold a reference to itself, which has to be counted separately from the
  // caller's.
  r.heap.inc_ref(list);
  auto& items = std::get<ListData>(r.heap.get_mut(list));
  items.items.push_back(Value::ref(list));
  // The list was created with this flag false because it held only a number; now that a reference
  // is inside, the flag has to follow.
  items.holds_refs = true;
  // The outer list is written out, and only its second appearance, inside itself, becomes the
  // marker, which carries the heap id of the object it points back to.
  EXPECT_EQ(r.out(Value::ref(list)),
            O(plumo::List{objs(plumo::Int{1}, plumo::Cycle{"[...]", raw(list)})}));

  // A dict holding itself as a value.
  HeapId dict = *r.heap.alloc(DictData{});
  KeyContext k = r.keys();
  r.heap.inc_ref(dict);
  ASSERT_TRUE(dict_set_item(k, dict, Value::from_int(0), Value::ref(dict)));
  EXPECT_EQ(r.out(Value::ref(dict)),
            O(plumo::Dict{pairs1(plumo::Int{0}, plumo::Cycle{"{...}", raw(dict)})}));

  // An instance whose attribute is the instance.
  HeapId cls = r.program_class("Node");
  HeapId node = r.instance(cls, {});
  KeyContext k2 = r.keys();
  // The instance has to exist before an attribute can refer to it, so the table is built in a
  // separate dict and moved in afterwards, replacing the empty one.
  HeapId tmp = *r.heap.alloc(DictData{});
  r.heap.inc_ref(node);
  ASSERT_TRUE(dict_set_item(k2, tmp, *r.heap.str_value_from_text("me"), Value::ref(node)));
  std::get<InstanceData>(r.heap.get_mut(node)).rec->attrs =
      std::move(std::get<DictData>(r.heap.get_mut(tmp)).dict);
  O got = r.out(Value::ref(node));
  ASSERT_TRUE(got.is<plumo::ClassInstance>()) << got.debug_text();
  const auto& attrs = got.as<plumo::ClassInstance>().rec->attrs;
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(attrs[0].value, O(plumo::Cycle{"...", raw(node)}));

  // The same list twice in a tuple is no cycle.
  HeapId shared = *r.heap.alloc(ListData{{Value::from_int(5)}, false});
  // The tuple holds the list twice and needs two references: one from the allocation and one added
  // here.
  r.heap.inc_ref(shared);
  Value pair = *r.heap.alloc_tuple(std::vector<Value>{Value::ref(shared), Value::ref(shared)});
  O twice = r.out(pair);
  O five = plumo::List{objs(plumo::Int{5})};
  // A marker is due only for an object that is still being written out further up, not for one
  // merely seen before, so both places get the full list.
  EXPECT_EQ(twice, O(plumo::Tuple{objs(five.clone(), five.clone())})) << twice.debug_text();
}

TEST(ObjectBridge, ContainerKindsAndIteratorsToHost) {
  Sandbox r;
  // A deque read from its head across the ring's end.
  DequeData q;
  q.capacity = 4;
  q.ring = std::make_unique<Value[]>(4);
  // The head is at index 3 of a ring of 4, so the second element is at (3 + 1) % 4 = 0. Reading
  // the ring from index 0 would give the elements in the wrong order.
  q.start = 3;
  q.length = 2;
  q.ring[3] = Value::from_int(1);
  q.ring[0] = Value::from_int(2);
  HeapId dq = *r.heap.alloc(std::move(q));
  EXPECT_EQ(r.out(Value::ref(dq)), O(plumo::List{objs(plumo::Int{1}, plumo::Int{2})}));

  // defaultdict and Counter are dicts.
  for (Value slot : {Value::none(), kCounterMark}) {
    DictData d;
    d.dict.kind_slot = std::make_unique<Value>(slot);
    HeapId id = *r.heap.alloc(std::move(d));
    KeyContext k = r.keys();
    ASSERT_TRUE(dict_set_item(k, id, Value::from_int(1), Value::from_int(2)));
    EXPECT_EQ(r.out(Value::ref(id)), O(plumo::Dict{pairs1(plumo::Int{1}, plumo::Int{2})}));
  }

  HeapId l = *r.heap.alloc(ListData{{Value::from_int(1)}, false});
  // HeapData can hold alternatives that own a unique_ptr, so it can't be copied. That is why the
  // list is filled by push_back and the data is moved into the heap below, not given as a braced
  // list.
  struct It {
    HeapData data;
    std::string repr;
  };
  std::vector<It> iters;
  iters.push_back({ListIteratorData{l, 0}, "<list_iterator object>"});
  iters.push_back(
      {StrIteratorData{std::nullopt, StringId{97}, 0, true}, "<str_ascii_iterator object>"});
  // Same string and position as the entry before; only the last flag differs, and it selects the
  // name in the repr.
  iters.push_back({StrIteratorData{std::nullopt, StringId{97}, 0, false}, "<str_iterator object>"});
  iters.push_back({RangeIteratorData{0, 1, 3}, "<range_iterator object>"});
  iters.push_back(
      {ItertoolsIterData{std::make_unique<ItertoolsRecord>()}, "<itertools.count object>"});
  for (It& it : iters) {
    r.heap.inc_ref(l);
    HeapId id = *r.heap.alloc(std::move(it.data));
    EXPECT_EQ(r.out(Value::ref(id)), O::repr(it.repr));
  }

  // A cell stands for its content; a module and a gather for their fixed texts.
  HeapId cell = *r.heap.alloc(CellData{Value::from_int(9)});
  EXPECT_EQ(r.out(Value::ref(cell)), O(plumo::Int{9}));
}

TEST(ObjectBridge, ImmediatesToHost) {
  Sandbox r;
  StringId s = r.interns.intern("a longer name");
  EXPECT_EQ(r.out(Value::intern_string(s)), O::str("a longer name"));
  EXPECT_EQ(r.out(Value::builtin(Builtins::of_function(BuiltinFunction::Len))),
            O(plumo::Builtin{BuiltinFunction::Len}));
  EXPECT_EQ(r.out(Value::builtin(Builtins::of_exc_type(ExcType::ValueError))),
            O(plumo::TypeObject{PlumoType::exception(ExcType::ValueError)}));
  // The host side has no type of its own for Counter, so it comes out as dict, just as Counter
  // values do.
  EXPECT_EQ(r.out(Value::builtin(Builtins::of_type(Type::of(TypeKind::Counter)))),
            O(plumo::TypeObject{PlumoType::of(PlumoTypeCode::Dict)}));
  EXPECT_EQ(r.out(Value::builtin(Builtins::of_type(Type::of(TypeKind::NotImplementedType)))),
            O(plumo::TypeObject{PlumoType::of(PlumoTypeCode::NotImplementedType)}));
  // Things without a structural form fall back to repr.
  r.cx.hooks.repr = [](Value) -> std::expected<std::string, RunError> { return "<fn>"; };
  // No function with this id has to exist: the value is not looked up, and the hook ignores its
  // argument.
  EXPECT_EQ(r.out(Value::def_function(FunctionId{0})), O::repr("<fn>"));
}

TEST(ObjectBridge, FailingReprIsDescribed) {
  struct Case {
    RunError (*make)();
    std::string text;
  };
  // An exception is shown the way Python writes it: empty brackets without an argument, single
  // quotes around a text, and double quotes when the text contains a single quote. An internal
  // error has no exception type, so its message stands alone.
  std::vector<Case> cases = {
      {[] { return RunError::exc(ExcType::ValueError, std::nullopt); },
       "<slice object, error on repr(): ValueError()>"},
      {[] { return RunError::exc(ExcType::TypeError, std::string("boom")); },
       "<slice object, error on repr(): TypeError('boom')>"},
      {[] { return RunError::exc(ExcType::TypeError, std::string("it's")); },
       "<slice object, error on repr(): TypeError(\"it's\")>"},
      {[] { return RunError::internal("broken"); }, "<slice object, error on repr(): broken>"},
  };
  for (auto& c : cases) {
    Sandbox r;
    // A slice has no structural form, so it falls back to repr().
    HeapId slice = *r.heap.alloc(SliceData{});
    r.cx.hooks.repr = [&](Value) -> std::expected<std::string, RunError> {
      return std::unexpected(c.make());
    };
    EXPECT_EQ(r.out(Value::ref(slice)), O::repr(c.text));
  }
}

TEST(ObjectBridge, ProgramObjectsKeepTheirIdentity) {
  Sandbox r;
  HeapId cls = r.program_class("Point");
  HeapId a = r.instance(cls, {{"x", Value::from_int(1)}});
  // Same class and equal attributes as a, so if the ids differ they can only come from the
  // object's identity, not from its contents.
  HeapId b = r.instance(cls, {{"x", Value::from_int(1)}});
  O a1 = r.out(Value::ref(a));
  O a2 = r.out(Value::ref(a));
  O b1 = r.out(Value::ref(b));
  ASSERT_TRUE(a1.is<plumo::ClassInstance>());
  const auto& ra = *a1.as<plumo::ClassInstance>().rec;
  EXPECT_EQ(ra.instance_id, a2.as<plumo::ClassInstance>().rec->instance_id);
  EXPECT_NE(ra.instance_id, b1.as<plumo::ClassInstance>().rec->instance_id);
  EXPECT_EQ(ra.type.name, "Point");
  EXPECT_EQ(ra.type.origin, ClassOrigin::Sandbox);
  // An instance names its class but doesn't bring the class's attributes along.
  EXPECT_TRUE(ra.type.attributes.empty());
  // In a UUID the high half of byte 6 is the version, and the top two bits of byte 8 are binary 10
  // for the standard variant.
  EXPECT_EQ(ra.instance_id[6] & 0xf0, 0x40);  // version-4 layout
  EXPECT_EQ(ra.instance_id[8] & 0xc0, 0x80);
  EXPECT_EQ(ra.attrs.size(), 1u);

  // Passed back, even with changed attributes, it is the very same object.
  O changed = a1.clone();
  // Changes only the host's copy. The way back goes by the id, so the run's object keeps its 1, as
  // checked below, and the 99 is dropped.
  changed.as<plumo::ClassInstance>().rec->attrs[0].value = plumo::Int{99};
  auto back = r.in(std::move(changed));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->as_ref(), a);
  auto xs = std::get<InstanceData>(r.heap.get(a)).rec->attrs.entries;
  EXPECT_EQ(xs[0].value.as_int(), 1);
  // Finding an existing object still gives the caller a new reference, which has to be returned
  // like any other.
  r.heap.release(*back);

  // The class found by its identity, through the class of an instance held as a type.
  O type_out = r.out(Value::builtin(Builtins::of_type(Type::instance(cls))));
  ASSERT_TRUE(type_out.is<plumo::TypeObject>());
  EXPECT_EQ(type_out.as<plumo::TypeObject>().type.cls->id, ra.type.id);
  auto cls_back = r.in(type_out.clone());
  ASSERT_TRUE(cls_back) << cls_back.error().text;
  EXPECT_EQ(cls_back->as_ref(), cls);
  r.heap.release(*cls_back);

  // In a new run the same description is refused.
  Sandbox other;
  auto gone = other.in(a1.clone());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text,
            "sandbox instance of 'Point' (id " + uuid_text(ra.instance_id) + ") no longer exists");
}

TEST(ObjectBridge, HostClassesAreOnePerIdentityAndTheLatestDescriptionWins) {
  Sandbox r;
  O inst = host_instance("Widget", id_of(1), id_of(2), pairs1(O::str("n"), plumo::Int{1}));
  auto x = r.in(inst.clone());
  auto y = r.in(inst.clone());
  ASSERT_TRUE(x && y);
  // Host instances are not merged: the same description passed in twice gives two heap objects.
  // Both share one class object, which is found by its id.
  EXPECT_NE(x->as_ref(), y->as_ref());
  const auto& rx = *std::get<HostClassData>(r.heap.get(x->as_ref())).rec;
  const auto& ry = *std::get<HostClassData>(r.heap.get(y->as_ref())).rec;
  EXPECT_EQ(rx.class_type, ry.class_type);
  EXPECT_EQ(rx.instance_id, id_of(2));

  // A second description with attributes replaces name and attributes.
  auto t1 = r.in(O(plumo::TypeObject{
      PlumoType::class_type(host_type("Gadget", id_of(1), pairs1(O::str("k"), plumo::Int{5})))}));
  ASSERT_TRUE(t1);
  // The class is matched by id alone; the new name Gadget doesn't make it another class.
  EXPECT_EQ(t1->as_ref(), rx.class_type);
  // A description without attributes keeps them.
  auto t2 = r.in(O(plumo::TypeObject{PlumoType::class_type(host_type("Gizmo", id_of(1)))}));
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->as_ref(), rx.class_type);
  O seen = r.out(*t2);
  // The name comes from the third description and the attributes from the second.
  EXPECT_EQ(seen, O(plumo::TypeObject{PlumoType::class_type(
                      host_type("Gizmo", id_of(1), pairs1(O::str("k"), plumo::Int{5})))}))
      << seen.debug_text();
  // The instance names its class without the class's attributes.
  O back = r.out(*x);
  // The instance came in as a Widget but is shown under the latest name, because it refers to the
  // shared class object instead of keeping a name of its own.
  EXPECT_EQ(back, host_instance("Gizmo", id_of(1), id_of(2), pairs1(O::str("n"), plumo::Int{1})))
      << back.debug_text();
  for (Value v : {*x, *y, *t1, *t2}) r.heap.release(v);
}

TEST(ObjectBridge, TypeCodesAreFixed) {
  EXPECT_EQ(kPlumoTypeCodeCount, 69);
  EXPECT_EQ(int(PlumoTypeCode::NotImplementedType), 60);
  EXPECT_EQ(int(PlumoTypeCode::Deque), 15);
  EXPECT_EQ(int(PlumoTypeCode::Class), 26);
  EXPECT_EQ(int(PlumoTypeCode::Exception), 27);
  EXPECT_EQ(int(PlumoTypeCode::Partial), 68);
  // Every code but Class and Exception maps to one interpreter type and back.
  for (int c = 0; c < kPlumoTypeCodeCount; ++c) {
    auto code = static_cast<PlumoTypeCode>(c);
    // These two codes need more than the code itself, a class description or an exception type, so
    // no single interpreter type stands for them.
    if (code == PlumoTypeCode::Class || code == PlumoTypeCode::Exception) continue;
    EXPECT_EQ(PlumoType::code_of(PlumoType::kind_of(code)), code) << c;
  }
  EXPECT_FALSE(PlumoType::code_of(TypeKind::HostClass).has_value());
  // Several interpreter types share one code, so the way from type to code and back can lose
  // detail. That is why the loop above starts from the code.
  EXPECT_EQ(PlumoType::code_of(TypeKind::DequeIterator), PlumoTypeCode::Iterator);
  EXPECT_EQ(PlumoType::code_of(TypeKind::DefaultDict), PlumoTypeCode::Dict);
  EXPECT_EQ(plumo_variant_name(25), "ClassInstance");
  EXPECT_EQ(plumo_variant_name(28), "Cycle");
  // The number an object reports is the one plumo_variant_name takes, so the two have to stay in
  // step.
  EXPECT_EQ(O(plumo::Cycle{}).variant(), 28);
  EXPECT_EQ(O(plumo::Float{}).variant(), 6);
}

}  // namespace
}  // namespace qor::interp
