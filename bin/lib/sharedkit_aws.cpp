/*
 * Walks the route tables of a VPC once, lets the first route to a known gateway decide for its
 * table, and reports subnets through append: explicitly associated ones table by table, then those
 * left to the main table. Gateway records stay behind the two callbacks.
 */
#include "bin/lib/sharedkit_aws.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace vantorel_trialkit::bin::lib::sharedkit_aws_detail {

using nlohmann::ordered_json;

void resolve_private_subnets(const Call& call, const std::string& vpc, const std::string& route_target,
                             const std::function<bool(const std::string&)>& is_gateway,
                             const std::function<void(const std::string&, const std::string&)>& append) {
  auto vpc_filter = [&] {
    return ordered_json{{"Filters", ordered_json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}};
  };
  ordered_json tables = call("DescribeRouteTables", vpc_filter());
  // Gathers subnets from every table, even one without a matching route, so that none of them is
  // later counted under the main table.
  std::vector<std::string> all_explicit_assoc_subnets;
  std::optional<std::string> main_rtb_intf;
  for (const auto& table : tables.value("RouteTables", ordered_json::array())) {
    std::vector<std::string> explicit_assoc_subnets;
    bool is_main_rtb = false;
    for (const auto& assoc : table.value("Associations", ordered_json::array())) {
      if (assoc.contains("SubnetId")) {
        std::string subnet = assoc["SubnetId"].get<std::string>();
        explicit_assoc_subnets.push_back(subnet);
        all_explicit_assoc_subnets.push_back(subnet);
      }
      // Tested apart from "SubnetId", since the main table can also hold explicit associations.
      if (assoc.value("Main", false)) is_main_rtb = true;
    }
    for (const auto& route : table.value("Routes", ordered_json::array())) {
      auto it = route.find(route_target);
      // Routes to another kind of target lack this field and are passed over.
      if (it == route.end() || !it->is_string()) continue;
      std::string target = it->get<std::string>();
      if (!is_gateway(target)) continue;
      for (const auto& s : explicit_assoc_subnets) append(target, s);
      if (is_main_rtb) main_rtb_intf = target;
      // Later routes are ignored, so a table feeds at most one gateway.
      break;
    }
  }
  // Unassociated subnets then reach no known gateway, and the second request is spared.
  if (!main_rtb_intf) return;
  ordered_json subnets = call("DescribeSubnets", vpc_filter());
  for (const auto& subnet : subnets.value("Subnets", ordered_json::array())) {
    std::string id = subnet.value("SubnetId", "");
    if (std::find(all_explicit_assoc_subnets.begin(), all_explicit_assoc_subnets.end(), id) ==
        all_explicit_assoc_subnets.end()) {
      append(*main_rtb_intf, id);
    }
  }
}

}  // namespace vantorel_trialkit::bin::lib::sharedkit_aws_detail
