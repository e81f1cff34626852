/*
 * Finds the public NAT gateways of a VPC, looks for a private subnet in the zone of each, and
 * writes the records as the test configuration. findNatGws drives it: get_natgw_infos asks EC2 for
 * the gateways and their subnets, filterByNatgwInHistory adjusts that set from history.json when
 * the file exists, and only then are private subnets chosen. The records are held by shared
 * pointers, so a field set through one map shows in another map that holds the same record. With
 * args.info the run lists its findings and exits without writing.
 */
#include "bin/lib/nat.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "bin/core/Globals.hpp"
#include "bin/core/test_config.hpp"
#include "bin/lib/s3.hpp"
#include "platform/logging/logging.hpp"
#include "platform/util/exit.hpp"
#include "platform/util/ipv4.hpp"

namespace vantorel_trialkit::bin::lib {

using nlohmann::ordered_json;
using core::Globals;

namespace {

// CommonAws under the name the discoveries use for it.
using commaws = CommonAws;

platform::logging::Logger& nat_logger() { return platform::logging::getLogger("vantorel_trialkit.bin.lib.nat"); }

// Values is a list even for a single value; array() spells that out instead of leaving it to the
// initializer-list rules of nlohmann::json.
ordered_json filter(const std::string& name, const std::string& value) {
  return {{"Name", name}, {"Values", ordered_json::array({value})}};
}

// A history file that cannot be used; the text says why.
class HistoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const std::string& history_text(const ordered_json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    throw HistoryError(where + " has no text \"" + key + "\"");
  }
  return it->get_ref<const std::string&>();
}

// A record built from a virtual entry or from a "target_spoke" object.
std::shared_ptr<NatGwInfo> history_record(const ordered_json& source, const std::string& where) {
  // One key after the other, so that the first missing one is named.
  std::string id = history_text(source, "nat_gw_id", where);
  std::string subnet = history_text(source, "subnet_id", where);
  std::string eip = history_text(source, "eip", where);
  // The history gives no private address, so nat_gw_ip stays empty and toDict() writes null.
  auto record = std::make_shared<NatGwInfo>(std::move(id), std::move(subnet), std::move(eip), std::nullopt);
  record->subnet_cidr = history_text(source, "subnet_cidr", where);
  record->az = history_text(source, "az", where);
  return record;
}

bool has_target(const ordered_json& entry) {
  auto it = entry.find("target_spoke");
  return it != entry.end() && !it->is_null();
}

// The "natgws" list of the history file; HistoryError when the file cannot be read or has not
// the expected shape.
ordered_json read_history(const std::string& path) {
  std::error_code ec;
  // Tested first because on Linux a folder can be opened like a file and fails only when read.
  // With ec a missing path does not throw here and is reported by the open below.
  if (std::filesystem::is_directory(path, ec)) throw HistoryError("it is a folder");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw HistoryError(std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw HistoryError(std::strerror(errno));
  // Without exceptions a parse error gives a discarded value; an empty file ends up here too, as
  // its text is not JSON.
  ordered_json doc = ordered_json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) throw HistoryError("it is not JSON");
  if (!doc.is_array() || doc.empty()) throw HistoryError("its top level is not a non-empty array");
  if (!doc[0].is_object() || !doc[0].contains("natgws")) throw HistoryError("its first element has no \"natgws\"");
  ordered_json natgws = doc[0]["natgws"];
  if (!natgws.is_array()) throw HistoryError("\"natgws\" is not a list");
  // Checked for the whole list at once, so the caller can look up keys without testing the type
  // again, and the error names the entry by its place from 0.
  for (std::size_t i = 0; i < natgws.size(); ++i) {
    if (!natgws[i].is_object()) throw HistoryError("natgws entry " + std::to_string(i) + " is not an object");
  }
  return natgws;
}

// The text under `key` of one item of an EC2 answer that the lookup relies on. EC2 sends these
// fields for every NAT gateway and subnet it names, so an item without one is a broken answer:
// the error reaches the caller and ends the run; nothing is skipped or guessed.
const std::string& answer_text(const ordered_json& item, const char* key, const std::string& what) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) throw std::runtime_error(what + " has no \"" + key + "\"");
  return it->get_ref<const std::string&>();
}

// The text starts with a space so that it can be appended to a line as it is: a Name of web gives
// " web", and a subnet without that tag gives nothing. The first Name tag wins.
std::string first_name_tag(const ordered_json& subnet) {
  auto tags = subnet.find("Tags");
  if (tags == subnet.end() || !tags->is_array()) return "";
  for (const auto& tag : *tags) {
    if (tag.value("Key", "") == "Name") return " " + tag.value("Value", "");
  }
  return "";
}

}  // namespace

