/*
 * Finds the gateways of a spoke through the controller, ties them to AWS network interfaces and
 * private subnets, and logs those subnets or writes the test configuration. A lookup turns the
 * controller's answer into Spoke records; interfaces_of keys them by interface id, and that map is
 * then filled step by step: first the private subnets from the route tables, then in records_of
 * the address fields that toDict copies. Lookups return nullopt for a failure they have already
 * logged and an empty list when nothing matched, and the finders depend on that difference. The
 * finders return nothing and report failures as error lines.
 */
#include "bin/lib/spoke.hpp"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "bin/core/Globals.hpp"
#include "bin/core/test_config.hpp"
#include "bin/lib/sharedkit_aws.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"
#include "platform/util/ipv4.hpp"

namespace vantorel_trialkit::bin::lib {
namespace {

using nlohmann::ordered_json;
using core::Globals;

// The name lies below the package logger, so once logging is set up an error line from here also
// turns the run status to 40. That is how a failed finder shows in the exit status.
platform::logging::Logger& logger() { return platform::logging::getLogger("vantorel_trialkit.bin.lib.spoke"); }

// The printed form of a value as it enters a line: a text as it is, anything else as printed.
std::string text_form(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : platform::text::repr(value);
}
// An absent name still has to be printable, since the error lines are built for it too.
std::string text_form(const std::optional<std::string>& value) { return value ? *value : platform::text::none(); }

// The reasons a controller answer is refused; their texts end the lookups' error lines.
[[noreturn]] void malformed(const std::string& what) {
  // Thrown inside a lookup, this is caught there and becomes its error line; a direct caller of
  // createSpoke gets the exception itself.
  throw std::invalid_argument("malformed controller answer: " + what);
}

// Returns a reference into the object, so the object has to outlive its use. A key whose value is
// null counts as present; judging the value is left to the caller.
const ordered_json& member(const ordered_json& object, const std::string& key, const std::string& where) {
  if (!object.is_object()) malformed(where + " is not an object");
  auto it = object.find(key);
  if (it == object.end()) malformed(where + " has no '" + key + "'");
  return *it;
}

// Null is refused like any other non-text, but an empty text passes; checkStatus later reports an
// empty private address.
std::string required_text(const ordered_json& object, const std::string& key, const std::string& where) {
  const ordered_json& v = member(object, key, where);
  if (!v.is_string()) malformed("'" + key + "' of " + where + " is not a text but " + platform::text::repr(v));
  return v.get<std::string>();
}

// A text or the controller's null.
std::optional<std::string> text_or_null(const ordered_json& v, const std::string& key, const std::string& where) {
  // Only a null value is handled here. Whether the key may be missing altogether is up to the
  // caller, and the two lookups differ in that.
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) malformed("'" + key + "' of " + where + " is neither a text nor null");
  return v.get<std::string>();
}

// The body of the sender's answer as JSON, with "return" false turned into the refusal line.
// Returns nullopt after logging that line.
std::optional<ordered_json> read_answer(const kvt_https::ApiResult& result) {
  if (!result.has_answer()) malformed("no answer");
  // With exceptions off, a broken body gives a discarded value, which is turned into the same kind
  // of refusal as the other defects.
  ordered_json jresult = ordered_json::parse(result.answer().body, nullptr, /*allow_exceptions=*/false);
  if (jresult.is_discarded()) malformed("the body is not JSON");
  const ordered_json& ret = member(jresult, "return", "the answer");
  // Only the boolean false is a refusal. Any other value goes on to the check of "results", which
  // then decides.
  if (ret.is_boolean() && !ret.get<bool>()) {
    // The reason may be any JSON value, hence text_form; an answer that refuses without a reason
    // is itself malformed.
    logger().error("  **Error** Failed to get gateway info from controller. " +
                   text_form(member(jresult, "reason", "the refusal")));
    return std::nullopt;
  }
  // Checked here so that both lookups can loop over the list directly; an empty list is a valid
  // answer.
  if (!member(jresult, "results", "the answer").is_array()) malformed("'results' is not a list");
  return jresult;
}

bool has_name(const ordered_json& entry, const std::optional<std::string>& name) {
  // An absent name matches nothing, and the entry is then not even looked at. With a name given,
  // an entry without a text "gw_name" throws and so fails the whole lookup, not just that entry.
  return name && required_text(entry, "gw_name", "a gateway summary entry") == *name;
}

std::string failed_lookup_line(const std::optional<std::string>& name, const std::exception& e) {
  return "  **Error** Failed to receive transit gateway info for spoke " + text_form(name) + ". " + e.what();
}

kvt_https::ApiResult send_summary(const std::string& url, const std::string& CID,
                                  const std::optional<std::string>& name) {
  // The name goes along with the request, yet both lookups compare the names again and do not rely
  // on the controller to narrow the list.
  return Spoke::list_gateway_info(url, CID, "", "no", name);
}

// The classic lookup; nullopt when it failed (its error line logged).
std::optional<std::vector<Spoke>> classic_lookup(const std::string& url, const std::string& CID,
                                                 const std::optional<std::string>& name) {
  // Keeps the raw HA details beside the record, because they become a record of their own only
  // after the whole answer has been checked.
  struct Match {
    Spoke spoke;
    ordered_json hagw_details;
  };
  std::vector<Match> searchResult;
  try {
    std::optional<ordered_json> jresult = read_answer(send_summary(url, CID, name));
    if (!jresult) return std::nullopt;
    for (const auto& entry : (*jresult)["results"]) {
      // Every matching entry is checked although only the first is used below, so a malformed
      // later match fails the lookup as well.
      if (!has_name(entry, name)) continue;
      const std::string where = "gateway " + *name;
      Match m;
      m.spoke.gw_name = *name;
      m.spoke.gw_private_ip = required_text(entry, "private_ip", where);
      // The key must be there, but its value may be null for a gateway without a transit.
      // createSpoke is more lenient and accepts a missing key.
      m.spoke.transit_name = text_or_null(member(entry, "transit_gw_name", where), "transit_gw_name", where);
      m.spoke.gw_public_ip = required_text(entry, "public_ip", where);
      m.spoke.gw_subnet_cidr = required_text(entry, "public_subnet", where);
      m.spoke.gw_subnet = required_text(entry, "gw_subnet_id", where);
      // A missing key and a null both end up as null here, which stands for no HA gateway.
      m.hagw_details = entry.value("hagw_details", ordered_json());
      if (!m.hagw_details.is_null()) {
        if (!m.hagw_details.is_object()) malformed("'hagw_details' of " + where + " is not an object");
        // These keys may be missing, but if present they must be texts: they are read further
        // down, outside this try block, where a wrong type would throw past the lookup's own error
        // handling.
        for (const char* key : {"private_ip", "gw_name", "public_ip"}) {
          if (m.hagw_details.contains(key)) required_text(m.hagw_details, key, "the HA details of " + where);
        }
      }
      searchResult.push_back(std::move(m));
    }
  } catch (const std::exception& e) {
    logger().error(failed_lookup_line(name, e));
    return std::nullopt;
  }
  std::vector<Spoke> spokes;
  // Empty but not nullopt: the lookup worked, so the classic finder can still go on to ask for the
  // HA gateway.
  if (searchResult.empty()) return spokes;
  const Match& first = searchResult.front();
  first.spoke.checkStatus();
  spokes.push_back(first.spoke);
  if (!first.hagw_details.is_null()) {
    const ordered_json& ha = first.hagw_details;
    // Holds only what the HA details offer; the subnet id and CIDR stay at their defaults. The
    // transit name is taken over from the first gateway, and only if the HA gateway has a private
    // address.
    Spoke hagw;
    if (ha.contains("private_ip")) {
      hagw.gw_private_ip = ha["private_ip"].get<std::string>();
      hagw.transit_name = first.spoke.transit_name;
    }
    if (ha.contains("gw_name")) hagw.gw_name = ha["gw_name"].get<std::string>();
    if (ha.contains("public_ip")) hagw.gw_public_ip = ha["public_ip"].get<std::string>();
    hagw.checkStatus();
    spokes.push_back(std::move(hagw));
  }
  return spokes;
}

// The horizontal-scaling lookup; nullopt when it failed (error line, traceback on stderr).
std::optional<std::vector<Spoke>> hs_lookup(const std::string& url, const std::string& CID,
                                            const std::optional<std::string>& name) {
  try {
    std::optional<ordered_json> jresult = read_answer(send_summary(url, CID, name));
    if (!jresult) return std::nullopt;
    std::vector<Spoke> spokes;
    for (const auto& entry : (*jresult)["results"]) {
      if (!has_name(entry, name)) continue;
      // Each match gives a record here, whereas the classic lookup keeps the first only.
      spokes.push_back(Spoke::createSpoke(entry));
      // The list is read only if "hagw_details" exists too, whatever its value. Its elements are
      // not compared with the name, and each must hold all the texts createSpoke asks for, or the
      // lookup fails.
      if (entry.contains("hagw_details") && entry.contains("hagw_details_list")) {
        const ordered_json& list = entry["hagw_details_list"];
        if (!list.is_array()) malformed("'hagw_details_list' of gateway " + *name + " is not a list");
        for (const auto& element : list) spokes.push_back(Spoke::createSpoke(element));
      }
    }
    return spokes;
  } catch (const std::exception& e) {
    logger().error(failed_lookup_line(name, e));
    platform::logging::print_traceback();
    return std::nullopt;
  }
}

// The nested braces make one condition in a list and one value in a list: filter("vpc-id", "v")
// gives {"Filters": [{"Name": "vpc-id", "Values": ["v"]}]}.
ordered_json filter(const std::string& name, const std::string& value) {
  return ordered_json{{"Filters", ordered_json::array({{{"Name", name}, {"Values", {value}}}})}};
}

// The finders' interface step: each record under the id of the interface that carries its public
// address; a later record of the same interface takes the earlier one's place.
GwInfoMap<Spoke> interfaces_of(const platform::aws::Client& ec2, const std::vector<Spoke>& spokes) {
  GwInfoMap<Spoke> spoke_enis;
  for (const Spoke& spoke : spokes) {
    ordered_json answer =
        ec2.call("DescribeNetworkInterfaces", filter("addresses.association.public-ip", spoke.gw_public_ip));
    const ordered_json& enis = answer.at("NetworkInterfaces");
    // A gateway without an interface stops the whole finder instead of being dropped, so the file
    // cannot end up silently incomplete.
    if (enis.empty()) {
      throw std::runtime_error("no network interface carries the public address '" + spoke.gw_public_ip +
                               "' of gateway " + spoke.gw_name);
    }
    // Only the first interface of the answer counts. at() throws if a member is missing, and the
    // finder's catch reports that.
    spoke_enis[enis.at(0).at("NetworkInterfaceId").get<std::string>()] = spoke;
  }
  return spoke_enis;
}

// The listing of each gateway's private subnets: zone, id, CIDR and Name tag, in answer order.
void list_subnets(const platform::aws::Client& ec2, const GwInfoMap<Spoke>& spoke_enis) {
  auto& log = logger();
  for (const auto& [eni, spoke] : spoke_enis) {
    log.info("- " + spoke.gw_name + " " + eni + " assigned to subnet(s):");
    // The heading stays, but the query is skipped: DescribeSubnets without ids would not be
    // limited to this gateway.
    if (spoke.private_subnets.empty()) continue;
    ordered_json answer = ec2.call("DescribeSubnets", {{"SubnetIds", spoke.private_subnets}});
    for (const auto& subnet : answer.at("Subnets")) {
      std::string line = "  " + subnet.at("AvailabilityZone").get<std::string>() + " " +
                         subnet.at("SubnetId").get<std::string>() + " " + subnet.at("CidrBlock").get<std::string>();
      // Untagged subnets and tags without a key or value fall back to empty defaults, so they only
      // shorten the line.
      for (const auto& tag : subnet.value("Tags", ordered_json::array())) {
        if (tag.value("Key", "") == "Name") {
          line += " " + tag.value("Value", "");
          break;
        }
      }
      log.info(line);
    }
  }
}

// The records of test.config, one per interface in the map's order, from each gateway's first
// private subnet.
ordered_json records_of(const platform::aws::Client& ec2, GwInfoMap<Spoke>& spoke_enis) {
  ordered_json test_config = ordered_json::array();
  // The loop changes the records in the map itself, since toDict reads the two address fields set
  // below.
  for (auto& [eni, spoke] : spoke_enis) {
    // Checked before front() is used, which must not be called on an empty vector. The exception
    // also names the interface, which the one in toDict cannot do.
    if (spoke.private_subnets.empty()) {
      throw std::runtime_error("gateway " + spoke.gw_name + " (" + eni +
                               ") has no private subnet: no route table of the VPC sends traffic to it");
    }
    const std::string& first_private_subnet = spoke.private_subnets.front();
    ordered_json answer = ec2.call("DescribeSubnets", {{"SubnetIds", {first_private_subnet}}});
    const ordered_json& subnets = answer.at("Subnets");
    if (subnets.empty()) throw std::runtime_error("subnet " + first_private_subnet + " was not found");
    spoke.first_private_subnet_cidr = subnets.at(0).at("CidrBlock").get<std::string>();
    // Derived from the CIDR stored one line above, so the order matters; toDict only copies both
    // fields and would write them out empty if they were not set.
    spoke.private_subnet_gw_ip = platform::ipv4::second_address(spoke.first_private_subnet_cidr);
    test_config.push_back(spoke.toDict());
  }
  return test_config;
}

// The end of a finder whose discovery failed: the report on standard error and one error line.
void report_failure(const std::optional<std::string>& name, const std::exception& e) {
  // Called from the finders' catch blocks, so the traceback is printed while the exception is
  // still being handled.
  platform::logging::print_traceback();
  logger().error("  **Error** Failed to find the subnets of spoke " + text_form(name) + ": " + e.what());
}

// Lookups that went through but found no gateway: an empty file would report success.
void report_no_gateway(const std::optional<std::string>& name) {
  logger().error("  **Error** The controller lists no gateway of spoke " + text_form(name) +
                 ": no test configuration written");
}

// The records and the file.
void write_records(const platform::aws::Client& ec2, GwInfoMap<Spoke>& spoke_enis) {
  // All records are built before the file is written, so a gateway that fails on the way leaves an
  // existing file untouched.
  ordered_json test_config = records_of(ec2, spoke_enis);
  core::test_config::write(Globals::TEST_CONFIG, test_config, &logger());
}

}  // namespace

