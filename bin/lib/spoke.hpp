#pragma once
// Spoke: the record of one spoke gateway under test (what the controller reports about it, the
// private subnets behind it, the test record written for it), and the spoke finders.
//
//   using namespace vantorel_trialkit::bin::lib;
//   Globals::TEST_CONFIG = "backup/subnet.config";
//   Spoke::findClassicSpokes(args, ec2, "https://" + ip + "/v1/api", cid, "spoke-1");
//   Spoke::findHsSpokes(args, ec2, "https://" + ip + "/v2/api", cid, "spoke-hs");
//
// Controller lookups (list_vpcs_summary): an answer whose required values are missing or not
// texts is malformed and yields no record (error line), as do a refusal and a failed request.
//
// The finders write test.config only from a complete discovery: when a lookup failed, when the
// controller lists no gateway of that name, when an interface or a private subnet cannot be found,
// or with args.info, nothing is written and a file already at the path is left as it was. Every
// such failure is logged at error level (so the run status becomes 40); a failure caught by the
// finder's catch-all is also reported with its traceback on the standard error stream.
// Log lines go through the logger "vantorel_trialkit.bin.lib.spoke"; none holds the session id.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/lib/FinderOptions.hpp"
#include "bin/lib/kvt_https.hpp"
#include "platform/aws/aws.hpp"

namespace vantorel_trialkit::bin::lib {

class Spoke {
 public:
  Spoke() = default;

  std::optional<std::string> transit_name = "";  // std::nullopt: the controller's null
  std::string gw_private_ip = "";
  std::string gw_name = "";
  std::string gw_public_ip = "";
  std::string gw_subnet = "";
  std::string gw_subnet_cidr = "";
  std::vector<std::string> private_subnets = {};
  std::string first_private_subnet_cidr = "";
  std::string private_subnet_gw_ip = "";

  // A private address or a transit is known.
  bool isDefined() const;
  // Logs one line: an error when the private address is missing, else the transit (or its lack).
  void checkStatus() const;
  // The spoke test record of test.config (seven keys in file order). Throws std::out_of_range
  // when private_subnets is empty.
  nlohmann::ordered_json toDict() const;

  // The list_vpcs_summary request (a GET with the fields action, CID, account_name, zqg_gw_only,
  // gateway_name in this order; gateway_name is left out when absent). Throws what the sender
  // throws (VantorelException when every attempt failed).
  static kvt_https::ApiResult list_gateway_info(
      const std::string& api_endpoint_url = "", const std::string& CID = "",
      const std::string& vpc_access_account_name = "", const std::string& zqg_gw_only = "no",
      const std::optional<std::string>& gw_name = std::nullopt,
      const std::string& keyword_for_log = kvt_https::kDefaultKeywordForLog);

  // Classic lookup: the named gateway's record, followed by its HA gateway's when the controller
  // reports one; empty when no gateway has that name or the lookup failed (error line).
  static std::vector<Spoke> getSpokeInfo(const std::string& api_endpoint_url = "", const std::string& CID = "",
                                         const std::optional<std::string>& spoke_gw_name = "");

  // One record from a gateway summary entry (its status line logged). Throws
  // std::invalid_argument naming the first required key that is missing or not a text.
  static Spoke createSpoke(const nlohmann::ordered_json& info);

  // Horizontal-scaling lookup: one record per gateway listed under the spoke's name, in answer
  // order; empty when none or when the lookup failed (error line, traceback on standard error).
  static std::vector<Spoke> getHsSpokeInfo(const std::string& api_endpoint_url = "", const std::string& CID = "",
                                           const std::optional<std::string>& spoke_gw_name = "");

  // Classic finder: the spoke gateway and its HA gateway (also looked up as NAME + "-hagw"), their
  // interfaces by public address, the subnets whose route tables send traffic to them, one test
  // record each in Globals::TEST_CONFIG. With args.info the subnets are listed and nothing is written.
  static void findClassicSpokes(const FinderOptions& args, const platform::aws::Client& ec2_client,
                                const std::string& controller_api_url, const std::string& CID,
                                const std::optional<std::string>& spoke_gw_name);

  // Horizontal-scaling finder: every gateway of the spoke, their subnets through
  // CommonAws::get_private_subnets, a listing, then (without args.info) the records and the file.
  static void findHsSpokes(const FinderOptions& args, const platform::aws::Client& ec2_client,
                           const std::string& controller_api_url, const std::string& CID,
                           const std::optional<std::string>& spoke_gw_name);
};

}  // namespace vantorel_trialkit::bin::lib