NatGwInfo::NatGwInfo(std::string nat_gw_id_, std::string subnet_id_, std::string public_ip,
                     std::optional<std::string> private_ip)
    : nat_gw_id(std::move(nat_gw_id_)),
      nat_gw_ip(std::move(private_ip)),
      nat_gw_public_ip(std::move(public_ip)),
      subnet_id(std::move(subnet_id_)) {}

// An optional without a value becomes null, while the private_subnet fields are written as they
// stand, empty if no subnet was chosen. The zone and the list of private subnets are left out.
ordered_json NatGwInfo::toDict() const {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  ordered_json d = ordered_json::object();
  d["nat_gw_id"] = nat_gw_id;
  d["gw_private_ip"] = text_or_null(nat_gw_ip);
  d["gw_public_ip"] = nat_gw_public_ip;
  d["gw_subnet_id"] = subnet_id;
  d["gw_subnet_cidr"] = text_or_null(subnet_cidr);
  d["private_subnet_id"] = private_subnet_id;
  d["private_subnet_cidr"] = private_subnet_cidr;
  d["private_subnet_gw_ip"] = private_subnet_gw_ip;
  return d;
}

ordered_json Nat::get_existing_natgws(const platform::aws::Client& ec2_client,
                                      const std::optional<std::string>& nat_gw_tag, const std::string& vpc) {
  auto& log = nat_logger();
  ordered_json filters = ordered_json::array({filter("vpc-id", vpc), filter("state", "available")});
  if (nat_gw_tag && !nat_gw_tag->empty()) {
    const std::string& tag = *nat_gw_tag;
    std::size_t colon = tag.find(':');
    if (colon == std::string::npos) {
      throw std::invalid_argument("NAT gateway tag '" + tag + "' is not KEY:VALUE");
    }
    log.info("NAT gateway tag specified " + tag);
    std::size_t end = tag.find(':', colon + 1);
    // The value ends at a second colon if there is one: env:prod:blue filters on tag:env with the
    // value prod.
    std::string value = tag.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
    filters.push_back(filter("tag:" + tag.substr(0, colon), value));
  }
  ordered_json answer = ec2_client.call("DescribeNatGateways", {{"Filter", filters}});
  // operator[] on a missing key gives null, whose size is 0, so the caller sees an empty list.
  return answer["NatGateways"];
}

NatGwInfos Nat::get_natgw_infos(const platform::aws::Client& ec2_client, const std::string& vpc) {
  auto& log = nat_logger();
  const ordered_json natgws = get_existing_natgws(ec2_client, std::nullopt, vpc);

  // The public gateways' records in answer order, each description read whole before the subnets
  // are asked for; private gateways take no part.
  NatGwInfos infos;
  std::vector<std::string> subnet_ids;
  for (std::size_t i = 0; i < natgws.size(); ++i) {
    const ordered_json& g = natgws[i];
    // Named by its id, or by its place when the id is what is missing.
    auto named = g.find("NatGatewayId");
    const std::string name = named != g.end() && named->is_string() ? named->get<std::string>() : std::to_string(i + 1);
    const std::string what = "NAT gateway " + name + " in the DescribeNatGateways answer";
    // Read before the other fields, so a private gateway is skipped without its addresses being
    // needed.
    if (answer_text(g, "ConnectivityType", what) != "public") continue;
    const std::string& id = answer_text(g, "NatGatewayId", what);
    const std::string& subnet_id = answer_text(g, "SubnetId", what);
    auto addresses = g.find("NatGatewayAddresses");
    if (addresses == g.end() || !addresses->is_array() || addresses->empty()) {
      throw std::runtime_error(what + " has no \"NatGatewayAddresses\"");
    }
    const ordered_json& address = addresses->front();
    const std::string address_what = "the first address of " + what;
    auto record = std::make_shared<NatGwInfo>(id, subnet_id, answer_text(address, "PublicIp", address_what),
                                              answer_text(address, "PrivateIp", address_what));
    // Gateways may share a subnet; its id goes into the request once.
    if (std::find(subnet_ids.begin(), subnet_ids.end(), subnet_id) == subnet_ids.end()) {
      subnet_ids.push_back(subnet_id);
    }
    infos[id] = std::move(record);
  }
  if (subnet_ids.empty()) {
    log.error("  **Error** No available public NAT gateway found in " + vpc);
    throw platform::ExitRequest{1};
  }

  std::map<std::string, std::pair<std::string, std::string>> subnets;  // id -> (CIDR, zone)
  const ordered_json answer = ec2_client.call("DescribeSubnets", {{"SubnetIds", subnet_ids}});
  const ordered_json& listed = answer.at("Subnets");
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const ordered_json& s = listed[i];
    const std::string& id =
        answer_text(s, "SubnetId", "subnet " + std::to_string(i + 1) + " in the DescribeSubnets answer");
    const std::string what = "subnet " + id + " in the DescribeSubnets answer";
    subnets[id] = {answer_text(s, "CidrBlock", what), answer_text(s, "AvailabilityZone", what)};
  }

  for (auto& [id, record] : infos) {
    auto found = subnets.find(record->subnet_id);
    // The zone and CIDR are needed later, so a gateway whose subnet is missing stops the run
    // rather than going on half filled.
    if (found == subnets.end()) {
      throw std::runtime_error("the DescribeSubnets answer has no subnet " + record->subnet_id +
                               " of NAT gateway " + id);
    }
    record->subnet_cidr = found->second.first;
    record->az = found->second.second;
  }
  return infos;
}