// Either a private address or a non-empty transit name is enough; a null and an empty transit name
// count the same.
bool Spoke::isDefined() const { return !gw_private_ip.empty() || (transit_name && !transit_name->empty()); }

// Only logs; it neither changes the record nor throws, so an incomplete gateway stays in the list.
// The missing private address is tested first and is the only case logged as an error: with an
// address but no transit name the line is plain information.
void Spoke::checkStatus() const {
  auto& log = logger();
  if (gw_private_ip.empty()) {
    log.error("  **Error** spoke " + gw_name + " private_ip not found");
  } else if (!transit_name || transit_name->empty()) {
    log.info("  spoke " + gw_name + " is not attached to a transit");
  } else {
    log.info("  found " + *transit_name);
  }
}

ordered_json Spoke::toDict() const {
  // Guards front() below. records_of makes the same check earlier, so this one is for other
  // callers.
  if (private_subnets.empty()) throw std::out_of_range("gateway " + gw_name + " has no private subnet");
  // Ordered JSON keeps the order of insertion, so the order of these assignments is the order of
  // the keys in the record.
  ordered_json d = ordered_json::object();
  d["gw_name"] = gw_name;
  d["gw_private_ip"] = gw_private_ip;
  d["gw_subnet_id"] = gw_subnet;
  d["gw_subnet_cidr"] = gw_subnet_cidr;
  d["private_subnet_id"] = private_subnets.front();
  d["private_subnet_cidr"] = first_private_subnet_cidr;
  d["private_subnet_gw_ip"] = private_subnet_gw_ip;
  return d;
}

