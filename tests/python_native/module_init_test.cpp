// The module's initialisation step run by hand on module objects that the import system would
// never hand it, and the containment of internal failures at the module boundary.

#include <gtest/gtest.h>

#include "embedded_python.hpp"

namespace qor::python::testing {
namespace {

namespace plumo = interp::plumo;

// Runs the initialisation step on a new module object after `prepare` has run on it; the
// step's error, or "" with the names it added.
std::string exec_on_fresh_module(const char* prepare, std::string* all = nullptr) {
  PyRef module = PyRef::steal(PyModule_New("probe"));
  if (!module) return take_error();
  std::string setup = execute(module.get(), prepare);
  if (!setup.empty()) return "setup: " + setup;
  if (PyModule_ExecDef(module.get(), native_module_definition()) < 0) return take_error();
  if (all != nullptr) *all = evaluate(module.get(), "' '.join(v.__all__)");
  return "";
}

TEST(ModuleInit, AnAllThatIsNotAListFailsTheStep) {
  EXPECT_EQ(exec_on_fresh_module("v.__all__ = ('x',)"),
            "TypeError: probe.__all__ must be a list, not tuple");
}

TEST(ModuleInit, AnExistingAllListIsExtended) {
  std::string all;
  ASSERT_EQ(exec_on_fresh_module("v.__all__ = ['before']", &all), "");
  EXPECT_EQ(all.substr(0, 36), "'before __version__ QorRuntimeError ");
}

TEST(ModuleInit, ClassesAreSharedByEveryModuleObject) {
  PyRef a = PyRef::steal(PyModule_New("a"));
  PyRef b = PyRef::steal(PyModule_New("b"));
  ASSERT_EQ(PyModule_ExecDef(a.get(), native_module_definition()), 0) << take_error();
  ASSERT_EQ(PyModule_ExecDef(b.get(), native_module_definition()), 0) << take_error();
  PyRef pair = PyRef::steal(PyTuple_Pack(2, a.get(), b.get()));
  EXPECT_EQ(evaluate(pair.get(),
                     "(lambda a, b: all(getattr(a, n) is getattr(b, n) for n in a.__all__ "
                     "if n[0].isupper()) and a.version is not b.version)(*v)"),
            "True");
}

TEST(Containment, AnInvariantFailureBecomesQorInternalError) {
  PyRef v = convert(plumo::List{[] {
    std::vector<interp::PlumoObject> items;
    items.push_back(interp::PlumoObject::integer(1));
    items.push_back(plumo::Builtin{static_cast<interp::BuiltinFunction>(200)});
    return items;
  }()});
  EXPECT_FALSE(v);
  EXPECT_EQ(take_error(), std::string("QorInternalError: ") + kContainedFailure);
}

}  // namespace
}  // namespace qor::python::testing
