// SigV4 signing of a typical EC2 request (DescribeRouteTables with a filter, session token):
// our signer against botocore's in the same run, same request, same signature checked.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/aws/sigv4.hpp"

namespace sigv4 = platform::aws::sigv4;

// Times n complete signatures in process, then runs the peer through popen and reads back its
// signature and its seconds per signature. Both sides are compared per signature, so the two
// counts may differ. The figures are printed only once the signatures match. The status is 0 at a
// ratio of 10 or more, 2 below that, and 1 when the peer fails or the signatures differ.
int main(int argc, char** argv) {
  const int n = argc > 1 ? std::stoi(argv[1]) : 200000;
  const int peer_n = argc > 2 ? std::stoi(argv[2]) : 20000;
  const std::string body =
      "Action=DescribeRouteTables&Version=2016-11-15&Filter.1.Name=vpc-id&Filter.1.Value.1=vpc-0123456789abcdef0";
  const sigv4::Key key{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
  // Declared outside the loop so that the last result is still there to compare with the peer's.
  std::string signature;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    // The whole per-request work: body hash, canonical request, key derivation, signature.
    sigv4::Request r{"POST", "/", {},
                     {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                      {"Host", "ec2.us-east-1.amazonaws.com"},
                      {"X-Amz-Date", "20240501T120000Z"},
                      {"X-Amz-Security-Token", "session-token-example"}},
                     sigv4::sha256_hex(body)};
    signature = sigv4::sign(r, key, "us-east-1", "ec2", "20240501T120000Z").signature;
  }
  double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;

  std::string cmd = std::string(VTK_BENCH_PYTHON) + " " + VTK_BENCH_PEER + " " + std::to_string(peer_n);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    std::cerr << "cannot run the botocore peer\n";
    return 1;
  }
  // Room for the 127 characters that %127s may store and the terminating zero.
  char sig[128] = {0};
  double theirs = 0;
  int got = std::fscanf(p, "%127s %lf", sig, &theirs);
  int rc = pclose(p);
  // Both checks are needed: a peer can print its two values and still exit with an error.
  if (got != 2 || rc != 0) {
    std::cerr << "the botocore peer failed\n";
    return 1;
  }
  if (signature != sig) {
    std::cerr << "signatures differ: ours " << signature << ", botocore " << sig << "\n";
    return 1;
  }
  std::printf("sigv4 sign, typical EC2 request (signatures equal: %s)\n", sig);
  std::printf("  ours:     %8.2f us per signature (%d signatures)\n", ours * 1e6, n);
  std::printf("  botocore: %8.2f us per signature (%d signatures)\n", theirs * 1e6, peer_n);
  std::printf("  ratio:    %.1fx faster (target: at least 10x)\n", theirs / ours);
  // For example, 50 us against 4 us is 12.5 and gives 0; 30 us against 4 us is 7.5 and gives 2.
  return theirs / ours >= 10 ? 0 : 2;
}