kvt_https::ApiResult Spoke::list_gateway_info(const std::string& api_endpoint_url, const std::string& CID,
                                              const std::string& vpc_access_account_name,
                                              const std::string& zqg_gw_only, const std::optional<std::string>& gw_name,
                                              const std::string& keyword_for_log) {
  kvt_https::Payload payload = {{"action", "list_vpcs_summary"},
                                {"CID", CID},
                                {"account_name", vpc_access_account_name},
                                {"zqg_gw_only", zqg_gw_only},
                                {"gateway_name", gw_name}};
  // The result goes back unchecked; read_answer decides whether it holds a usable answer.
  return kvt_https::_send_vantorel_api(api_endpoint_url, "GET", payload, std::nullopt, 5, keyword_for_log, "    ");
}

std::vector<Spoke> Spoke::getSpokeInfo(const std::string& api_endpoint_url, const std::string& CID,
                                       const std::optional<std::string>& spoke_gw_name) {
  // A failed lookup and one without a match both become an empty list here. The finders call
  // classic_lookup themselves because they need to tell the two apart.
  return classic_lookup(api_endpoint_url, CID, spoke_gw_name).value_or(std::vector<Spoke>{});
}

// Builds a record from one summary entry or one element of the HA list and logs its state. A
// missing or non-text field throws std::invalid_argument, so no half-filled record is returned.
Spoke Spoke::createSpoke(const ordered_json& info) {
  const std::string where = "a gateway summary entry";
  Spoke spoke;
  spoke.gw_private_ip = required_text(info, "private_ip", where);
  // A missing key and a null both leave the transit name unset, which checkStatus logs as not
  // attached.
  if (info.contains("transit_gw_name")) {
    spoke.transit_name = text_or_null(info["transit_gw_name"], "transit_gw_name", where);
  }
  spoke.gw_name = required_text(info, "gw_name", where);
  spoke.gw_public_ip = required_text(info, "public_ip", where);
  spoke.gw_subnet = required_text(info, "gw_subnet_id", where);
  spoke.gw_subnet_cidr = required_text(info, "public_subnet", where);
  spoke.checkStatus();
  return spoke;
}

