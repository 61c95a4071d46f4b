// Open files and os.listdir against a host that answers each OS call by hand: one fetch per file,
// and every way an answer to a suspended read, write or listing can go (the right value, the
// wrong kind of value, a negative count, an exception, a value that cannot be converted, a
// pending future). Each row also checks that the file and its buffer are released: the number of
// live heap objects at an os.getenv() mark after the file's function returned equals the number
// at a mark before it was called.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qor/interpreter/interpreter.hpp"

namespace qor::interp {
namespace {

// The files the host knows: path -> content (text or raw bytes alike).
using Files = std::map<std::string, std::string>;

// The answer to one request; an empty optional leaves it to the default answer.
using Override = std::function<std::optional<ExternalResult>(const OsCallRequest&)>;

// The answers of an ordinary host: handles at position 0, contents from `files`, the number of
// characters or bytes for a write, names for a listing, None for the rest.
ExternalResult default_answer(const OsCallRequest& r, const Files& files) {
  auto content = [&]() -> std::optional<std::string> {
    auto it = files.find(*r.path());
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  auto missing = [&] {
    return answer::Error{ExcType::FileNotFoundError,
                         "[Errno 2] No such file or directory: '" + *r.path() + "'", std::nullopt};
  };
  switch (r.function()) {
    case OsFunction::Open: {
      const auto& open = r.as<os_args::Open>();
      return answer::Return{plumo::FileHandle{open.path, open.mode, 0}};
    }
    case OsFunction::ReadText:
      if (auto c = content()) return answer::Return{PlumoObject::str(*c)};
      return missing();
    case OsFunction::ReadBytes:
      if (auto c = content()) return answer::Return{plumo::Bytes{{c->begin(), c->end()}}};
      return missing();
    case OsFunction::WriteText:
    case OsFunction::AppendText: {
      const std::string& data = r.as<os_args::PathText>().data;
      int64_t n = 0;
      for (char c : data) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      return answer::Return{PlumoObject::integer(n)};
    }
    case OsFunction::WriteBytes:
    case OsFunction::AppendBytes:
      return answer::Return{
          PlumoObject::integer(static_cast<int64_t>(r.as<os_args::PathBytes>().data.size()))};
    case OsFunction::Iterdir:
      return answer::Return{plumo::List{}};
    default:
      return answer::Return{plumo::None{}};
  }
}

struct Ran {
  std::string output;
  std::string ending;  // "" for a completed run, else the Error event's "Kind: message"
  std::vector<OsFunction> calls;
  std::vector<std::size_t> marks;  // live heap objects at each os.getenv()
};

// Runs `program` to its end, answering each OS call with `override` or the default answer and
// each future resolution with `futures`.
Ran run(const std::string& program, const Files& files, const Override& override = nullptr,
        const std::function<std::vector<FutureResult>(const std::vector<uint32_t>&)>& futures =
            nullptr) {
  Ran out;
  PrintWriter print = PrintWriter::collect_text();
  auto prepared = prepare_program("import os\n" + program, "job.py", {});
  if (!prepared) {
    out.ending = "prepare: " + prepared.error().summary();
    return out;
  }
  ProgressEvent ev = start_run(std::move(*prepared), {}, ResourceLimits{}, print);
  while (!ev.is_final()) {
    if (ev.is<event::ResolveFutures>()) {
      if (!futures) {
        out.ending = "unexpected future resolution";
        return out;
      }
      ev = resume_with_futures(std::move(ev),
                               futures(ev.as<event::ResolveFutures>().pending_call_ids), print);
      continue;
    }
    if (!ev.is<event::OsCall>()) {
      out.ending = "unexpected event";
      return out;
    }
    const OsCallRequest& r = ev.as<event::OsCall>().request;
    out.calls.push_back(r.function());
    if (r.function() == OsFunction::Getenv)
      out.marks.push_back(suspended_run_info(ev).live_objects);
    std::optional<ExternalResult> answer;
    if (override) answer = override(r);
    if (!answer) answer = default_answer(r, files);
    ev = resume_with_result(std::move(ev), std::move(*answer), print);
  }
  out.output = *print.collected_text();
  if (ev.is<event::Error>()) out.ending = ev.as<event::Error>().exception.summary();
  return out;
}

std::size_t count(const std::vector<OsFunction>& calls, OsFunction f) {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), f));
}

// The marks around a use of a file, for rows that check the release of the file and its buffer.
std::string around(const std::string& body) {
  return "def use():\n" + body + "os.getenv('before')\nuse()\nos.getenv('after')\n";
}

