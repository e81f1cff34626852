#include "test_utils/probekit/EC2.hpp"

#include <exception>

#include "platform/text/text.hpp"

namespace vantorel_trialkit::test_utils {

namespace {

platform::aws::Ec2Resource make_resource(const std::optional<std::string>& profile, const std::string& region) {
  platform::aws::SessionOptions o;
  o.profile_name = profile ? *profile : std::string("default");
  platform::aws::setup_default_session(o);
  platform::aws::ClientOptions c;
  c.region_name = region;
  return platform::aws::default_session().resource_ec2(c);
}

}  // namespace

EC2::EC2(std::optional<std::string> profile_name_in, std::string region, std::string instance_id_in)
    : logger(platform::logging::getLogger("vantorel_trialkit.test_utils.probekit")),
      profile_name(std::move(profile_name_in)),
      region_name(std::move(region)),
      instance_id(std::move(instance_id_in)),
      ec2(make_resource(profile_name, region_name)),
      ec2_ins(ec2.instance(instance_id)) {}

void EC2::stop_ec2_ins() {
  std::optional<nlohmann::ordered_json> answer;
  try {
    logger.info("START: Get Stop Instance");
    answer = ec2_ins.stop();
  } catch (const std::exception&) {
    logger.error(platform::logging::format_exception(std::current_exception()));
  }
  logger.info("ENDED: Get Stop Instance response: " + (answer ? platform::text::repr(*answer) : platform::text::none()));
}

void EC2::start_ec2_ins() {
  std::optional<nlohmann::ordered_json> answer;
  try {
    logger.info("START: Get Start Instance");
    answer = ec2_ins.start();
  } catch (const std::exception&) {
    logger.error(platform::logging::format_exception(std::current_exception()));
  }
  logger.info("ENDED: Get Start Instance response:: " + (answer ? platform::text::repr(*answer) : platform::text::none()));
}

void EC2::wait_until_stopped_ec2_ins() {
  try {
    logger.info("START: Get Wait Unitl Instance Stopped");
    ec2_ins.wait_until_stopped();
  } catch (const std::exception&) {
    logger.error(platform::logging::format_exception(std::current_exception()));
  }
  logger.info("ENDED: Instance current state is:" + ec2_ins.state().at("Name").get<std::string>());
}

void EC2::wait_until_running_ec2_ins() {
  try {
    logger.info("START: Get Wait Unitl Instance Running");
    ec2_ins.wait_until_running();
  } catch (const std::exception&) {
    logger.error(platform::logging::format_exception(std::current_exception()));
  }
  logger.info("ENDED: Instance current state is:" + ec2_ins.state().at("Name").get<std::string>());
}

}  // namespace vantorel_trialkit::test_utils
