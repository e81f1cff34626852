#pragma once
// EC2: power control of one EC2 instance for test scripts (stop, start, wait until stopped or
// running), reporting through the log only. Every operation logs a START line, runs one SDK step
// whose failure is logged with its traceback and not raised, and logs an ENDED line.
//
// The ENDED line of stop_ec2_ins and start_ec2_ins prints the SDK's whole answer in its printed
// form (platform::text::repr): the operation's members ("StoppingInstances" /
// "StartingInstances" with each instance's id and current and previous state) and
// "ResponseMetadata" (request id, HTTP status, the answer's headers, retry count).
#include <optional>
#include <string>

#include "platform/aws/aws.hpp"
#include "platform/logging/logging.hpp"

namespace vantorel_trialkit::test_utils {

class EC2 {
 public:
  // Makes a session of the profile (null: "default") the process-wide default session, then the
  // EC2 resource for `region` from it and the handle on `instance_id`. Errors (an unknown
  // profile, no region, ...) reach the caller.
  explicit EC2(std::optional<std::string> profile_name = std::nullopt, std::string region = "",
               std::string instance_id = "");

  void stop_ec2_ins();
  void start_ec2_ins();
  // Errors of the wait are logged; an error while reading the state afterwards reaches the caller.
  void wait_until_stopped_ec2_ins();
  void wait_until_running_ec2_ins();

  platform::logging::Logger& logger;
  std::optional<std::string> profile_name;
  std::string region_name;
  std::string instance_id;
  platform::aws::Ec2Resource ec2;
  platform::aws::Instance ec2_ins;
};

}  // namespace vantorel_trialkit::test_utils