std::vector<Spoke> Spoke::getHsSpokeInfo(const std::string& api_endpoint_url, const std::string& CID,
                                         const std::optional<std::string>& spoke_gw_name) {
  // As in getSpokeInfo, an empty list may also mean a failure, which then shows only in the log.
  return hs_lookup(api_endpoint_url, CID, spoke_gw_name).value_or(std::vector<Spoke>{});
}

// Looks up the gateway and its HA partner separately, then collects the private subnets from the
// VPC's route tables: a subnet belongs to a gateway if its table has a route to that gateway's
// interface.
void Spoke::findClassicSpokes(const FinderOptions& args, const platform::aws::Client& ec2_client,
                              const std::string& controller_api_url, const std::string& CID,
                              const std::optional<std::string>& spoke_gw_name) {
  try {
    // The HA gateway is asked for by its own name too; an absent name matches nothing either way.
    std::optional<std::string> hagw_name;
    // For a spoke "s1" the second lookup asks for "s1-hagw".
    if (spoke_gw_name) hagw_name = *spoke_gw_name + "-hagw";
    auto spokes1 = classic_lookup(controller_api_url, CID, spoke_gw_name);
    // Already logged by the lookup, so nothing more is reported and the second request is not
    // sent.
    if (!spokes1) return;
    auto spokes2 = classic_lookup(controller_api_url, CID, hagw_name);
    if (!spokes2) return;
    std::vector<Spoke> spokes = std::move(*spokes1);
    // The HA gateway can occur twice: from the first lookup's HA details, without subnet data, and
    // from its own lookup, complete. Both carry the same public address and so lead to the same
    // interface, where the later record wins. The second list must therefore come last.
    spokes.insert(spokes.end(), spokes2->begin(), spokes2->end());
    if (spokes.empty()) return report_no_gateway(spoke_gw_name);

    GwInfoMap<Spoke> spoke_enis = interfaces_of(ec2_client, spokes);
    ordered_json tables = ec2_client.call("DescribeRouteTables", filter("vpc-id", args.vpc));
    for (const auto& table : tables.at("RouteTables")) {
      for (const auto& route : table.value("Routes", ordered_json::array())) {
        // Routes to other targets, such as an internet gateway, carry no interface id.
        if (!route.contains("NetworkInterfaceId")) continue;
        auto it = spoke_enis.find(route["NetworkInterfaceId"].get<std::string>());
        // The interface belongs to something other than the gateways looked up here.
        if (it == spoke_enis.end()) continue;
        for (const auto& assoc : table.value("Associations", ordered_json::array())) {
          // A VPC's main route table has an association without a subnet id, hence the check.
          // Example: a table with a route to eni-a and associations for subnet-1 and subnet-2
          // appends both to eni-a's record; if they are its first, subnet-1 is the one written to
          // the file.
          if (assoc.contains("SubnetId")) it->second.private_subnets.push_back(assoc["SubnetId"].get<std::string>());
        }
      }
    }
    // With args.info the subnets are shown and nothing is written.
    if (args.info) return list_subnets(ec2_client, spoke_enis);
    write_records(ec2_client, spoke_enis);
  } catch (const std::exception& e) {
    report_failure(spoke_gw_name, e);
  }
}

