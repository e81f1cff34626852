#pragma once
// Small helpers that many tests share: a file's whole content, a shell-quoted word, the standard
// output of a shell command, the status of the exit request that a call makes, and a wait for
// something another process does.
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/util/exit.hpp"

namespace vtk_test {

// The file's bytes; "" when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One word for /bin/sh, whatever it holds.
inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// What a shell command prints on standard output.
inline std::string command_output(const std::string& cmd) {
  std::unique_ptr<FILE, decltype(&pclose)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 256> buf{};
  while (p && fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  return out;
}

// The status of the platform::ExitRequest that `f` throws, or -1 when it returns.
template <typename F>
int exit_status(F&& f) {
  try {
    f();
  } catch (const platform::ExitRequest& e) {
    return e.status;
  }
  return -1;
}

// Polls `done` every 10 ms until it holds, `limit` at most; false when it never did.
inline bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vtk_test
