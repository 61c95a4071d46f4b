// The display names of the module functions, checked against CPython 3.11: each one must be
// the name of a function of that module there, as its own __name__ reports it.

#include "qor/interpreter/core/module_names.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "python_oracle.hpp"

namespace qor::interp {
namespace {

TEST(ModuleNames, EveryNameIsTheFunctionsOwnNameInCPython) {
  std::string input;
  std::vector<std::string> asked;
  for (int m = 0; m < kBuiltinModuleCount; ++m) {
    auto module = static_cast<BuiltinModule>(m);
    std::set<std::string_view> seen;
    for (int f = 0; f < ModuleFunction::function_count(module); ++f) {
      ModuleFunction fn{module, static_cast<uint8_t>(f), {}};
      std::string_view name = module_function_display_name(fn);
      // The configured dataclass decorator shows as the plain one.
      bool configured = module == BuiltinModule::Dataclasses && f == 2;
      EXPECT_TRUE(seen.insert(name).second || configured) << "duplicate " << name;
      asked.push_back(module_function_qualified_name(fn));
      input += std::string(builtin_module_name(module)) + " " + std::string(name) + "\n";
    }
  }
  std::vector<std::string> answers = testing::python_lines(
      "import importlib, sys\n"
      "for line in sys.stdin:\n"
      "    mod, name = line.split()\n"
      "    f = getattr(importlib.import_module(mod), name, None)\n"
      "    print('missing' if f is None else 'ok' if f.__name__ == name else 'named ' + "
      "f.__name__)\n",
      input);
  ASSERT_EQ(answers.size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    // base64's Z85 functions arrived after CPython 3.11.
    bool newer = asked[i] == "base64.z85encode" || asked[i] == "base64.z85decode";
    EXPECT_EQ(answers[i], newer ? "missing" : "ok") << asked[i];
  }
}

TEST(ModuleNames, SpotChecks) {
  using B = BuiltinModule;
  EXPECT_EQ(module_function_display_name({B::Math, 50, {}}), "erfc");
  EXPECT_EQ(module_function_display_name({B::Math, 11, {}}), "log1p");
  EXPECT_EQ(module_function_display_name({B::Base64, 3, {}}), "standard_b64decode");
  EXPECT_EQ(module_function_display_name({B::Dataclasses, 2, {true, true}}), "dataclass");
  EXPECT_EQ(module_function_qualified_name({B::Asyncio, 1, {}}), "asyncio.run");
  EXPECT_EQ(ModuleFunction::function_count(B::Math), 51);
}

}  // namespace
}  // namespace qor::interp