void expect_released(const Ran& r) {
  ASSERT_EQ(r.marks.size(), 2u) << r.ending;
  EXPECT_EQ(r.marks[0], r.marks[1]) << "live objects before and after the file's use";
}

TEST(OpenFileFetch, ReadsLineReadsAndSeeksShareOneFetch) {
  const Files files = {{"a.txt", std::string(1000, 'x') + "\nline two\nend"}};
  Ran r = run(around("    f = open('a.txt')\n"
                     "    got = [f.read(1) for _ in range(1000)]\n"
                     "    print(len(got), got[0], f.tell(), repr(f.readline()))\n"
                     "    print(f.seek(0), repr(f.read(3)), f.seek(-3, 2), f.readlines())\n"
                     "    print(f.seek(1001), repr(f.readline()), f.readlines())\n"),
              files);
  EXPECT_EQ(r.ending, "");
  EXPECT_EQ(r.output,
            "1000 x 1000 '\\n'\n"
            "0 'xxx' 1010 ['end']\n"
            "1001 'line two\\n' ['end']\n");
  EXPECT_EQ(count(r.calls, OsFunction::ReadText), 1u);
  expect_released(r);
}

TEST(OpenFileFetch, ReadZeroFetchesNothingAndAFailedFetchIsAskedAgain) {
  const Files files = {{"a.txt", "content"}, {"b.bin", "\x01\x02"}};
  Ran zero = run(around("    f = open('a.txt')\n"
                        "    g = open('b.bin', 'rb')\n"
                        "    print(repr(f.read(0)), repr(g.read(0)), f.tell())\n"),
                 files);
  EXPECT_EQ(zero.ending, "");
  EXPECT_EQ(zero.output, "'' b'' 0\n");
  EXPECT_EQ(count(zero.calls, OsFunction::ReadText) + count(zero.calls, OsFunction::ReadBytes), 0u);
  expect_released(zero);

  // The first fetch fails; the file stays without content and the next read asks again.
  int reads = 0;
  Ran again = run(around("    f = open('a.txt')\n"
                         "    try:\n"
                         "        f.read(2)\n"
                         "    except OSError as e:\n"
                         "        print('failed', e, f.tell())\n"
                         "    print(repr(f.read(2)), f.tell())\n"),
                  files, [&](const OsCallRequest& r) -> std::optional<ExternalResult> {
                    if (r.function() != OsFunction::ReadText || reads++ > 0) return std::nullopt;
                    return answer::Error{ExcType::PermissionError,
                                         "[Errno 13] Permission denied: 'a.txt'", std::nullopt};
                  });
  EXPECT_EQ(again.ending, "");
  EXPECT_EQ(again.output, "failed [Errno 13] Permission denied: 'a.txt' 0\n'co' 2\n");
  EXPECT_EQ(count(again.calls, OsFunction::ReadText), 2u);
  expect_released(again);
}

// One row of the answer table: a program (the body of use(), run between the two marks), the
// answer given to the first request of `kind`, and what the run prints and how it ends.
struct AnswerRow {
  const char* name;
  const char* body;
  OsFunction kind;
  std::function<ExternalResult()> answer;
  std::string output;
  const char* ending;
};

ExternalResult value(PlumoObject v) { return answer::Return{std::move(v)}; }
ExternalResult error(ExcType kind, const char* message) {
  return answer::Error{kind, std::string(message), std::nullopt};
}

