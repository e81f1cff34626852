// The probe library's main job on the local lab, as a test program would do it: handles on three
// test instances (one private, reached through a public one), a ping matrix between them with its
// table in the log, a capture check of the source address that traffic carries, and a route check
// on a gateway through the controller host. Exits 0 when every check passes.
#include <cstdio>

#include "platform/logging/logging.hpp"
#include "test_utils/probekit.hpp"
#include "tests/lab/lab.hpp"

namespace lg = platform::logging;
using namespace vantorel_trialkit::test_utils;

int main() {
  std::string why = vtk_lab::unavailable();
  if (!why.empty()) {
    std::fprintf(stderr, "lab_demo: %s\n", why.c_str());
    return 2;
  }
  const auto& lab = vtk_lab::get();

  // Show the library's progress lines: a test program sets up its own logging.
  auto console = std::make_shared<lg::StreamHandler>();
  lg::getLogger("vantorel_trialkit").addHandler(console);
  lg::getLogger("vantorel_trialkit").setLevel(lg::INFO);

  TestEC2 pub1(lab.host("pub1", "lab"), lab.host("pub1", "inner"), TestEC2::Args{.kf = lab.key_file(), .descr = "pub1"});
  TestEC2 tgt1(lab.host("igw1", "lab"), lab.host("tgt1"), TestEC2::Args{.kf = lab.key_file(), .descr = "tgt1"});
  PrivateTestEC2 priv1(pub1, lab.host("priv1"), PrivateTestEC2::Args{.descr = "priv1"});

  E2ETest e2e;
  bool matrix = e2e.full_mesh_e2e_ping({&pub1, &priv1, &tgt1});
  bool capture = e2e.verify_traffic_source_ip(pub1, tgt1, lab.host("tgt1"), lab.host("pub1", "inner"));

  ControllerSSH controller(lab.host("ctl1"), lab.key_file());
  bool routes = controller.check_gateway_braidnet_routes("gw2", lab.host("gw2"), {"10.1.0.0/16"});
  controller.ssh_disconnect();

  std::printf("\nping matrix: %s\ncapture check: %s\ngateway routes: %s\n", matrix ? "pass" : "fail",
              capture ? "pass" : "fail", routes ? "pass" : "fail");
  return matrix && capture && routes ? 0 : 1;
}
