#pragma once
// Test helper: where the lab's hosts are and how to log in to them. The lab's start script
// (tests/lab/lab.sh) writes the env file "lab.env" into its state folder (VTK_LAB_DIR, default
// /run/vtk-lab); tests read it here and skip with a clear message when the lab cannot be used.
//
//   TEST(X, Y) {
//     VTK_LAB_OR_SKIP();
//     const auto& lab = vtk_lab::get();
//     client.connect(lab.host("pub1"), {.username = "ubuntu", .key_filename = lab.key_file()});
//   }
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vtk_lab {

class Lab {
 public:
  // Address of a host: its first interface, or its interface on network `net`.
  std::string host(const std::string& name, const std::string& net = "") const {
    return value(net.empty() ? "LAB_HOST_" + name : "LAB_HOST_" + name + "_" + net);
  }
  std::string role(const std::string& name) const { return value("LAB_ROLE_" + name); }
  // The private key that every host authorises for "ubuntu".
  std::string key_file() const { return value("LAB_KEY"); }
  // A valid key that no host authorises.
  std::string other_key_file() const { return value("LAB_OTHER_KEY"); }
  // The password of "ubuntu" on every host.
  std::string password() const {
    std::ifstream in(value("LAB_PASSWORD_FILE"));
    std::string pw;
    std::getline(in, pw);
    return pw;
  }
  // A lab address where no host answers.
  std::string absent_addr() const { return value("LAB_ABSENT_ADDR"); }
  std::string dir() const { return value("LAB_DIR"); }

  std::string value(const std::string& key) const {
    auto it = vars_.find(key);
    if (it == vars_.end()) throw std::out_of_range("lab setting missing: " + key);
    return it->second;
  }

  static std::string env_path() {
    const char* d = std::getenv("VTK_LAB_DIR");
    return std::string(d && *d ? d : "/run/vtk-lab") + "/lab.env";
  }

  // Empty when usable, else why not.
  std::string load() {
    if (::geteuid() != 0) {
      return "not running as root: the network-namespace lab needs root (CI runs these tests as root)";
    }
    std::ifstream in(env_path());
    if (!in) return "lab is not up (no " + env_path() + "); run tests through ctest, or tests/lab/lab.sh start";
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) vars_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return {};
  }

 private:
  std::map<std::string, std::string> vars_;
};

inline Lab& instance() {
  static Lab lab;
  return lab;
}

// Why the lab cannot be used, or empty.
inline const std::string& unavailable() {
  static const std::string why = instance().load();
  return why;
}

inline const Lab& get() { return instance(); }

}  // namespace vtk_lab

#define VTK_LAB_OR_SKIP()                                                            \
  do {                                                                               \
    if (!::vtk_lab::unavailable().empty()) GTEST_SKIP() << ::vtk_lab::unavailable(); \
  } while (0)
