// What every run and every worker of testfleet shares: the check of the input records and the
// worker entry that keeps a failing record from ending the process.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bin/core/test_config.hpp"
#include "bin/testfleet/testfleet.hpp"
#include "platform/logging/logging.hpp"
#include "platform/util/exit.hpp"

namespace vantorel_trialkit::bin::testfleet::detail {

// Checks the fleet's records before work starts, then spreads jobs over threads and contains their
// failures. read_records loads the file, has records_problem check it, and turns either failure
// into a logged message and an ExitRequest with status 1. run_jobs hands the indexes 0 to count -
// 1 to threads and returns after joining them. An exception that leaves a thread's function
// terminates the process, so a job must not throw; run_worker serves this by logging what its body
// throws instead of passing it on.
void run_worker(const std::string& verb, const std::string& gw_subnet_id, const std::function<void()>& body) noexcept {
  const std::string head = "  **Error** Failed to " + verb + " vantorel-test-ec2 in " + gw_subnet_id + ": ";
  try {
    try {
      body();
    } catch (const platform::ExitRequest& e) {
      platform::logging::getLogger("vantorel_trialkit").error(head + "ended with status " + std::to_string(e.status));
    } catch (const std::exception& e) {
      platform::logging::getLogger("vantorel_trialkit").error(head + e.what());
      platform::logging::print_traceback();
    } catch (...) {
      platform::logging::getLogger("vantorel_trialkit").error(head + "unknown error");
      platform::logging::print_traceback();
    }
  } catch (...) {
    // Logging itself failed (a log file that cannot be written): the worker still ends quietly.
  }
}

// A positive max_workers caps the threads, which then share the indexes; zero or less gives each
// index its own thread. With count 5, a limit of 2 starts two threads and a limit of 0 starts
// five.
void run_jobs(std::size_t count, int max_workers, const std::function<void(std::size_t)>& job) {
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
  auto take_jobs = [&] {
    // The atomic increment gives each index to one thread only, and a thread stops once its number
    // reaches count.
    for (std::size_t i = next++; i < count; i = next++) job(i);
  };
  const std::size_t n = max_workers > 0 ? std::min<std::size_t>(count, max_workers) : count;
  try {
    for (std::size_t i = 0; i < n; ++i) {
      if (max_workers > 0) threads.emplace_back(take_jobs);
      else threads.emplace_back(job, i);
    }
  } catch (...) {
    // A thread that could not be started: the ones running are still waited for.
    for (auto& t : threads) t.join();
    throw;
  }
  // The pooled threads use next and job by reference, so they must end before this frame does;
  // destroying a joinable std::thread would also terminate the process.
  for (auto& t : threads) t.join();
}

// Returns the first problem found, counting records from 1, or nullopt.
std::optional<std::string> records_problem(const Json& records, bool deploy) {
  if (!records.is_array() || records.empty()) return "expected a non-empty array of records";
  auto text_key = [](const Json& r, const char* key) { return r.contains(key) && r.at(key).is_string(); };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Json& r = records[i];
    const std::string where = "record " + std::to_string(i + 1);
    if (!r.is_object()) return where + " is not an object";
    if (!text_key(r, "private_subnet_id")) return where + " has no text \"private_subnet_id\"";
    const bool worked_on = !r.at("private_subnet_id").get_ref<const std::string&>().empty();
    // The first record needs its gateway subnet even when its private subnet is empty; later
    // records with an empty one skip this check.
    if ((i == 0 || worked_on) && !text_key(r, "gw_subnet_id")) return where + " has no text \"gw_subnet_id\"";
    if (deploy && worked_on) {
      // The key must be present, but null is accepted as its value.
      if (!r.contains("gw_private_ip") || !(r.at("gw_private_ip").is_string() || r.at("gw_private_ip").is_null())) {
        return where + " has no \"gw_private_ip\"";
      }
      if (!text_key(r, "private_subnet_cidr")) return where + " has no text \"private_subnet_cidr\"";
    }
  }
  return std::nullopt;
}

Json read_records(const FleetOptions& args, bool deploy) {
  auto& log = platform::logging::getLogger("vantorel_trialkit");
  Json records;
  try {
    records = core::test_config::read(args.test_config);
  } catch (const std::exception& e) {
    log.error("  **Error** Cannot read test config " + args.test_config + ": " + e.what());
    throw platform::ExitRequest{1};
  }
  if (auto problem = records_problem(records, deploy)) {
    log.error("  **Error** Invalid test config " + args.test_config + ": " + *problem);
    throw platform::ExitRequest{1};
  }
  return records;
}

}  // namespace vantorel_trialkit::bin::testfleet::detail