// One lookup is enough here, because the HA gateways come in the list of the same entry. Unlike
// the classic finder, it logs the subnets in both modes, and args.info only decides whether the
// file is written as well.
void Spoke::findHsSpokes(const FinderOptions& args, const platform::aws::Client& ec2_client,
                         const std::string& controller_api_url, const std::string& CID,
                         const std::optional<std::string>& spoke_gw_name) {
  logger().info("- find spoke gateway " + text_form(spoke_gw_name) + " info");
  try {
    auto spokes = hs_lookup(controller_api_url, CID, spoke_gw_name);
    // Nothing to add, as the lookup has logged its error; an empty list, on the other hand, is
    // reported below.
    if (!spokes) return;
    if (spokes->empty()) return report_no_gateway(spoke_gw_name);
    GwInfoMap<Spoke> spoke_enis = interfaces_of(ec2_client, *spokes);
    // Has to come before the next two steps: the records from the lookup have no private subnets
    // yet, and both the listing and the file are built from them.
    CommonAws::get_private_subnets(ec2_client, args, spoke_enis, "NetworkInterfaceId");
    list_subnets(ec2_client, spoke_enis);
    if (args.info) return;
    write_records(ec2_client, spoke_enis);
  } catch (const std::exception& e) {
    report_failure(spoke_gw_name, e);
  }
}

}  // namespace vantorel_trialkit::bin::lib