TEST(OsCallAnswers, EachAnswerIsAppliedOrRefusedAsTheCallRequires) {
  const Files files = {{"a.txt", "hello"}, {"b.bin", "hi"}};
  constexpr const char* kInternal = "RuntimeError: Internal error in plumo: ";
  const std::string listdir_refused =
      "RuntimeError invalid return type: os.listdir requires the host to return a list of paths, "
      "got ";
  const std::vector<AnswerRow> rows = {
      {"listdir names", "    print(os.listdir('d'))\n", OsFunction::Iterdir,
       [] {
         std::vector<PlumoObject> items;
         items.push_back(PlumoObject::str("/workspace/a/b.txt"));
         items.push_back(plumo::Path{"/workspace/a/sub/"});
         items.push_back(PlumoObject::str("plain"));
         return value(plumo::List{std::move(items)});
       },
       "['b.txt', '', 'plain']\n", ""},
      {"listdir empty", "    print(os.listdir())\n", OsFunction::Iterdir,
       [] { return value(plumo::List{}); }, "[]\n", ""},
      {"listdir answered None",
       "    try:\n        os.listdir('d')\n    except RuntimeError as e:\n"
       "        print('RuntimeError', e)\n",
       OsFunction::Iterdir, [] { return value(plumo::None{}); }, listdir_refused + "NoneType\n",
       ""},
      {"listdir holding an int",
       "    try:\n        os.listdir('d')\n    except RuntimeError as e:\n"
       "        print('RuntimeError', e)\n",
       OsFunction::Iterdir,
       [] {
         std::vector<PlumoObject> items;
         items.push_back(PlumoObject::str("a"));
         items.push_back(PlumoObject::integer(3));
         return value(plumo::List{std::move(items)});
       },
       listdir_refused + "int\n", ""},
      {"text read answered with a one-character str",
       "    f = open('a.txt')\n    print(repr(f.read()), repr(f.read()), f.tell())\n",
       OsFunction::ReadText, [] { return value(PlumoObject::str("h")); }, "'h' '' 1\n", ""},
      {"text read answered with bytes", "    f = open('a.txt')\n    f.read()\n",
       OsFunction::ReadText, [] { return value(plumo::Bytes{{'h'}}); }, "",
       "populate_buffer_meta: buffer type does not match file mode"},
      {"binary read answered with a str", "    f = open('b.bin', 'rb')\n    f.readline()\n",
       OsFunction::ReadBytes, [] { return value(PlumoObject::str("hi")); }, "",
       "populate_buffer_meta: buffer type does not match file mode"},
      {"read answered with an int", "    f = open('a.txt')\n    f.read(1)\n", OsFunction::ReadText,
       [] { return value(PlumoObject::integer(5)); }, "",
       "apply_buffer_store: OS result must be a string or bytes value"},
      {"seek(-5) parked on a fresh file",
       "    f = open('a.txt')\n    try:\n        f.seek(-5)\n    except OSError as e:\n"
       "        print(e)\n    print(repr(f.read()))\n",
       OsFunction::ReadText, [] { return value(PlumoObject::str("hello")); },
       "[Errno 22] Invalid argument\n'hello'\n", ""},
      {"write answered 3",
       "    f = open('n', 'w')\n    print(f.write('abc'), f.tell(), f.seek(0, 2))\n",
       OsFunction::AppendText, [] { return value(PlumoObject::integer(3)); }, "3 3 3\n", ""},
      {"write answered True",
       "    f = open('n', 'w')\n    print(f.write('abc'), f.tell(), f.seek(0, 2))\n",
       OsFunction::AppendText, [] { return value(plumo::Bool{true}); }, "True 1 1\n", ""},
      {"write answered -1", "    f = open('n', 'w')\n    f.write('abc')\n", OsFunction::AppendText,
       [] { return value(PlumoObject::integer(-1)); }, "",
       "apply_write_position: write count cannot be negative"},
      {"write answered a str",
       "    f = open('n', 'w')\n    try:\n        f.write('abc')\n    except TypeError as e:\n"
       "        print(e, f.tell())\n",
       OsFunction::AppendText, [] { return value(PlumoObject::str("3")); },
       "'str' object cannot be interpreted as an integer 0\n", ""},
      {"write answered with an exception",
       "    f = open('n', 'wb')\n    f.seek(5)\n    try:\n        f.write(b'cd')\n"
       "    except OSError as e:\n        print(e, f.tell(), f.seek(0, 2))\n"
       "    print(f.write(b'cd'), f.tell())\n",
       OsFunction::AppendBytes,
       [] { return error(ExcType::OSError, "[Errno 28] No space left on device: 'n'"); },
       "[Errno 28] No space left on device: 'n' 5 0\n2 2\n", ""},
      {"read answered with a Repr", "    f = open('a.txt')\n    f.read()\n", OsFunction::ReadText,
       [] { return value(PlumoObject::repr("<object>")); }, "",
       "RuntimeError: invalid return type: 'Repr' is not a valid input value"},
      {"write answered with a Repr", "    f = open('n', 'w')\n    f.write('x')\n",
       OsFunction::AppendText, [] { return value(PlumoObject::repr("<object>")); }, "",
       "RuntimeError: invalid return type: 'Repr' is not a valid input value"},
      {"read answered with an undefined name",
       "    f = open('a.txt')\n    try:\n        f.read()\n    except NameError as e:\n"
       "        print(e)\n    print(repr(f.read(2)))\n",
       OsFunction::ReadText, [] { return ExternalResult(answer::UndefinedName{"q"}); },
       "name 'q' is not defined\n'he'\n", ""},
      {"plain call answered unchanged", "    print(os.mkdir('d'), os.rmdir('e'))\n",
       OsFunction::Mkdir, [] { return value(PlumoObject::integer(7)); }, "7 None\n", ""},
  };
  for (const AnswerRow& row : rows) {
    SCOPED_TRACE(row.name);
    bool answered = false;
    Ran r = run(around(row.body), files, [&](const OsCallRequest& req) {
      std::optional<ExternalResult> a;
      if (!answered && req.function() == row.kind) {
        answered = true;
        a = row.answer();
      }
      return a;
    });
    EXPECT_TRUE(answered);
    EXPECT_EQ(r.output, row.output);
    std::string ending = row.ending;
    if (!ending.empty() && ending.find("Error: ") == std::string::npos) ending = kInternal + ending;
    EXPECT_EQ(r.ending, ending);
    if (ending.empty()) expect_released(r);
  }
}

