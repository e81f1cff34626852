// The exchange between a test instance and the bucket: the first-boot script that leaves the test
// result objects, the tag that names them, and their download.
#include <stdexcept>
#include <string>

#include "bin/core/test_config.hpp"
#include "bin/testfleet/testfleet.hpp"
#include "platform/aws/errors.hpp"
#include "platform/logging/logging.hpp"
#include "platform/util/files.hpp"

namespace vantorel_trialkit::bin::testfleet {

const std::string_view user_data_tmp =
    "#!/bin/bash -x\n"
    "python3 -m venv /home/ec2-user/trialkit-vm\n"
    "source /home/ec2-user/trialkit-vm/bin/activate && pip install vantorel-trialkit\n"
    "cd /home/ec2-user/trialkit-vm/lib/python3*/site-packages/vantorel_trialkit/test_ping\n"
    "cat > ./config.json <<EOF\n"
    "{\"ping\": \"www.example.com\", \"traceroute\": \"example.com\", \"spoke_gw\": \"{{spoke_gw_ip}}\"}\n"
    "EOF\n"
    "source /home/ec2-user/trialkit-vm/bin/activate && python3 -m unittest -v tests 2> /tmp/log.txt\n"
    "aws s3 cp /tmp/result.txt s3://{{s3_bucket}}/result-{{tag}}.txt\n"
    "aws s3 cp /tmp/log.txt s3://{{s3_bucket}}/log-{{tag}}.txt\n";

namespace {

std::string trimmed(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Downloads the log and then the result object of one tag; logs both. Returns whether the result
// failed. A refused download (ClientError) reaches the caller.
bool fetch_and_judge(const Client& s3, const std::string& bucket, const std::string& tag, const std::string& folder) {
  auto& log = platform::logging::getLogger("vantorel_trialkit");
  const std::string log_text = s3.get_object_bytes(bucket, "log-" + tag + ".txt");
  platform::files::write_atomically(folder + "/log.txt", log_text);
  log.info(log_text);
  const std::string result = s3.get_object_bytes(bucket, "result-" + tag + ".txt");
  platform::files::write_atomically(folder + "/result.txt", result);
  const bool failed = trimmed(result) != "PASS";
  log.info(result);
  return failed;
}

// The bucket the results are read from. Without one no request is sent: the error reaches the
// caller.
std::string bucket_of(const FleetOptions& args) {
  if (!args.s3_bucket || args.s3_bucket->empty()) {
    throw std::invalid_argument("no S3 bucket to read the test results from: give --s3_bucket");
  }
  return *args.s3_bucket;
}

}  // namespace

namespace detail {

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  return v.dump();
}

std::string tag_for(const std::string& tag_part, const Json* test_config) {
  if (!test_config) return "-" + tag_part;
  // A spoke record is named by its gateway; a NAT record, which has no "gw_name", by its NAT
  // gateway id.
  Json name = nullptr;
  if (test_config->is_object()) {
    if (test_config->contains("gw_name")) name = test_config->at("gw_name");
    else if (test_config->contains("nat_gw_id")) name = test_config->at("nat_gw_id");
  }
  return text_of(name) + "-" + tag_part;
}

}  // namespace detail

int getS3TestResults(const Client& s3_client, const FleetOptions& args, const std::string& tag_part,
                     const std::string& folder) {
  auto& log = platform::logging::getLogger("vantorel_trialkit");
  int flag_failure = 0;
  if (!args.test_config.empty()) {
    const Json records = core::test_config::read(args.test_config);
    const std::string bucket = bucket_of(args);
    for (const auto& record : records) {
      log.info("- Test ping and traceroute in " + detail::text_of(record.at("private_subnet_id")));
      try {
        if (fetch_and_judge(s3_client, bucket, detail::tag_for(tag_part, &record), folder)) flag_failure = 1;
      } catch (const platform::aws::ClientError& e) {
        log.info(e.what());
        flag_failure = 1;
      }
    }
    return flag_failure;
  }
  log.info("- Test ping and traceroute in " + args.private_subnet_id.value_or("None"));
  const std::string bucket = bucket_of(args);
  try {
    if (fetch_and_judge(s3_client, bucket, detail::tag_for(tag_part, nullptr), folder)) flag_failure = 1;
  } catch (const platform::aws::ClientError& e) {
    log.info(e.what());
    flag_failure = 1;
  }
  return flag_failure;
}

}  // namespace vantorel_trialkit::bin::testfleet
