/*
 * Runs a script under the system Python with the input on standard input and returns its output
 * split into lines. Any failure to start, or a nonzero exit status, becomes an exception.
 */
#pragma once
// Runs CPython 3.11 (/usr/bin/python3) as an independent reference: a script reads `input` on
// standard input and its output lines are returned.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qor::interp::testing {

inline std::vector<std::string> python_lines(const std::string& script, const std::string& input,
                                             const std::string& env = "") {
  // mkstemp replaces the X's in place, so the templates must be writable arrays.
  char in_path[] = "/tmp/qor-oracle-in-XXXXXX";
  char py_path[] = "/tmp/qor-oracle-py-XXXXXX";
  int in_fd = ::mkstemp(in_path);
  int py_fd = ::mkstemp(py_path);
  if (in_fd < 0 || py_fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(in_fd);
  ::close(py_fd);
  // The temporary stream closes at the end of the statement, so the file is complete before Python
  // starts.
  std::ofstream(in_path, std::ios::binary) << input;
  std::ofstream(py_path, std::ios::binary) << script;
  std::string cmd = env + " /usr/bin/python3 " + py_path + " < " + in_path;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run python3");
  std::vector<std::string> lines;
  // Kept outside the read loop, because a line may span two chunks.
  std::string cur;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        lines.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += buf[i];
      }
    }
  }
  int rc = ::pclose(p);
  std::remove(in_path);
  std::remove(py_path);
  if (rc != 0) throw std::runtime_error("python3 failed");
  return lines;
}

}  // namespace qor::interp::testing