TEST(OsCallAnswers, AWritePastTheLargestPositionIsRefusedAtTheCall) {
  Ran r =
      run("f = open('n', 'w')\n"
          "try:\n    f.write('x')\nexcept OverflowError as e:\n    print(e)\n"
          "try:\n    f.tell()\nexcept OverflowError as e:\n    print('tell', e)\n",
          {}, [](const OsCallRequest& req) -> std::optional<ExternalResult> {
            if (req.function() != OsFunction::Open) return std::nullopt;
            const auto& open = req.as<os_args::Open>();
            return answer::Return{plumo::FileHandle{open.path, open.mode, UINT64_MAX}};
          });
  EXPECT_EQ(r.ending, "");
  EXPECT_EQ(r.output,
            "Python int too large to convert to C ssize_t\n"
            "tell Python int too large to convert to C ssize_t\n");
}

TEST(OsCallAnswers, APendingFutureIsNotAppliedToTheFile) {
  // The read's value is the external future; its result is the host's answer unchanged, and the
  // file still has no content, so the next read asks again. A write's future leaves the
  // position where it was.
  const Files files = {{"a.txt", "hello"}};
  std::vector<uint32_t> future_ids;
  Ran r = run(
      "import asyncio\n" + around("    f = open('a.txt')\n"
                                  "    w = open('n', 'w')\n"
                                  "    async def main():\n"
                                  "        x = f.read()\n"
                                  "        y = w.write('abc')\n"
                                  "        print(repr(await x), f.tell(), await y, w.tell())\n"
                                  "    asyncio.run(main())\n"
                                  "    print(repr(f.read(2)), f.tell())\n"),
      files,
      [&](const OsCallRequest& req) -> std::optional<ExternalResult> {
        if (future_ids.size() == 2) return std::nullopt;
        if (req.function() != OsFunction::ReadText && req.function() != OsFunction::AppendText) {
          return std::nullopt;
        }
        future_ids.push_back(static_cast<uint32_t>(100 + future_ids.size()));
        return answer::Future{future_ids.back()};
      },
      [&](const std::vector<uint32_t>& pending) {
        std::vector<FutureResult> out;
        for (uint32_t id : pending) {
          FutureResult result;
          result.call_id = id;
          result.result =
              answer::Return{id == 100 ? PlumoObject::str("later") : PlumoObject::integer(9)};
          out.push_back(std::move(result));
        }
        return out;
      });
  EXPECT_EQ(r.ending, "");
  EXPECT_EQ(r.output, "'later' 0 9 0\n'he' 2\n");
  EXPECT_EQ(count(r.calls, OsFunction::ReadText), 2u);
  expect_released(r);
}

TEST(OsCallAnswers, ARunDroppedWhileSuspendedReleasesTheFile) {
  // Under the address sanitizer a run dropped at a read or a write leaks nothing: the pending
  // result's reference and the parked read go with the heap.
  const Files files = {{"a.txt", "hello"}};
  for (const char* program :
       {"f = open('a.txt')\nf.read()\n", "f = open('n', 'w')\nf.write('x')\n",
        "f = open('a.txt')\nf.seek(2)\n", "def g():\n    open('n', 'wb').write(b'x')\ng()\n"}) {
    SCOPED_TRACE(program);
    PrintWriter print = PrintWriter::collect_text();
    ProgressEvent ev =
        start_run(prepare_program(program, "job.py", {}).value(), {}, ResourceLimits{}, print);
    ASSERT_TRUE(ev.is<event::OsCall>());
    ev = resume_with_result(std::move(ev), default_answer(ev.as<event::OsCall>().request, files),
                            print);
    ASSERT_TRUE(ev.is<event::OsCall>());
    OsFunction f = ev.as<event::OsCall>().request.function();
    EXPECT_TRUE(f == OsFunction::ReadText || f == OsFunction::AppendText ||
                f == OsFunction::AppendBytes);
  }
}

}  // namespace
}  // namespace qor::interp