// Joins the history with the live gateways. A virtual entry gives a record of its own, and an
// ordinary entry with a target_spoke gives the record of that target. Entries without a target put
// their eip in eipList, and a live gateway is taken over only if its public address is in that
// list. For example, with a single ordinary entry that has address A and no target, the live
// gateway at A is kept and one at B is dropped.
NatGwInfos Nat::filterByNatgwInHistory(const FinderOptions& args, const NatGwInfos& natGwInfos) {
  auto& log = nat_logger();
  const std::string path = args.backup_folder + "/history.json";
  NatGwInfos virtualNatGwInfos;
  std::vector<std::string> eipList;
  try {
    const ordered_json history = read_history(path);
    for (std::size_t i = 0; i < history.size(); ++i) {
      const ordered_json& entry = history[i];
      const std::string where = "natgws entry " + std::to_string(i);
      const std::string& id = history_text(entry, "nat_gw_id", where);
      const bool is_virtual = Globals::is_virtual_natgw(id);
      // Applies to virtual entries too, so this comes before the split below.
      if (!has_target(entry)) eipList.push_back(history_text(entry, "eip", where));
      // The virtual test comes first: a virtual entry with a target gives its own record, not that
      // of the target.
      if (is_virtual) {
        virtualNatGwInfos[id] = history_record(entry, where);
      } else if (has_target(entry)) {
        const ordered_json& target = entry["target_spoke"];
        if (!target.is_object()) throw HistoryError(where + " has a \"target_spoke\" that is not an object");
        auto record = history_record(target, where + " target_spoke");
        // std::move is only a cast, so record is still whole when its id is read for the key; the
        // move happens in the assignment.
        virtualNatGwInfos[record->nat_gw_id] = std::move(record);
      }
    }
  } catch (const HistoryError& e) {
    log.error("  **Error** failed to read natgws from " + path + ": " + e.what());
    throw platform::ExitRequest{1};
  }

  NatGwInfos result;
  for (const auto& [id, record] : virtualNatGwInfos) result[id] = record;
  // Runs second, so a live gateway that passes replaces a history record with the same id and
  // brings its private address with it.
  for (const auto& [id, record] : natGwInfos) {
    if (std::find(eipList.begin(), eipList.end(), record->nat_gw_public_ip) != eipList.end()) result[id] = record;
  }
  return result;
}

