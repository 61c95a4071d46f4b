#pragma once
// Runs the system's b3sum on a byte string and returns its 64-digit hex digest: an independent
// reference for every digest the project computes.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace qor::testing {

inline std::string b3sum_hex(const std::string& bytes) {
  char path[] = "/tmp/qor-b3sum-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string cmd = std::string("b3sum --no-names ") + path;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run b3sum");
  char buf[128] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  int rc = ::pclose(pipe);
  std::filesystem::remove(path);
  if (rc != 0) throw std::runtime_error("b3sum failed");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace qor::testing
