#pragma once
// ControllerSSH: a test script's handle on the controller host. It owns one SSHCmd session to the
// controller (user "ubuntu", key file) and reaches the gateways that the controller manages
// through it: every gateway command is relayed by the controller host over SSH with the
// gateway's key (send_ssh_gateway_command), between switching the gateway's SSH access on and off
// with the controller's command-line interface.
//
//   ControllerSSH ctl("203.0.113.5", "/keys/controller.pem");
//   ctl.check_gateway_braidnet_routes("gw1", "10.1.2.3", {"10.1.0.0/16"});
//   ctl.check_gateway_braidnet_routes("gw1", "10.1.2.3", {"10.1.0.0/16"}, {.ha = false});
//   ctl.download_vantorel_logs("/tmp/run1/", "a");
//
// The checks return true or false and log the first failure at error level; they never raise.
// Gateway names, connection names, addresses and CIDRs that go into a command are checked before
// anything is sent (see gateway_hop.hpp); a refused value gives an error line and the operation's
// failure result. CIDRs that only go into a search pattern may be any text ("default" included).
//
// The relay's fixed pauses go through platform::hooks::sleep. A test can substitute the relay
// (send_ssh_gateway_command and send_gateway_change) or the controller-host command channel
// (controller_command) in a subclass, built with the protected constructor that connects nothing.
#include <optional>
#include <string>
#include <vector>

#include "platform/logging/logging.hpp"
#include "test_utils/probekit/SSHCmd.hpp"
#include "test_utils/probekit/types.hpp"

namespace vantorel_trialkit::test_utils {

class ControllerSSH {
 public:
  using CidrList = std::vector<std::string>;

  // Flags of the multipath route checks, by name.
  struct BraidnetArgs {
    bool fastweave = false;
    bool ha = true;
    bool peer_ha = true;
  };
  struct OneTunnelDownArgs {
    bool fastweave = false;
    bool ha = true;
  };
  // Optional arguments of the active-backup checks, by name.
  struct ActiveBackupMetricArgs {
    std::vector<std::string> metric_list = {};
    CidrList cidr_list = {};
  };
  struct ActiveBackupArgs {
    CidrList vgw_cidr_list = {};
    CidrList bgp_cidr_list = {};
    std::string active_gw = "primary_gw";
  };
  struct TunnelDownArgs {
    CidrList vgw_cidr_list = {};
    CidrList bgp_cidr_list = {};
    std::string active_gw = "backup_gw";
  };
  struct TransitPeeringArgs {
    bool braidnet = false;
    bool fastweave = false;
  };

  // 1. Stores the fields and connects the session as "ubuntu" with the key file. A failed
  // connection is logged by the session; the handle is complete either way.
  ControllerSSH(const std::string& public_ip, const std::string& key_file);
  virtual ~ControllerSSH() = default;
  ControllerSSH(const ControllerSSH&) = delete;
  ControllerSSH& operator=(const ControllerSSH&) = delete;

  // 2. Connects the session again with the stored address and key file; true whatever the outcome.
  bool reconnect();

  // 3. Runs `gw_cmd` on the gateway through the controller host: access on, key choice (".pem"
  // with a 5 s pause, else ".key" with 20 s), up to three tries (5 s after each empty one),
  // access off on every path. The output of the last try: the first non-empty one, else the
  // third (empty, or std::nullopt when the session could not run it).
  virtual OutputLines send_ssh_gateway_command(const std::string& gw_name, const std::string& gw_public_ip,
                                               const std::string& gw_cmd);

  // 4. The same key choice and tries without switching access; once a try gives output the
  // command is run again piped into "wc -l" on the controller host, and that count is returned.
  OutputLines send_ssh_gateway_command_with_wc(const std::string& gw_name, const std::string& gw_public_ip,
                                               const std::string& gw_cmd);

  // 5-6. Firewall block of one source address on the gateway's INPUT chain, and its removal.
  bool gateway_block_an_address(const std::string& gw_name, const std::string& gw_public_ip,
                                const std::string& block_ip);
  bool gateway_delete_block_an_address(const std::string& gw_name, const std::string& gw_public_ip,
                                       const std::string& block_ip);

