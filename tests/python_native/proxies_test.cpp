// The read-only classes of converted results: instance and class proxies (equality, hashing,
// ids, reprs, their attributes dict, the table of host originals) and PlumoFileHandle (its
// constructor's argument and mode errors, derived flags, repr).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embedded_python.hpp"

namespace qor::python::testing {
namespace {

namespace plumo = interp::plumo;
using interp::PlumoObject;
using interp::PlumoPair;

// Fills the id with consecutive bytes from `first`, so a script can name it as a range:
// id_of(0x10) holds 0x10 to 0x1f, which Python writes as bytes(range(16, 32)). Different values of
// `first` give different ids.
interp::BoundaryId id_of(uint8_t first) {
  interp::BoundaryId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(first + i);
  return id;
}

// `id` is only the first byte of the class id, which id_of expands. Two classes built with the
// same number share an id even when their names differ, and the equality tests depend on that.
interp::PlumoClassType class_named(std::string name, uint8_t id,
                                   std::vector<PlumoPair> attributes = {}) {
  interp::PlumoClassType c;
  c.name = std::move(name);
  c.id = id_of(id);
  c.attributes = std::move(attributes);
  return c;
}

// Takes the pairs by value and moves both halves out, so callers hand over their vector with
// std::move and must not read it afterwards. Order and duplicates are kept as given.
std::vector<PlumoPair> attrs(std::vector<std::pair<PlumoObject, PlumoObject>> kv) {
  std::vector<PlumoPair> out;
  for (auto& [k, v] : kv) out.push_back({std::move(k), std::move(v)});
  return out;
}

// Every point has class id 1 whatever its name, so two points can differ only in instance id, `x`
// and class name. The second attribute has the integer key 5 and must be missing from the proxy's
// attributes: point(0x10, 7) shows just {'x': 7}.
PlumoObject point(uint8_t instance_id, int64_t x, std::string name = "Point") {
  std::vector<std::pair<PlumoObject, PlumoObject>> kv;
  kv.emplace_back(PlumoObject::str("x"), PlumoObject::integer(x));
  kv.emplace_back(PlumoObject::integer(5), PlumoObject::str("not a text key: left out"));
  return plumo::make_instance(class_named(std::move(name), 1), attrs(std::move(kv)),
                              id_of(instance_id));
}

PlumoObject list_of(std::vector<PlumoObject> xs) { return plumo::List{std::move(xs)}; }

// The fold over the comma operator pushes the arguments from left to right, so the converted list
// can be indexed or unpacked in Python in the order written at the call.
template <class... T>
PlumoObject list(T&&... xs) {
  std::vector<PlumoObject> v;
  (v.push_back(std::forward<T>(xs)), ...);
  return list_of(std::move(v));
}

// Builds a class used as a value, not an instance of one. LIMIT is an attribute of the class
// itself, so it is what the attributes dict of a class proxy has to show.
PlumoObject class_value(uint8_t id, std::string name = "Point") {
  std::vector<std::pair<PlumoObject, PlumoObject>> kv;
  kv.emplace_back(PlumoObject::str("LIMIT"), PlumoObject::integer(3));
  return plumo::TypeObject{
      interp::PlumoType::class_type(class_named(std::move(name), id, attrs(std::move(kv))))};
}

// Instance id 0x10 is what the script expects as bytes(range(16, 32)). The two getters differ on
// purpose: `attributes` hands out one dict that is kept, so the added 'y' is seen on the next
// read, while `id` builds a new UUID each time.
TEST(ClassProxy, HoldsTheInstancesOwnTextKeyedAttributes) {
  PyRef v = convert(point(0x10, 7));
  ASSERT_TRUE(v) << take_error();
  EXPECT_EQ(execute(v.get(),
                    "t = type(v)\n"
                    "assert (t.__name__, t.__module__) == ('PlumoClassProxy', 'garnolet_plumo')\n"
                    "assert v.name == 'Point' and v.is_dataclass is False\n"
                    "assert v.attributes == {'x': 7}\n"
                    "assert v.attributes is v.attributes\n"
                    "assert v.id == uuid.UUID(bytes=bytes(range(16, 32))) and v.id is not v.id\n"
                    "assert repr(v) == \"PlumoClassProxy(name='Point', attributes={'x': 7})\"\n"
                    "v.attributes['y'] = 1\n"
                    "assert v.attributes == {'x': 7, 'y': 1}\n"),
            "");
}

// The first two points differ only in instance id and must compare equal. The third changes `x`
// and the fourth only the class name, its class id still being 1, so both values and name take
// part in equality. A plain dict with the same contents is never equal to a proxy, and ordering
// raises TypeError.
TEST(ClassProxy, EqualityIgnoresIdsAndHashingIsRefused) {
  PyRef v = convert(list(point(0x10, 7), point(0x40, 7), point(0x50, 8), point(0x60, 7, "Other")));
  ASSERT_TRUE(v) << take_error();
  EXPECT_EQ(execute(v.get(),
                    "a, same, other_x, other_name = v\n"
                    "assert a == same and not (a != same)\n"
                    "assert a != other_x and a != other_name\n"
                    "assert a != {'x': 7} and not (a == {'x': 7})\n"
                    "for op in ('<', '<=', '>', '>='):\n"
                    "    try: eval('a ' + op + ' same')\n"
                    "    except TypeError: pass\n"
                    "    else: raise AssertionError(op)\n"
                    "try: {a}\n"
                    "except TypeError as e: assert 'unhashable' in str(e), e\n"
                    "else: raise AssertionError('hashable')\n"
                    "try: type(a)()\n"
                    "except TypeError as e:\n"
                    "    assert str(e) == \"cannot create 'garnolet_plumo.PlumoClassProxy' "
                    "instances\", e\n"
                    "try: a.name = 'x'\n"
                    "except AttributeError: pass\n"
                    "else: raise AssertionError('settable')\n"),
            "");
}

// Storing the proxy in its own attributes dict makes a loop that reference counts alone cannot
// free. The sentinel hangs on that dict, so its death shows that the whole loop was released. The
// weak reference goes into globals because a later script, run without `v`, has to read it.
TEST(ClassProxy, AProxyInACycleThroughItsAttributesIsCollected) {
  PyRef v = convert(point(0x10, 7));
  ASSERT_TRUE(v) << take_error();
  ASSERT_EQ(execute(v.get(),
                    "import gc, weakref\n"
                    "class Sentinel: pass\n"
                    "s = Sentinel()\n"
                    "v.attributes['sentinel'] = s\n"
                    "v.attributes['self'] = v\n"
                    "globals()['sentinel_ref'] = weakref.ref(s)\n"),
            "");
  // Drops the reference held here, leaving the proxy reachable only through its own dict. Without
  // this step the collector would rightly keep it, and the sentinel, alive.
  v = PyRef();
  EXPECT_EQ(execute(nullptr,
                    "import gc\n"
                    "gc.collect()\n"
                    "assert sentinel_ref() is None\n"),
            "");
}

// Building a Python set hashes its members, and the proxy refuses to be hashed. That error has to
// come through unchanged, with an empty reference as the result.
TEST(ClassProxy, ASetOfSandboxInstancesCannotBeConverted) {
  EXPECT_FALSE(convert(plumo::Set{[] {
    std::vector<PlumoObject> v;
    v.push_back(point(0x10, 1));
    return v;
  }()}));
  EXPECT_EQ(take_error(), "TypeError: unhashable type: 'garnolet_plumo.PlumoClassProxy'");
}

// The table is keyed by the raw id bytes, and what comes back is the `value` attribute of the
// entry, not the entry itself. range(16, 32) matches the instance id of point(0x10, 1) and
// range(1, 17) matches class id 1.
TEST(ClassProxy, AHostOriginalIsReturnedForItsId) {
  PyRef host_objects = PyRef::steal(PyDict_New());
  ASSERT_EQ(execute(host_objects.get(),
                    "class Holder: pass\n"
                    "h = Holder(); h.value = ['original']\n"
                    "v[bytes(range(16, 32))] = h\n"
                    "c = Holder(); c.value = 'original class'\n"
                    "v[bytes(range(1, 17))] = c\n"),
            "");
  // point(0x20, 2) also has class id 1, which is in the table, but instances are looked up by
  // their own id. It has no entry under 0x20, so it still becomes a proxy.
  PyRef v = PyRef::steal(
      value_to_python(list(point(0x10, 1), point(0x20, 2), class_value(1)), host_objects.get(), 0));
  ASSERT_TRUE(v) << take_error();
  EXPECT_EQ(evaluate(v.get(),
                     "v[0] == ['original'] and type(v[1]).__name__ == 'PlumoClassProxy' and "
                     "v[2] == 'original class'"),
            "True");
}

// The rule is the reverse of the one for instances: only the id counts. The renamed class with id
// 1 equals the first, while class 2 differs although its name and attributes are the same.
// Defining equality this way still leaves the class unhashable.
TEST(ClassTypeProxy, EqualExactlyWhenTheIdsAre) {
  PyRef v = convert(list(class_value(1), class_value(1, "Renamed"), class_value(2)));
  ASSERT_TRUE(v) << take_error();
  EXPECT_EQ(execute(v.get(),
                    "a, same_id, other = v\n"
                    "t = type(a)\n"
                    "assert (t.__name__, t.__module__) == ('PlumoClassTypeProxy', "
                    "'garnolet_plumo')\n"
                    "assert a == same_id and a != other and not (a != same_id)\n"
                    "assert a.attributes == {'LIMIT': 3} and a.name == 'Point'\n"
                    "assert a.id == uuid.UUID(bytes=bytes(range(1, 17)))\n"
                    "assert repr(a) == \"PlumoClassTypeProxy(name='Point', "
                    "attributes={'LIMIT': 3})\"\n"
                    "try: hash(a)\n"
                    "except TypeError: pass\n"
                    "else: raise AssertionError('hashable')\n"),
            "");
}

// The name is put between single quotes without escaping, so it's gives name='it's'. The file
// handle repr differs here, as it quotes its path by Python's own rules. The outer double quotes
// come from evaluate returning the repr of a string.
TEST(ClassProxy, TheNameGoesIntoTheReprVerbatim) {
  PyRef v = convert(point(0x10, 1, "it's"));
  ASSERT_TRUE(v) << take_error();
  EXPECT_EQ(evaluate(v.get(), "repr(v)"), "\"PlumoClassProxy(name='it's', attributes={'x': 1})\"");
}

// Month 13 is carried by the sandbox date and is refused only when the Python date is built. The
// error of that one attribute becomes the error of the conversion; no proxy with the attribute
// left out is returned.
TEST(ClassProxy, AFailingAttributeFailsTheWholeProxy) {
  std::vector<std::pair<PlumoObject, PlumoObject>> kv;
  kv.emplace_back(PlumoObject::str("when"), plumo::Date{2024, 13, 1});
  EXPECT_FALSE(convert(plumo::make_instance(class_named("P", 1), attrs(std::move(kv)), id_of(3))));
  EXPECT_EQ(take_error(), "ValueError: month must be in 1..12");
}

// The PlumoFileHandle class, reached as a converted value's type.
PyRef file_handle_class() { return PyRef::borrow(file_handle_type()); }

// A handle that comes from the sandbox does not pass through the constructor's mode check. Append
// with update in binary reads back as 'ab+', both readable and writable, although calling the
// class with a '+' mode raises ValueError.
TEST(FileHandle, ConvertedHandlesKeepTheirModeUnchecked) {
  plumo::FileHandle h{"/workspace/a.bin", {interp::FileModeKind::APlus, true}, 9};
  PyRef v = convert(h);
  ASSERT_TRUE(v) << take_error();
  EXPECT_EQ(evaluate(v.get(),
                     "(type(v).__module__, v.path, v.mode, v.position, v.binary, v.readable, "
                     "v.writable) == ('garnolet_plumo', '/workspace/a.bin', 'ab+', 9, True, "
                     "True, True)"),
            "True");
}

// The mode is stored in normal form: 't' is dropped and 'b' goes last, so 'rt' reads back as 'r'
// and 'br' as 'rb'. A position may be any integer that fits 64 unsigned bits, and True counts as
// 1. Handles compare by identity, so one built from the same arguments is unequal, yet a handle
// can be hashed.
TEST(FileHandle, Constructor) {
  PyRef cls = file_handle_class();
  ASSERT_TRUE(cls);
  EXPECT_EQ(execute(cls.get(),
                    "H = v\n"
                    "h = H('/workspace/a.txt', 'rb')\n"
                    "assert (h.mode, h.binary, h.readable, h.writable, h.position) == "
                    "('rb', True, True, False, 0)\n"
                    "assert repr(h) == \"PlumoFileHandle(path='/workspace/a.txt', mode='rb')\"\n"
                    "h = H(path='p', mode='w', position=5)\n"
                    "assert (h.position, h.writable, h.readable) == (5, True, False)\n"
                    "assert H('p', 'rt').mode == 'r' and H('p', 'br').mode == 'rb'\n"
                    "assert H('p', 'a').mode == 'a' and H('p', 'a').readable is False\n"
                    "assert H('p', 'w', position=True).position == 1\n"
                    "assert H('p', 'r', position=2**64 - 1).position == 2**64 - 1\n"
                    "assert repr(H(\"it's\", 'r')) == "
                    "'PlumoFileHandle(path=\"it\\'s\", mode=\\'r\\')'\n"
                    "assert repr(H('\\u0378\\n', 'r')) == "
                    "\"PlumoFileHandle(path='\\\\u0378\\\\n', mode='r')\"\n"
                    "assert H.__text_signature__ == '(path, mode, *, position=0)'\n"
                    "try: h.position = 3\n"
                    "except AttributeError: pass\n"
                    "else: raise AssertionError('settable')\n"
                    "assert h != H('p', 'w', position=5) and h == h\n"
                    "hash(h)\n"),
            "");
}

// The two arrays are paired by index and must keep the same length and order. Some modes break a
// rule in different ways: 'rw' has too many base letters and the empty mode has none, and each has
// its own message.
TEST(FileHandle, ModeErrorsInOrder) {
  PyRef cls = file_handle_class();
  ASSERT_TRUE(cls);
  const char* modes[] = {"r+", "x", "rw", "rbb", "rtb", "", "q"};
  const char* messages[] = {
      "ValueError: update modes ('+') are not yet supported",
      "ValueError: exclusive creation mode is not supported",
      "ValueError: must have exactly one of create/read/write/append mode",
      "ValueError: invalid mode: binary mode specified twice",
      "ValueError: can't have text and binary mode at once",
      "ValueError: Must have exactly one of create/read/write/append mode and at most one plus",
      "ValueError: invalid mode: 'q'",
  };
  for (std::size_t i = 0; i < std::size(modes); ++i) {
    EXPECT_EQ(execute(cls.get(), std::string("v('p', '") + modes[i] + "')"), messages[i])
        << modes[i];
  }
}

// `position` can be given only by keyword, so a third positional argument is an error of count,
// not of type. The two range cases lie just outside the limits, -1 and 2**64, and their messages
// end differently.
TEST(FileHandle, ArgumentErrors) {
  PyRef cls = file_handle_class();
  ASSERT_TRUE(cls);
  struct Case {
    const char* call;
    const char* error;
  } cases[] = {
      {"v('p')", "TypeError: PlumoFileHandle.__new__() missing required argument 'mode' (pos 2)"},
      {"v()", "TypeError: PlumoFileHandle.__new__() missing required argument 'path' (pos 1)"},
      {"v('p', 'r', 0)",
       "TypeError: PlumoFileHandle.__new__() takes exactly 2 positional arguments (3 given)"},
      {"v('p', 'r', pos=1)",
       "TypeError: 'pos' is an invalid keyword argument for PlumoFileHandle.__new__()"},
      {"v('p', 'r', path='q')",
       "TypeError: argument for PlumoFileHandle.__new__() given by name ('path') and position "
       "(1)"},
      {"v(1, 'r')", "TypeError: PlumoFileHandle.__new__() argument 'path' must be str, not int"},
      {"v('p', None)",
       "TypeError: PlumoFileHandle.__new__() argument 'mode' must be str, not None"},
      {"v('p', 'r', position=1.0)",
       "TypeError: PlumoFileHandle.__new__() argument 'position' must be int, not float"},
      {"v('p', 'r', position=-1)",
       "OverflowError: PlumoFileHandle.__new__() argument 'position' must be an int from 0 to "
       "18446744073709551615, not a negative int"},
      {"v('p', 'r', position=2**64)",
       "OverflowError: PlumoFileHandle.__new__() argument 'position' must be an int from 0 to "
       "18446744073709551615, not an int of 2**64 or more"},
  };
  // Each call is run as a statement with the class as `v`. A call that wrongly succeeded would
  // give an empty string and fail the comparison, and the call text is printed to tell the cases
  // apart.
  for (const Case& c : cases) EXPECT_EQ(execute(cls.get(), c.call), c.error) << c.call;
}

}  // namespace
}  // namespace qor::python::testing
