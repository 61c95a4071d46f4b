// Every OS-call producer, through the embedding runner: the 18 file-system methods of Path and
// the five other producers (open(), os.getenv, os.environ, date.today(), datetime.now()) each
// stop the run with one typed request whose kind, name and fields are exactly the call's.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter/interpreter.hpp"

namespace qor::interp {
namespace {

// The request's fields in order, as text.
std::vector<std::string> fields(const OsCallRequest& r) {
  // The return type is spelled out because a braced list gives a lambda nothing to deduce its type
  // from. if constexpr drops the branches that do not fit, so a.path is compiled just for the
  // types that have it. An argument type without a branch of its own ends in the last one and
  // yields an empty list.
  return std::visit(
      [](const auto& a) -> std::vector<std::string> {
        using T = std::decay_t<decltype(a)>;
        // T has lost the const and the reference of the parameter. Without that step none of these
        // comparisons would match.
        if constexpr (std::is_same_v<T, os_args::PathOnly>) {
          return {a.path};
        } else if constexpr (std::is_same_v<T, os_args::PathText>) {
          return {a.path, a.data};
        } else if constexpr (std::is_same_v<T, os_args::PathBytes>) {
          // Building the string from iterators keeps zero bytes. The row for b'\x00b' therefore
          // expects a string made with an explicit length of 2.
          return {a.path, std::string(a.data.begin(), a.data.end())};
        } else if constexpr (std::is_same_v<T, os_args::Open>) {
          return {a.path, std::string(file_mode_text(a.mode))};
        } else if constexpr (std::is_same_v<T, os_args::Mkdir>) {
          // A flag that is off still gives "-", so the list has three entries for each mkdir and a
          // swapped pair of flags is noticed.
          return {a.path, a.parents ? "parents" : "-", a.exist_ok ? "exist_ok" : "-"};
        } else if constexpr (std::is_same_v<T, os_args::Rename>) {
          return {a.src, a.dst};
        } else if constexpr (std::is_same_v<T, os_args::Getenv>) {
          return {a.key, a.fallback.debug_text()};
        } else if constexpr (std::is_same_v<T, os_args::DateTimeNow>) {
          // No zone gives one entry, a zone gives two: its offset in seconds and its name, or "-"
          // when it has none. timezone(timedelta(hours=2), 'X') becomes "7200" and "X".
          if (!a.tz) return {"no zone"};
          return {std::to_string(a.tz->offset_seconds), a.tz->name.value_or("-")};
        } else {
          return {};
        }
      },
      r.args());
}

// The expected list must follow the order in which the function fields() emits the values, since
// the vectors are compared entry by entry and by length.
struct Row {
  const char* program;
  OsFunction function;
  const char* name;
  std::vector<std::string> fields;
};

// os.getenv has no row here, because its default value needs the closer look it gets in
// GetenvCarriesItsDefaultToTheHost.
TEST(OsRequests, EachProducerBuildsItsTypedRequest) {
  // The doubled slash is deliberate input: the rows expect "d/a.txt", which shows that the request
  // carries the normalised path and not the text given to Path.
  const std::string prelude =
      "from pathlib import Path\nimport os\nfrom datetime import date, datetime, timezone, "
      "timedelta\np = Path('d//a.txt')\n";
  // Paths given as plain strings stay as written, so 'b/../c' and 'q/../r' arrive unchanged, while
  // Path('x//y') arrives as x/y. For mkdir the first positional argument is the mode, which is not
  // among the compared fields, and the second is parents. Its flags go by truth value: [1] turns
  // exist_ok on and 0 leaves parents off.
  const std::vector<Row> rows = {
      {"p.exists()", OsFunction::Exists, "Path.exists", {"d/a.txt"}},
      {"p.is_file()", OsFunction::IsFile, "Path.is_file", {"d/a.txt"}},
      {"p.is_dir()", OsFunction::IsDir, "Path.is_dir", {"d/a.txt"}},
      {"p.is_symlink()", OsFunction::IsSymlink, "Path.is_symlink", {"d/a.txt"}},
      {"p.read_text()", OsFunction::ReadText, "Path.read_text", {"d/a.txt"}},
      {"p.read_bytes()", OsFunction::ReadBytes, "Path.read_bytes", {"d/a.txt"}},
      {"p.stat()", OsFunction::Stat, "Path.stat", {"d/a.txt"}},
      {"p.iterdir()", OsFunction::Iterdir, "Path.iterdir", {"d/a.txt"}},
      {"p.resolve()", OsFunction::Resolve, "Path.resolve", {"d/a.txt"}},
      {"p.absolute()", OsFunction::Absolute, "Path.absolute", {"d/a.txt"}},
      {"p.write_text('h\\u00e9')",
       OsFunction::WriteText,
       "Path.write_text",
       {"d/a.txt", "h\xc3\xa9"}},
      {"p.append_text('x')", OsFunction::AppendText, "Path.append_text", {"d/a.txt", "x"}},
      {"p.write_bytes(b'\\x00b')",
       OsFunction::WriteBytes,
       "Path.write_bytes",
       {"d/a.txt", std::string("\0b", 2)}},
      {"p.append_bytes(b'y')", OsFunction::AppendBytes, "Path.append_bytes", {"d/a.txt", "y"}},
      {"p.open('a')", OsFunction::Open, "open", {"d/a.txt", "a"}},
      {"p.open(mode='rb')", OsFunction::Open, "open", {"d/a.txt", "rb"}},
      {"p.mkdir()", OsFunction::Mkdir, "Path.mkdir", {"d/a.txt", "-", "-"}},
      {"p.mkdir(parents=True)", OsFunction::Mkdir, "Path.mkdir", {"d/a.txt", "parents", "-"}},
      {"p.mkdir(0o700, True)", OsFunction::Mkdir, "Path.mkdir", {"d/a.txt", "parents", "-"}},
      {"p.mkdir(exist_ok=[1], parents=0)",
       OsFunction::Mkdir,
       "Path.mkdir",
       {"d/a.txt", "-", "exist_ok"}},
      {"p.unlink()", OsFunction::Unlink, "Path.unlink", {"d/a.txt"}},
      {"p.rmdir()", OsFunction::Rmdir, "Path.rmdir", {"d/a.txt"}},
      {"p.rename('b/../c')", OsFunction::Rename, "Path.rename", {"d/a.txt", "b/../c"}},
      {"p.rename(Path('x//y'))", OsFunction::Rename, "Path.rename", {"d/a.txt", "x/y"}},
      {"open('q/../r', 'w')", OsFunction::Open, "open", {"q/../r", "w"}},
      {"os.environ", OsFunction::GetEnviron, "os.environ", {}},
      {"date.today()", OsFunction::DateToday, "date.today", {}},
      {"datetime.now()", OsFunction::DateTimeNow, "datetime.now", {"no zone"}},
      {"datetime.now(tz=timezone(timedelta(hours=2), 'X'))",
       OsFunction::DateTimeNow,
       "datetime.now",
       {"7200", "X"}},
  };
  for (const Row& row : rows) {
    std::string program = prelude + "r = " + row.program + "\n";
    PrintWriter print = PrintWriter::collect_text();
    auto prepared = prepare_program(program, "job.py", {});
    ASSERT_TRUE(prepared.has_value()) << row.program << ": " << prepared.error().summary();
    ProgressEvent ev = start_run(std::move(*prepared), {}, ResourceLimits{}, print);
    // This has to stop the test on failure, because the next line reads the event as an OsCall.
    ASSERT_TRUE(ev.is<event::OsCall>()) << row.program;
    // The request belongs to the event, so the checks on r come before ev is moved into the resume
    // call.
    const OsCallRequest& r = ev.as<event::OsCall>().request;
    EXPECT_EQ(r.function(), row.function) << row.program;
    EXPECT_EQ(r.name(), row.name) << row.program;
    EXPECT_EQ(fields(r), row.fields) << row.program;
    // The answer becomes the call's value.
    ev = resume_with_result(std::move(ev), answer::Return{PlumoObject::integer(7)}, print);
    // The integer 7 suits few of these calls, but the program does nothing except assign it to r,
    // so the run has to complete.
    EXPECT_TRUE(ev.is<event::Complete>()) << row.program;
  }
}

// The position in the table is the numeric value of the kind: 0 is Path.exists, 14 is open and 22
// is datetime.now. A kind inserted in the middle would shift the later numbers and fail here.
TEST(OsRequests, KindNumbersAndNamesAreFixed) {
  const char* names[] = {"Path.exists",      "Path.is_file",      "Path.is_dir",
                         "Path.is_symlink",  "Path.read_text",    "Path.read_bytes",
                         "Path.stat",        "Path.iterdir",      "Path.resolve",
                         "Path.absolute",    "Path.write_text",   "Path.append_text",
                         "Path.write_bytes", "Path.append_bytes", "open",
                         "Path.mkdir",       "Path.unlink",       "Path.rmdir",
                         "Path.rename",      "os.getenv",         "os.environ",
                         "date.today",       "datetime.now"};
  // The loop runs to kOsFunctionCount and indexes names with it, so the sizes must agree before it
  // starts.
  ASSERT_EQ(std::size(names), kOsFunctionCount);
  for (std::size_t i = 0; i < kOsFunctionCount; ++i) {
    EXPECT_EQ(os_function_name(static_cast<OsFunction>(i)), names[i]);
  }
}

// Each program must still prepare without error. The refusal comes when the call runs, and it must
// end the run with an error before a request reaches the host. Which exception is raised is not
// compared.
TEST(OsRequests, RefusedArgumentsMakeNoOsCall) {
  const char* programs[] = {
      "datetime.now(5)",        "Path('a').read_text(encoding='utf-8')",
      "Path('a').write_text()", "Path('a').write_bytes('x')",
      "Path('a').rename(3)",    "Path('d').mkdir(mode='x')",
      "date.today(1)",          "Path('a').open('rw')",
  };
  for (const char* p : programs) {
    std::string program =
        "from pathlib import Path\nfrom datetime import date, datetime\nr = " + std::string(p) +
        "\n";
    PrintWriter print = PrintWriter::collect_text();
    auto prepared = prepare_program(program, "job.py", {});
    ASSERT_TRUE(prepared.has_value()) << p;
    ProgressEvent ev = start_run(std::move(*prepared), {}, ResourceLimits{}, print);
    EXPECT_TRUE(ev.is<event::Error>()) << p;
  }
}

// The event must already be known to hold an Error. An exception without a message gives its kind
// followed by ": " and nothing more.
std::string event_error_text(ProgressEvent& ev) {
  const RaisedException& e = ev.as<event::Error>().exception;
  return std::string(exception_kind_name(e.exc_type)) + ": " + e.arg.value_or("");
}

// A text shorter than head gives a shorter piece and so compares unequal. Being a plain function,
// it can serve as the predicate of EXPECT_PRED2, which prints both arguments when it fails.
bool starts_with(std::string_view text, std::string_view head) {
  return text.substr(0, head.size()) == head;
}

// os.getenv's default travels with the request as the host object the host answers for an unset
// variable: each kind of value converts as the host sees it, a program's object as an instance
// of its class. The host's answer with that default is the call's value; a program object the
// run no longer holds once it is suspended cannot come back.
TEST(OsRequests, GetenvCarriesItsDefaultToTheHost) {
  struct Case {
    const char* call;
    const char* fallback;  // the default as the host sees it (its start, for a program object)
    const char* outcome;   // what the program prints with that answer, or the run's error
  };
  // The Shown row gives just the beginnings of its texts, and its error breaks off right before
  // the id. The row that passes key shows that the request holds the evaluated name, since the
  // check below expects QOR_X for it as well.
  const Case cases[] = {
      {"os.getenv('QOR_X')", "None", "None\n"},
      {"os.getenv('QOR_X', None)", "None", "None\n"},
      {"os.getenv('QOR_X', 'd')", "Str('d')", "'d'\n"},
      {"os.getenv(key, 3.5)", "Float(3.5)", "3.5\n"},
      {"os.getenv('QOR_X', [1, 'a', None, (2,)])", "List[Int(1), Str('a'), None, Tuple[Int(2)]]",
       "[1, 'a', None, (2,)]\n"},
      {"os.getenv('QOR_X', {'k': b'v'})", "Dict{Str('k'): Bytes(b'v')}", "{'k': b'v'}\n"},
      {"os.getenv('QOR_X', Path('a//b'))", "Path('a/b')", "PosixPath('a/b')\n"},
      {"os.getenv('QOR_X', Shown())", "ClassInstance(Class('Shown', ",
       "RuntimeError: invalid return type: sandbox instance of 'Shown' (id "},
  };
  const std::string prelude =
      "from pathlib import Path\nimport os\nclass Shown:\n  def __repr__(self):\n"
      "    return '<shown>'\nkey = 'QOR_' + 'X'\n";
  for (const Case& c : cases) {
    // Printing the repr keeps types apart: the string d prints with its quotes, and None prints
    // without.
    std::string program = prelude + "r = " + c.call + "\nprint(repr(r))\n";
    PrintWriter print = PrintWriter::collect_text();
    auto prepared = prepare_program(program, "job.py", {});
    ASSERT_TRUE(prepared.has_value()) << c.call << ": " << prepared.error().summary();
    ProgressEvent ev = start_run(std::move(*prepared), {}, ResourceLimits{}, print);
    ASSERT_TRUE(ev.is<event::OsCall>()) << c.call;
    const OsCallRequest& r = ev.as<event::OsCall>().request;
    EXPECT_EQ(r.function(), OsFunction::Getenv) << c.call;
    std::vector<std::string> f = fields(r);
    // Both entries are read below, so a wrong count has to stop the test first.
    ASSERT_EQ(f.size(), 2u) << c.call;
    EXPECT_EQ(f[0], "QOR_X") << c.call;
    EXPECT_PRED2(starts_with, f[1], c.fallback) << c.call;
    // r is const and its event is about to be moved, so the answer takes a clone of the default
    // made beforehand.
    PlumoObject back = r.as<os_args::Getenv>().fallback.clone();
    ev = resume_with_result(std::move(ev), answer::Return{std::move(back)}, print);
    // Either branch compares with the same outcome text, so a row that ends the wrong way fails
    // too: an error text does not begin with "'d'", and printed output does not equal the start of
    // an error.
    if (ev.is<event::Error>()) {
      EXPECT_PRED2(starts_with, event_error_text(ev), c.outcome) << c.call;
    } else {
      ASSERT_TRUE(ev.is<event::Complete>()) << c.call;
      EXPECT_EQ(print.take_collected_text(), c.outcome) << c.call;
    }
  }
}

}  // namespace
}  // namespace qor::interp