  // 7. Every CIDR has its primary multipath group (metric 100) and, with `ha`, the backup link
  // route (metric 200).
  bool check_gateway_braidnet_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                     const CidrList& cidr_list, bool fastweave = false, bool ha = true,
                                     bool peer_ha = true);
  bool check_gateway_braidnet_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                     const CidrList& cidr_list, const BraidnetArgs& args);

  // 8. Metric test on fetched "ip route" output: one tunnel route for every CIDR and metric.
  bool check_gateway_active_backup_routes_metric(const OutputLines& output,
                                                 const std::vector<std::string>& metric_list = {},
                                                 const CidrList& cidr_list = {});
  // By name: name the type, ControllerSSH::ActiveBackupMetricArgs{.cidr_list = {...}}.
  bool check_gateway_active_backup_routes_metric(const OutputLines& output, const ActiveBackupMetricArgs& args);

  // 9-11. Active-backup route checks of a gateway and its HA partner (gw_name + "-hagw").
  bool check_gateway_active_backup_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                          const std::string& ha_gw_pub_ip, const CidrList& vgw_cidr_list = {},
                                          const CidrList& bgp_cidr_list = {},
                                          const std::string& active_gw = "primary_gw");
  bool check_gateway_active_backup_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                          const std::string& ha_gw_pub_ip, const ActiveBackupArgs& args);
  bool check_gateway_active_backup_tunnel_down_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                                      const std::string& ha_gw_pub_ip,
                                                      const CidrList& vgw_cidr_list = {},
                                                      const CidrList& bgp_cidr_list = {},
                                                      const std::string& active_gw = "backup_gw");
  bool check_gateway_active_backup_tunnel_down_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                                      const std::string& ha_gw_pub_ip, const TunnelDownArgs& args);
  bool check_gateway_active_backup_gateway_down_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                                       const CidrList& bgp_cidr_list = {});

  // 12-14. Default routes of an active-backup pair by metric.
  bool check_gateway_active_backup_default_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                                  const std::string& ha_gw_pub_ip);
  bool check_gateway_active_backup_ext_default_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                                      const std::string& ha_gw_pub_ip);
  bool check_gateway_active_backup_default_routes_from_peer(const std::string& gw_name,
                                                            const std::string& gw_public_ip,
                                                            const std::string& ha_gw_pub_ip);

  // 15. "ip route show CIDR" on the gateway, its lines unchecked.
  OutputLines get_gateway_braidnet_metric(const std::string& gw_name, const std::string& gw_public_ip,
                                          const std::string& cidr);

  // 16-17. Each CIDR routed over the backup link alone (metric 200), or the primary link alone (100).
  bool check_gateway_backup_link_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                        const CidrList& cidr_list);
  bool check_gateway_primary_link_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                         const CidrList& cidr_list);

  // 18-19. The default route's multipath group (metric 40) with its backup (80), and on a transit
  // gateway the further route (90).
  bool check_spoke_gateway_default_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                          bool fastweave = false, bool ha = true, bool peer_ha = true);
  bool check_spoke_gateway_default_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                          const BraidnetArgs& args);
  bool check_transit_gateway_default_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                            bool fastweave = false, bool ha = true, bool peer_ha = true);
  bool check_transit_gateway_default_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                            const BraidnetArgs& args);

  // 20. The multipath group while half of its next hops are "dead linkdown".
  bool check_gateway_braidnet_routes_with_onetunneldown(const std::string& gw_name, const std::string& gw_public_ip,
                                                        const CidrList& cidr_list, bool fastweave = false,
                                                        bool ha = true);
  bool check_gateway_braidnet_routes_with_onetunneldown(const std::string& gw_name, const std::string& gw_public_ip,
                                                        const CidrList& cidr_list, const OneTunnelDownArgs& args);

  // 21. VGW routes of a transit gateway ("0.0.0.0/0": metrics 40, 50, 80; others: 100, 125). The
  // flags are accepted and not used.
  bool check_transit_braidnet2_0_vgw_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                            const CidrList& cidr_list, bool fastweave = false, bool ha = true,
                                            bool peer_ha = true);
  bool check_transit_braidnet2_0_vgw_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                            const CidrList& cidr_list, const BraidnetArgs& args);

  // 22. Transit-peering routes: multipath (with `braidnet`) or two scope-link routes.
  bool check_transit_gateway_transit_peering_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                                    const CidrList& cidr_list, bool braidnet = false,
                                                    bool fastweave = false);
  bool check_transit_gateway_transit_peering_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                                    const CidrList& cidr_list, const TransitPeeringArgs& args);

  // 23. Every CIDR gone from the route table ("0.0.0.0/0": the gateway's own eth0 defaults back).
  bool check_gateway_routes_removed(const std::string& gw_name, const std::string& gw_public_ip,
                                    const CidrList& cidr_list);
  // 24. Every CIDR routed via a next hop on eth1.
  bool check_transit_gw_tgw_routes(const std::string& gw_name, const std::string& gw_public_ip,
                                   const CidrList& cidr_list);

  // 25-28. Policy rules and connection route tables of a transit gateway.
  bool check_transit_gateway_ip_rule_list_default(const std::string& gw_name, const std::string& gw_public_ip);
  bool check_transit_gateway_ip_rule_list_edge_segmentation(const std::string& gw_name,
                                                            const std::string& gw_public_ip,
                                                            const std::string& tpx_conn_name,
                                                            long long neighbor_amount);
  bool check_transit_gateway_route_tables_default(const std::string& gw_name, const std::string& gw_public_ip,
                                                  const std::string& tpx_conn_name);
  bool check_transit_gateway_route_tables_added_entries(const std::string& gw_name, const std::string& gw_public_ip,
                                                        const std::string& tpx_conn_name,
                                                        const CidrList& cidr_list);

  // 29. Gateway names of the controller's inventory folder, in the SFTP listing's order.
  std::vector<std::string> get_all_gateways();
  // 30. Controller and gateway logs into two local archives: local_dir + "controller_" +
  // name_suffix + ".tar.zip" and local_dir + "gateways_" + name_suffix + ".tar.zip". `gws`
  // absent: every gateway of the inventory. SFTP errors reach the caller.
  void download_vantorel_logs(const std::string& local_dir, const std::string& name_suffix,
                              const std::optional<std::vector<std::string>>& gws = std::nullopt);
  void download_vantorel_logs(const std::string& local_dir, const std::string& name_suffix,
                              const std::vector<std::string>& gws) {
    download_vantorel_logs(local_dir, name_suffix, std::optional<std::vector<std::string>>(gws));
  }
  // 31. One file from the controller host to the local path `local_dir` (file name included);
  // errors reach the caller.
  void download_file(const std::string& remote_file, const std::string& local_dir);
  // 32. One gateway's logs into /home/ubuntu/logs/gateways/GW/ on the controller host.
  void collect_gateway_logs(const std::string& gw_name);
  // 33. The controller's logs into /home/ubuntu/logs/controller on the controller host.
  void collect_controller_logs();
  // 34. Closes the session when its transport is active.
  void ssh_disconnect();

  platform::logging::Logger& logger;
  std::string public_ip;
  std::string key_file;
  SSHCmd controller;

 protected:
  // For subclasses that substitute the relay or the command channel: connects nothing.
  struct Unconnected {};
  ControllerSSH(const std::string& public_ip, const std::string& key_file, Unconnected);

  // One shell command on the controller host; controller.send_command by default.
  virtual OutputLines controller_command(const std::string& cmd);

  // A command that changes the gateway (the firewall's add and delete): relayed like
  // send_ssh_gateway_command but tried once. Such commands print nothing when they succeed, and
  // the relay's retries would run them three times (three rules appended, or rules deleted by a
  // number that the first deletion gave to another rule).
  virtual OutputLines send_gateway_change(const std::string& gw_name, const std::string& gw_public_ip,
                                          const std::string& gw_cmd);

 private:
  enum class Mode { Retry, Count, Once };
  OutputLines relay(const std::string& gw_name, const std::string& gw_public_ip, const std::string& gw_cmd, Mode mode);
  OutputLines switched_relay(const std::string& gw_name, const std::string& gw_public_ip, const std::string& gw_cmd,
                             Mode mode);
};

}  // namespace vantorel_trialkit::test_utils
