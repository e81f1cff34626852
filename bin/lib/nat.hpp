#pragma once
// NAT gateway discovery: the record of one NAT gateway under test (NatGwInfo) and the operations
// of the `natgw` run of subnetscout (Nat): the VPC's available public NAT gateways, the history
// filter of BACKUP/history.json, and the run that picks one private test subnet behind each
// gateway, in the gateway's own zone, and writes the test configuration file.
//
//   using namespace vantorel_trialkit::bin;
//   core::Globals::TEST_CONFIG = "backup/subnet.config";
//   lib::Nat::findNatGws(args, ec2_client, s3_client);
//
// Virtual NAT gateways (ids starting with a prefix of Globals::VIRTUAL_NATGW, taken from the
// history file) have no routes of their own: each borrows the first subnet of its zone among
// the subnets routed through the gateways that come after the first virtual one.
//
// "Ends the process with status N" is a thrown platform::ExitRequest{N}. Errors of the AWS layer
// reach the caller. Log lines go through the logger "vantorel_trialkit.bin.lib.nat".
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/lib/FinderOptions.hpp"
#include "bin/lib/sharedkit_aws.hpp"
#include "platform/aws/aws.hpp"

namespace vantorel_trialkit::bin::lib {

class NatGwInfo {
 public:
  // Arguments in this order: id, subnet, public address, private address.
  NatGwInfo(std::string nat_gw_id, std::string subnet_id, std::string public_ip,
            std::optional<std::string> private_ip);

  std::string nat_gw_id;
  std::optional<std::string> nat_gw_ip;  // absent for gateways taken from history.json
  std::string nat_gw_public_ip;
  std::string subnet_id;
  std::optional<std::string> subnet_cidr = std::nullopt;
  std::string private_subnet_id = "";
  std::vector<std::string> private_subnets = {};
  std::string private_subnet_cidr = "";
  std::string private_subnet_gw_ip = "";
  std::string az = "";

  // The NAT test record of test.config: nat_gw_id, gw_private_ip, gw_public_ip, gw_subnet_id,
  // gw_subnet_cidr, private_subnet_id, private_subnet_cidr, private_subnet_gw_ip (absent fields
  // as null).
  nlohmann::ordered_json toDict() const;
};

// NAT gateway id -> record, in insertion order (the order of the passes and of the file). Records
// are shared: the history filter keeps the live records themselves, not copies.
using NatGwInfos = GwInfoMap<std::shared_ptr<NatGwInfo>>;

class Nat {
 public:
  Nat() = delete;

  // The "NatGateways" of one DescribeNatGateways request for the VPC's available gateways
  // (filters vpc-id, state and, with a tag "KEY:VALUE", tag:KEY = VALUE; text after a second ":"
  // is ignored). A tag without ":" throws std::invalid_argument before any request.
  static nlohmann::ordered_json get_existing_natgws(const platform::aws::Client& ec2_client,
                                                    const std::optional<std::string>& nat_gw_tag,
                                                    const std::string& vpc);

  // The VPC's available public NAT gateways, in answer order, with subnet CIDR and zone. None:
  // error line and ExitRequest{1}. A description without a field that EC2 always sends (its
  // ConnectivityType included) or a subnet answer without one: std::runtime_error naming the
  // gateway or subnet and the field, before any record is handed out.
  static NatGwInfos get_natgw_infos(const platform::aws::Client& ec2_client, const std::string& vpc);

  // The gateways under test by args.backup_folder + "/history.json": its virtual gateways and
  // "target_spoke" gateways first, then the live gateways whose public address an entry without
  // target names. The input map is left as it was. A history that cannot be read (a folder, no
  // permission), is no JSON, or has not the expected shape: error line and ExitRequest{1}.
  static NatGwInfos filterByNatgwInHistory(const FinderOptions& args, const NatGwInfos& natGwInfos);

  // The whole `natgw` run (see above); with args.info a listing and ExitRequest{0}. Writes
  // Globals::TEST_CONFIG and, with args.s3_bucket, uploads it and the run log file.
  static void findNatGws(const FinderOptions& args, const platform::aws::Client& ec2_client,
                         const platform::aws::Client& s3_client);
};

}  // namespace vantorel_trialkit::bin::lib
