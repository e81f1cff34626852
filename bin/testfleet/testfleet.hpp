#pragma once
// testfleet's driver: the command line and run, the fleet deployment with one worker thread per
// test record, the creation of one test instance with its launch retry, the fleet teardown, and
// the test results that instances leave in S3.
//
//   int main(int argc, char** argv) { return vantorel_trialkit::bin::testfleet::main(argc, argv); }
//
// Every function logs through the package logger "vantorel_trialkit". The AWS clients are made
// once per run and shared by all workers. A worker's entry (run_worker) catches everything that
// ends it, so one failing record never takes the process or the output file with it.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/testfleet/FleetOptions.hpp"
#include "bin/testfleet/resources.hpp"
#include "platform/aws/aws.hpp"
#include "platform/util/hooks.hpp"

namespace CLI {
class App;
}

namespace vantorel_trialkit::bin::testfleet {

using Json = nlohmann::ordered_json;

// The first-boot script of a test instance (558 characters, ten lines) with the placeholders
// {{spoke_gw_ip}}, {{s3_bucket}} and {{tag}}. Nothing renders it: launches carry no user data.
extern const std::string_view user_data_tmp;

// EC2 refused a launch with "InvalidParameterValue" (taken for an instance profile that is not
// usable yet); the launch's retry policy repeats on it.
class InvalidParameterValueException : public std::exception {
 public:
  const char* what() const noexcept override;
};

// The retry wrapper: calls fn; when it throws E, pauses `delay` seconds (platform::hooks::sleep)
// and calls again, `tries` calls in all; the last E goes to the caller. Other errors pass at once.
template <typename E, typename Fn>
auto with_retry(double delay, int tries, Fn&& fn) -> decltype(fn()) {
  for (int attempt = 1;; ++attempt) {
    try {
      return fn();
    } catch (const E&) {
      if (attempt >= tries) throw;
    }
    platform::hooks::sleep(delay);
  }
}

// RunInstances with the launch request `data`, repeated 10 s apart, 6 tries in all, while EC2
// answers "InvalidParameterValue". The new instance id, or null after any other refusal or
// failure (logged at error level). The sixth "InvalidParameterValue" leaves as
// InvalidParameterValueException.
std::optional<std::string> createEc2WithRetry(const Client& ec2_client, const Json& data);

// Writes "ec2_2nd_private_ip" into the record: the first interface address of the instance inside
// the record's "private_subnet_cidr". Repeated 2 s apart, 6 tries in all, while no address is
// there (MissingValueError "secondary interface private IP not fonud"); an unreadable CIDR throws
// std::invalid_argument at once.
void lookupInf2PrivateIp(const Client& ec2_client, const std::string& insId, Json& test_config);

// The keyword arguments of createEc2 (the worker body of a deployment).
struct CreateEc2Args {
  const Client& ec2_client;
  const Client& iam_client;
  const std::string& ami;
  std::string gw_subnet_id;
  std::string private_subnet_id;
  Json spoke_gw_ip;  // the record's "gw_private_ip" (text or null); not used
  const FleetOptions& args;
  Json* test_config = nullptr;  // the worker's own record, written in place
  std::optional<std::string> sg_id = std::nullopt;
  std::optional<std::string> sg_id_private_inf = std::nullopt;
  std::optional<std::string> instance_profile = std::nullopt;
  std::string key_name = "";
};

// Makes sure one test instance serves the record (reusing the one fleet instance of the gateway
// subnet) and writes "ec2_ip" and "ec2_2nd_private_ip" into it.
void createEc2(const CreateEc2Args& a);

// The deploy half of a run: shared resources in the calling thread, one worker per record with a
// private subnet (and a gateway subnet no earlier record took), then the output file through the
// one test.config writer.
// sts_client names the account of the fleet policy when --account is not given.
void deployEc2s(const Client& ec2_client, const Client& s3_client, const Client& iam_client,
                const std::string& ami, const FleetOptions& args,
                const std::optional<Client>& sts_client = std::nullopt);

// The teardown: one worker per distinct gateway subnet of the records with a private subnet, then
// the shared resources of the VPC once no test instance is left in it (or at once in a dry run).
void terminateEc2s(const Client& ec2_client, const FleetOptions& args);

// One teardown worker's body: the test instance of one gateway subnet with its secondary
// interface and, with --eip, its Elastic IP.
void deleteEc2(const Client& ec2_client, const std::string& gw_subnet_id, const FleetOptions& args);

// The tag of a pair of test result objects: the record's name ("gw_name", else "nat_gw_id"),
// "-", and the tag part (`tag` of the option record when it has such a field, else "").
namespace detail {
std::string tag_for(const std::string& tag_part, const Json* test_config);
}
template <typename Args>
std::string deduceTag(const Args& args, const Json* test_config = nullptr) {
  std::string part;
  if constexpr (requires { args.tag; }) {
    if (args.tag) part = std::string(*args.tag);
  }
  return detail::tag_for(part, test_config);
}

// Downloads the test result objects of every record of args.test_config (or of
// args.private_subnet_id when that is empty) from args.s3_bucket into FOLDER/log.txt and
// FOLDER/result.txt (written through a temporary file renamed over them, never through a link),
// logs them and returns 1 when a result is not "PASS" or a download was refused, else 0.
int getS3TestResults(const Client& s3_client, const FleetOptions& args, const std::string& tag_part,
                     const std::string& folder);
template <typename Args>
int getS3TestResults(const Client& s3_client, const Args& args, const std::string& folder = "/tmp") {
  std::string part;
  if constexpr (requires { args.tag; }) {
    if (args.tag) part = std::string(*args.tag);
  }
  return getS3TestResults(s3_client, static_cast<const FleetOptions&>(args), part, folder);
}

// The command line: every option of FleetOptions on `app`.
void add_options(CLI::App& app, FleetOptions& args);

// The run after parsing (`arguments` without the program name). Returns the run exit status;
// an early end throws platform::ExitRequest.
int run(const FleetOptions& args, const std::vector<std::string>& arguments);

// The program: parses, runs and turns everything into a status (usage 2, help 0, fatal 1).
// TESTFLEET_ADDRESS_SERVICE_URL and TESTFLEET_ADDRESS_SERVICE_CA_BUNDLE, when set, point the
// address service (the SSH rule's source) at a stand-in and its trust store; https stays required.
int main(int argc, char** argv);

namespace detail {

// The text form of a record value: a text as it is, null as "None", anything else as JSON.
std::string text_of(const Json& value);

// What makes a record list unfit for a run, or std::nullopt: not a non-empty array of records,
// a first record without "gw_subnet_id", a record without "private_subnet_id", or a record to
// work on without "gw_subnet_id" (deploy: also "gw_private_ip" and "private_subnet_cidr").
std::optional<std::string> records_problem(const Json& records, bool deploy);

// Reads args.test_config and checks it (records_problem); an unfit file is logged at error level
// and ends the run (platform::ExitRequest{1}).
Json read_records(const FleetOptions& args, bool deploy);

// A worker thread's entry: runs body and catches whatever ends it. An error or an exit request
// is logged at error level naming the record ("  **Error** Failed to VERB vantorel-test-ec2 in
// GW: ..."); an error's traceback goes to standard error in one piece.
void run_worker(const std::string& verb, const std::string& gw_subnet_id, const std::function<void()>& body) noexcept;

// Runs job(0) .. job(count - 1) on worker threads: one thread per job, all started before the
// first is joined (max_workers 0), or at most max_workers threads taking the jobs in order.
void run_jobs(std::size_t count, int max_workers, const std::function<void(std::size_t)>& job);

// deployEc2s with at most `max_workers` workers running at once (0: all at once); the
// benchmark's one-at-a-time peer uses 1.
void deploy(const Client& ec2_client, const Client& s3_client, const Client& iam_client, const std::string& ami,
            const FleetOptions& args, int max_workers, const std::optional<Client>& sts_client = std::nullopt);

}  // namespace detail

}  // namespace vantorel_trialkit::bin::testfleet
