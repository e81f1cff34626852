// Placeholder bodies; the operations are filled in step by step.
#include "bin/testfleet/resources.hpp"

#include <stdexcept>

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace vantorel_trialkit::bin::testfleet {

std::string key_pair_name(const std::string& vpc_id) { throw std::logic_error("not implemented"); }
std::string key_file_path(const std::string& backup_folder, const std::string& vpc_id) { throw std::logic_error("not implemented"); }
ResourceSettings settings() { throw std::logic_error("not implemented"); }
ResourceSettings set_settings(ResourceSettings s) { throw std::logic_error("not implemented"); }
SessionOrFailure start_aws_session(const std::string& assume_role, const std::optional<std::string>& profile) { throw std::logic_error("not implemented"); }
nlohmann::ordered_json get_aws_metadata() { throw std::logic_error("not implemented"); }
void getPemKeyFromSSM(const Client& ssm_client, const std::string& pemkey, const FleetOptions& args) { throw std::logic_error("not implemented"); }
TestInstanceLookup getEc2(const Client& ec2_client, const std::string& subnet_id) { throw std::logic_error("not implemented"); }
std::optional<std::vector<std::string>> getAllEc2InVpc(const Client& ec2_client, const std::string& vpc_id) { throw std::logic_error("not implemented"); }
std::string getVpcId(const Client& ec2_client, const std::string& subnet_id) { throw std::logic_error("not implemented"); }
std::string getAMIByName(const Client& ec2_client, const FleetOptions& args) { throw std::logic_error("not implemented"); }
std::string getAMI(const Client& ssm_client, const FleetOptions& args) { throw std::logic_error("not implemented"); }
std::string trust_policy_document() { throw std::logic_error("not implemented"); }
std::string s3_policy_document() { throw std::logic_error("not implemented"); }
std::string createS3Policy(const Client& iam_client, const FleetOptions& args, const std::optional<Client>& sts_client) { throw std::logic_error("not implemented"); }
std::optional<nlohmann::ordered_json> createEc2Role(const Client& iam_client, const std::string& policy_arn) { throw std::logic_error("not implemented"); }
void createInstanceProfile(const Client& iam_client) { throw std::logic_error("not implemented"); }
void deleteInstanceProfile(const Client& iam_client) { throw std::logic_error("not implemented"); }
std::optional<std::string> getSgId(const Client& ec2_client, const std::string& vpc_id, const std::string& sg_name) { throw std::logic_error("not implemented"); }
std::optional<std::string> createSG(const Client& ec2_client, const std::string& vpc_id, const FleetOptions& args) { throw std::logic_error("not implemented"); }
std::optional<std::string> createPrivateInfSG(const Client& ec2_client, const std::string& vpc_id, const FleetOptions& args) { throw std::logic_error("not implemented"); }
void deleteSG(const Client& ec2_client, const std::string& sgId, const FleetOptions& args) { throw std::logic_error("not implemented"); }
std::string createKeyPair(const Client& ec2_client, const Client& s3_client, const std::string& vpcId, const FleetOptions& args) { throw std::logic_error("not implemented"); }
std::map<std::string, std::string> getAwsKey(const Client& ec2_client, const std::string& vpcId) { throw std::logic_error("not implemented"); }
void deleteKeyPair(const Client& ec2_client, const std::string& keyname, const FleetOptions& args) { throw std::logic_error("not implemented"); }
void populateTags(nlohmann::ordered_json& data, const std::optional<std::string>& rt_tags) { throw std::logic_error("not implemented"); }
void createNetworkfInterface(const Client& ec2_client, const std::string& instance_id, const std::string& subnet_id, const std::optional<std::string>& sg_id, const FleetOptions& args) { throw std::logic_error("not implemented"); }
void deleteAttachment(const Client& ec2_client, const std::optional<std::string>& attachment_id, const std::string& subnet_id, const FleetOptions& args) { throw std::logic_error("not implemented"); }
void deleteNetworkInterface(const Client& ec2_client, const std::optional<std::string>& network_interface_id, const FleetOptions& args) { throw std::logic_error("not implemented"); }
nlohmann::ordered_json getNetworkInterfaces(const Client& ec2_client, const std::string& vpc_id) { throw std::logic_error("not implemented"); }
void associateEIP(const Client& ec2_client, const std::string& networkInfId, const FleetOptions& args) { throw std::logic_error("not implemented"); }
std::optional<std::string> getEipAllocationId(const Client& ec2_client, const std::string& insId, const std::string& public_ip) { throw std::logic_error("not implemented"); }
void releaseEIP(const Client& ec2_client, const std::string& eip, const std::string& eipAllocIp, const std::string& insId, const FleetOptions& args) { throw std::logic_error("not implemented"); }

}  // namespace vantorel_trialkit::bin::testfleet