void Nat::findNatGws(const FinderOptions& args, const platform::aws::Client& ec2_client,
                     const platform::aws::Client& s3_client) {
  auto& log = nat_logger();
  NatGwInfos natGwInfos = get_natgw_infos(ec2_client, args.vpc);

  const std::string history_path = args.backup_folder + "/history.json";
  std::error_code ec;
  // The listing for args.info shows the live gateways, so the history is left aside.
  if (!args.info && std::filesystem::exists(history_path, ec)) {
    log.info("- found " + history_path);
    natGwInfos = filterByNatgwInHistory(args, natGwInfos);
  }

  // Must run before the loop below, which decides by the private_subnets of each record.
  commaws::get_private_subnets(ec2_client, args, natGwInfos, "NatGatewayId");

  struct Candidate {
    std::string subnet_cidr, subnet_id;
  };
  std::map<std::string, std::vector<Candidate>> az_2_subnet_map;
  bool _VIRTUAL_NATGW_FOUND = false;

  for (auto& [id, record] : natGwInfos) {
    NatGwInfo& r = *record;
    // A virtual gateway gets its subnet in the second pass, from the pool that this loop fills.
    if (Globals::is_virtual_natgw(r.nat_gw_id)) {
      _VIRTUAL_NATGW_FOUND = true;
      continue;
    }
    if (r.private_subnets.empty()) {
      if (args.info) {
        log.info("- No private subnet points to NAT gw " + r.nat_gw_id + " " + r.nat_gw_public_ip);
      } else {
        log.error("  **Error** cannot find a private subnet that points to NAT gw " + r.nat_gw_id);
      }
      continue;
    }
    const ordered_json subnets = ec2_client.call("DescribeSubnets", {{"SubnetIds", r.private_subnets}}).at("Subnets");

    if (args.info) {
      std::vector<ordered_json> sorted(subnets.begin(), subnets.end());
      // CIDR blocks compare as text, not as numbers, so a part of 10 sorts before a part of 2.
      std::stable_sort(sorted.begin(), sorted.end(), [](const ordered_json& a, const ordered_json& b) {
        return a.at("CidrBlock").get<std::string>() < b.at("CidrBlock").get<std::string>();
      });
      log.info("- " + r.nat_gw_id + " " + r.nat_gw_public_ip + " assigned to subnet(s):");
      for (const auto& s : sorted) {
        log.info("  " + s.at("CidrBlock").get<std::string>() + " " + s.at("AvailabilityZone").get<std::string>() +
                 " " + s.at("SubnetId").get<std::string>() + first_name_tag(s));
      }
      continue;
    }

    if (_VIRTUAL_NATGW_FOUND) {
      for (const auto& s : subnets) {
        az_2_subnet_map[s.at("AvailabilityZone").get<std::string>()].push_back(
            {s.at("CidrBlock").get<std::string>(), s.at("SubnetId").get<std::string>()});
      }
    }
    for (const auto& s : subnets) {
      // Only a subnet in the gateway's own zone will do, and the first one in answer order is
      // taken.
      if (s.at("AvailabilityZone").get<std::string>() != r.az) continue;
      r.private_subnet_cidr = s.at("CidrBlock").get<std::string>();
      r.private_subnet_id = s.at("SubnetId").get<std::string>();
      r.private_subnet_gw_ip = platform::ipv4::second_address(r.private_subnet_cidr);
      break;
    }
    // Logged but not fatal: the record stays in the written list with empty private_subnet fields.
    if (r.private_subnet_id.empty()) {
      log.error("  **Error** cannot find a private subnet that points to NAT gw " + r.nat_gw_id + " in the same AZ " +
                r.az);
    }
  }

  // Ends the listing with code 0 before anything is written or uploaded.
  if (args.info) throw platform::ExitRequest{0};

  if (_VIRTUAL_NATGW_FOUND) {
    for (auto& [id, record] : natGwInfos) {
      NatGwInfo& v = *record;
      if (!Globals::is_virtual_natgw(v.nat_gw_id)) continue;
      // Virtual gateways of one zone all get the same subnet, the first that was put in that
      // zone's pool.
      auto pool = az_2_subnet_map.find(v.az);
      if (pool == az_2_subnet_map.end()) {
        log.error("  **Error** cannot find a private subnet that points to NAT gw " + v.nat_gw_id +
                  " in the same AZ " + v.az);
        continue;
      }
      // A pool exists only once a candidate was pushed into it, so front() is valid.
      const Candidate& first = pool->second.front();
      v.private_subnet_cidr = first.subnet_cidr;
      v.private_subnet_id = first.subnet_id;
      v.private_subnet_gw_ip = platform::ipv4::second_address(first.subnet_cidr);
    }
  }

  ordered_json records = ordered_json::array();
  for (const auto& [id, record] : natGwInfos) records.push_back(record->toDict());
  core::test_config::write(Globals::TEST_CONFIG, records, &log);

  // Comes after the write; without a bucket name nothing is uploaded.
  if (args.s3_bucket && !args.s3_bucket->empty()) {
    S3BackupCmd(s3_client, ".", *args.s3_bucket, args.backup_folder + "/" + args.output_test_config).uploadAFile();
    S3BackupCmd(s3_client, ".", *args.s3_bucket, args.backup_folder + "/log/vantorel_trialkit.log").uploadAFile();
  }
}

}  // namespace vantorel_trialkit::bin::lib
