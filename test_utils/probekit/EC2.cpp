/*
 * Drives one EC2 instance through an SDK handle that the constructor builds once and the four
 * operations share. Stop and start keep the SDK's answer in an optional that stays empty when the
 * call throws. The two waits have no answer to print, so they query the instance's state instead.
 * The guard covers the SDK step alone, so an error in that later query escapes.
 */
#include "test_utils/probekit/EC2.hpp"

#include <exception>

#include "platform/text/text.hpp"

namespace vantorel_trialkit::test_utils {

namespace {

// Only a null profile becomes "default"; an empty string is passed on as it is. The default
// session must be set up before default_session() is read, or the resource would come from an
// earlier profile.
platform::aws::Ec2Resource make_resource(const std::optional<std::string>& profile, const std::string& region) {
  platform::aws::SessionOptions o;
  o.profile_name = profile ? *profile : std::string("default");
  platform::aws::setup_default_session(o);
  platform::aws::ClientOptions c;
  c.region_name = region;
  return platform::aws::default_session().resource_ec2(c);
}

// Logs "START: <what>" and runs `action`; a failure is logged with its traceback, not thrown, so
// the caller's "ENDED" line always follows.
template <typename Action>
void logged_step(platform::logging::Logger& logger, const std::string& what, Action&& action) {
  // Only exceptions derived from std::exception are absorbed; other types pass through.
  try {
    logger.info("START: " + what);
    action();
  } catch (const std::exception&) {
    logger.error(platform::logging::format_exception(std::current_exception()));
  }
}

std::string answer_text(const std::optional<nlohmann::ordered_json>& answer) {
  return answer ? platform::text::repr(*answer) : platform::text::none();
}

}  // namespace

// Members initialize in declaration order: `ec2` reads the stored profile and region, then
// `ec2_ins` needs `ec2` and `instance_id`. Reordering the fields in the class would break this.
EC2::EC2(std::optional<std::string> profile_name_in, std::string region, std::string instance_id_in)
    : logger(platform::logging::getLogger("vantorel_trialkit.test_utils.probekit")),
      profile_name(std::move(profile_name_in)),
      region_name(std::move(region)),
      instance_id(std::move(instance_id_in)),
      ec2(make_resource(profile_name, region_name)),
      ec2_ins(ec2.instance(instance_id)) {}

void EC2::stop_ec2_ins() {
  // Still empty if the step throws, and then printed as "None".
  std::optional<nlohmann::ordered_json> answer;
  logged_step(logger, "Get Stop Instance", [&] { answer = ec2_ins.stop(); });
  logger.info("ENDED: Get Stop Instance response: " + answer_text(answer));
}

void EC2::start_ec2_ins() {
  std::optional<nlohmann::ordered_json> answer;
  logged_step(logger, "Get Start Instance", [&] { answer = ec2_ins.start(); });
  logger.info("ENDED: Get Start Instance response:: " + answer_text(answer));
}

void EC2::wait_until_stopped_ec2_ins() {
  logged_step(logger, "Get Wait Unitl Instance Stopped", [&] { ec2_ins.wait_until_stopped(); });
  logger.info("ENDED: Instance current state is:" + ec2_ins.state().at("Name").get<std::string>());
}

void EC2::wait_until_running_ec2_ins() {
  logged_step(logger, "Get Wait Unitl Instance Running", [&] { ec2_ins.wait_until_running(); });
  logger.info("ENDED: Instance current state is:" + ec2_ins.state().at("Name").get<std::string>());
}

}  // namespace vantorel_trialkit::test_utils
