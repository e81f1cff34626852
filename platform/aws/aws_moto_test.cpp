// Every served operation against moto, each request passing the signature gate; credentials
// from a role profile through moto's STS; waiters and the instance resource.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/aws/aws.hpp"
#include "platform/util/recording_sleep.hpp"
#include "tests/moto/moto_env.hpp"

namespace aws = platform::aws;
using nlohmann::ordered_json;

namespace {

const char* kImage = "ami-0d1000000000000d1";  // from tests/moto/amis.json

// Shared setup for the tests below: an EC2 client on a default session, with every request counted
// by the signature gate. Members are built in declaration order, so env_ exists before session_
// reads its settings, and session_ exists before ec2_ is made from it. Keep that order when adding
// members.
class MotoTest : public ::testing::Test {
 protected:
  // Runs after the members are built. The baseline is read after the reset, so whatever the gate
  // counted up to that point is not charged to this test.
  void SetUp() override {
    vtk_moto::reset();
    before_ = vtk_moto::gate_stats();
  }
  // The gate's counters run on across tests, so only the difference from the baseline matters. The
  // check on "checked" is strict: a test that sends no request at all fails here.
  void TearDown() override {
    auto after = vtk_moto::gate_stats();
    EXPECT_GT(after.checked, before_.checked) << "no request went through the gate";
    EXPECT_EQ(after.failed, before_.failed);
    // Starts at the old length so that only this test's failures are printed. With 2 entries
    // before and 3 after, failures[2] alone is reported.
    for (std::size_t i = before_.failures.size(); i < after.failures.size(); ++i) ADD_FAILURE() << after.failures[i];
  }
  // Gives a list holding one filter, for instance [{"Name": "vpc-id", "Values": ["vpc-1"]}].
  // Inside array(), the list of two name/value pairs becomes an object, while {value} with its
  // single text becomes an array.
  ordered_json filter(const std::string& name, const std::string& value) {
    return ordered_json::array({{{"Name", name}, {"Values", {value}}}});
  }

  vtk_moto::Environment env_;
  vtk_moto::GateStats before_;
  // Holds the pauses requested during the test; the life cycle test reads it to show that no
  // waiter had to pause.
  platform::hooks::RecordingSleep sleeps_;
  aws::Session session_;
  // An EC2 client without a region throws NoRegionError, so the environment must supply a region
  // before any test of this fixture can start.
  aws::Client ec2_ = session_.client("ec2");
};

TEST_F(MotoTest, Ec2NetworkOperations) {
  // auto copies the list out of the temporary answer. A reference to it would dangle once the
  // statement ends.
  auto vpcs = ec2_.call("DescribeVpcs")["Vpcs"];
  ASSERT_FALSE(vpcs.empty());
  // Converting to std::string also acts as a check: a missing member reads as null, and the
  // conversion then throws and ends the test instead of passing on an empty id.
  std::string vpc = ec2_.call("CreateVpc", {{"CidrBlock", "10.20.0.0/16"}})["Vpc"]["VpcId"];
  std::string sub_a = ec2_.call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.20.1.0/24"},
                                                 {"AvailabilityZone", "us-east-1a"}})["Subnet"]["SubnetId"];
  // Leaves out the availability zone, so the optional member is covered both given (sub_a) and
  // absent.
  std::string sub_b = ec2_.call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.20.2.0/24"}})["Subnet"]["SubnetId"];
  auto subnets = ec2_.call("DescribeSubnets", {{"Filters", filter("vpc-id", vpc)}})["Subnets"];
  ASSERT_EQ(subnets.size(), 2u);
  EXPECT_EQ(subnets[0]["VpcId"], vpc);

  std::string igw = ec2_.call("CreateInternetGateway")["InternetGateway"]["InternetGatewayId"];
  ec2_.call("AttachInternetGateway", {{"InternetGatewayId", igw}, {"VpcId", vpc}});
  // A private NAT gateway needs no Elastic IP allocation, so no address has to be created first.
  auto nat = ec2_.call("CreateNatGateway", {{"SubnetId", sub_a}, {"ConnectivityType", "private"}})["NatGateway"];
  std::string nat_id = nat["NatGatewayId"];
  // This operation names its member "Filter", in the singular, unlike the "Filters" of the other
  // Describe calls here.
  auto nats = ec2_.call("DescribeNatGateways", {{"Filter", filter("vpc-id", vpc)}})["NatGateways"];
  ASSERT_EQ(nats.size(), 1u);
  EXPECT_EQ(nats[0]["NatGatewayId"], nat_id);
  EXPECT_EQ(nats[0]["SubnetId"], sub_a);
  EXPECT_EQ(nats[0]["ConnectivityType"], "private");

  std::string rtb = ec2_.call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
  ec2_.call("CreateRoute", {{"RouteTableId", rtb}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", nat_id}});
  std::string assoc = ec2_.call("AssociateRouteTable", {{"RouteTableId", rtb}, {"SubnetId", sub_b}})["AssociationId"];
  // rfind with position 0 can match only at the start, so a result of 0 means the id begins with
  // the prefix.
  EXPECT_EQ(assoc.rfind("rtbassoc-", 0), 0u);
  auto tables = ec2_.call("DescribeRouteTables", {{"Filters", filter("vpc-id", vpc)}})["RouteTables"];
  // Two tables are expected: the main one that comes with the VPC and the one created above.
  ASSERT_EQ(tables.size(), 2u);
  bool found = false;
  for (const auto& t : tables) {
    // The order of the answer is not relied on. The table that is not ours has to be the VPC's
    // main one, which its first association marks.
    if (t["RouteTableId"] != rtb) {
      EXPECT_EQ(t["Associations"][0]["Main"], true);
      continue;
    }
    found = true;
    EXPECT_EQ(t["Associations"][0]["SubnetId"], sub_b);
    bool nat_route = false;
    // value() with a default is needed because routes such as the VPC's local one have no
    // NatGatewayId, and operator[] on a const object must not be used with an absent key.
    for (const auto& r : t["Routes"]) nat_route = nat_route || r.value("NatGatewayId", "") == nat_id;
    EXPECT_TRUE(nat_route);
  }
  // Without this the loop would pass even if the new table were not in the answer.
  EXPECT_TRUE(found);
}

TEST_F(MotoTest, Ec2InstanceLifeCycle) {
  std::string vpc = ec2_.call("CreateVpc", {{"CidrBlock", "10.30.0.0/16"}})["Vpc"]["VpcId"];
  std::string subnet = ec2_.call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.30.1.0/24"}})["Subnet"]["SubnetId"];

  // The private key text comes only with the creation answer; later descriptions identify the pair
  // by its fingerprint, which is why the two fingerprints are compared.
  auto key = ec2_.call("CreateKeyPair", {{"KeyName", "fleet-key"}});
  EXPECT_NE(key["KeyMaterial"].get<std::string>().find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(ec2_.call("DescribeKeyPairs", {{"KeyNames", {"fleet-key"}}})["KeyPairs"][0]["KeyFingerprint"],
            key["KeyFingerprint"]);

  std::string sg = ec2_.call("CreateSecurityGroup", {{"GroupName", "fleet-sg"}, {"Description", "test sg"},
                                                     {"VpcId", vpc}})["GroupId"];
  // The extra braces around the permission and around the address range make each a list of one
  // object. FromPort and ToPort are both 22, so the rule opens a single port.
  ec2_.call("AuthorizeSecurityGroupIngress",
            {{"GroupId", sg},
             {"IpPermissions", {{{"IpProtocol", "tcp"}, {"FromPort", 22}, {"ToPort", 22},
                                 {"IpRanges", {{{"CidrIp", "10.0.0.0/8"}, {"Description", "ssh"}}}}}}}});
  auto groups = ec2_.call("DescribeSecurityGroups", {{"GroupIds", {sg}}})["SecurityGroups"];
  ASSERT_EQ(groups.size(), 1u);
  // EC2 answers in XML, where everything is text. Comparing with the number 22 shows that the
  // client has turned the port into a JSON integer, since the text "22" would not be equal.
  EXPECT_EQ(groups[0]["IpPermissions"][0]["FromPort"], 22);
  EXPECT_EQ(groups[0]["IpPermissions"][0]["IpRanges"][0]["CidrIp"], "10.0.0.0/8");

  // MinCount and MaxCount of 1 ask for exactly one instance, so Instances[0] is the whole result.
  auto run = ec2_.call("RunInstances", {{"ImageId", kImage}, {"MinCount", 1}, {"MaxCount", 1},
                                        {"InstanceType", "t3.micro"}, {"KeyName", "fleet-key"},
                                        {"SubnetId", subnet}, {"SecurityGroupIds", {sg}},
                                        {"TagSpecifications", {{{"ResourceType", "instance"},
                                                                {"Tags", {{{"Key", "Name"}, {"Value", "t1"}}}}}}}});
  std::string id = run["Instances"][0]["InstanceId"];
  // Adds a second tag to the "Name" tag set at launch, which gives the 2 tags checked below.
  ec2_.call("CreateTags", {{"Resources", {id}}, {"Tags", {{{"Key", "role"}, {"Value", "probe"}}}}});
  auto desc = ec2_.call("DescribeInstances", {{"InstanceIds", {id}}});
  // This is a reference into desc, so desc has to stay a named variable for as long as inst is
  // used.
  const auto& inst = desc["Reservations"][0]["Instances"][0];
  EXPECT_EQ(inst["ImageId"], kImage);
  EXPECT_EQ(inst["KeyName"], "fleet-key");
  EXPECT_EQ(inst["SubnetId"], subnet);
  EXPECT_EQ(inst["Tags"].size(), 2u);
  EXPECT_TRUE(inst["LaunchTime"].is_string());

  std::string eni = ec2_.call("CreateNetworkInterface", {{"SubnetId", subnet}, {"Groups", {sg}},
                                                         {"Description", "second"}})["NetworkInterface"]["NetworkInterfaceId"];
  // Device index 0 is taken by the primary interface that the instance was launched with, so the
  // second one goes to index 1.
  std::string attachment = ec2_.call("AttachNetworkInterface", {{"NetworkInterfaceId", eni}, {"InstanceId", id},
                                                                {"DeviceIndex", 1}})["AttachmentId"];
  auto enis = ec2_.call("DescribeNetworkInterfaces", {{"NetworkInterfaceIds", {eni}}})["NetworkInterfaces"];
  EXPECT_EQ(enis[0]["Attachment"]["InstanceId"], id);

  auto eip = ec2_.call("AllocateAddress", {{"Domain", "vpc"}});
  std::string alloc = eip["AllocationId"];
  // The address is tied to the second interface rather than to the instance id, and the
  // description below must name that same interface.
  std::string eip_assoc = ec2_.call("AssociateAddress", {{"AllocationId", alloc}, {"NetworkInterfaceId", eni}})["AssociationId"];
  EXPECT_FALSE(eip_assoc.empty());
  auto addrs = ec2_.call("DescribeAddresses", {{"AllocationIds", {alloc}}})["Addresses"];
  EXPECT_EQ(addrs[0]["PublicIp"], eip["PublicIp"]);
  EXPECT_EQ(addrs[0]["NetworkInterfaceId"], eni);

  // The answer to the stop request reports the transition, "stopping"; the waiter on the next line
  // is what confirms that the instance has stopped.
  EXPECT_EQ(ec2_.call("StopInstances", {{"InstanceIds", {id}}})["StoppingInstances"][0]["CurrentState"]["Name"], "stopping");
  ec2_.wait("instance_stopped", {{"InstanceIds", {id}}});
  EXPECT_EQ(ec2_.call("StartInstances", {{"InstanceIds", {id}}})["StartingInstances"][0]["InstanceId"], id);
  ec2_.wait("instance_running", {{"InstanceIds", {id}}});
  ec2_.wait("instance_status_ok", {{"InstanceIds", {id}}});
  auto status = ec2_.call("DescribeInstanceStatus", {{"InstanceIds", {id}}})["InstanceStatuses"];
  EXPECT_EQ(status[0]["InstanceState"]["Name"], "running");

  // Order matters in this teardown: the interface is detached before it is deleted, and the group
  // is deleted only after both the interface and the instance that use it are gone.
  ec2_.call("DetachNetworkInterface", {{"AttachmentId", attachment}, {"Force", true}});
  ec2_.call("ReleaseAddress", {{"AllocationId", alloc}});
  ec2_.call("DeleteNetworkInterface", {{"NetworkInterfaceId", eni}});
  ec2_.call("TerminateInstances", {{"InstanceIds", {id}}});
  ec2_.wait("instance_terminated", {{"InstanceIds", {id}}});
  ec2_.call("DeleteSecurityGroup", {{"GroupId", sg}});
  ec2_.call("DeleteKeyPair", {{"KeyName", "fleet-key"}});
  EXPECT_TRUE(ec2_.call("DescribeKeyPairs")["KeyPairs"].empty());
  // A stopped-waiter on a terminated instance reaches a failure state.
  try {
    ec2_.wait("instance_stopped", {{"InstanceIds", {id}}});
    // FAIL() returns from the test and throws nothing, so the handler below cannot swallow it.
    FAIL() << "no error";
  } catch (const aws::WaiterError& e) {
    // The whole message is compared, so any change of wording fails here. The waiter was asked for
    // as "instance_stopped" but is reported under its model name, InstanceStopped.
    EXPECT_STREQ(e.what(), "Waiter InstanceStopped failed: Waiter encountered a terminal failure state: "
                           "For expression \"Reservations[].Instances[].State.Name\" we matched expected path: "
                           "\"terminated\" at least once");
  }
  // Five waits ran above, four that succeed and one that fails. No recorded pause means each was
  // settled by its first poll, before any delay, and that no request paused for a retry.
  EXPECT_TRUE(sleeps_.pauses().empty());  // moto's instances change state at once
}

TEST_F(MotoTest, Ec2ErrorsAndResource) {
  try {
    // The id is well formed but belongs to no instance, so the service answers "NotFound" rather
    // than rejecting its form.
    ec2_.call("StopInstances", {{"InstanceIds", {"i-0123456789abcdef0"}}});
    FAIL() << "no error";
  } catch (const aws::ClientError& e) {
    EXPECT_EQ(e.code(), "InvalidInstanceID.NotFound");
    EXPECT_EQ(e.http_status(), 400);
    // Only the client's own prefix is compared; the text after it comes from the server and is
    // left free.
    EXPECT_EQ(std::string(e.what()).rfind("An error occurred (InvalidInstanceID.NotFound) when calling the "
                                          "StopInstances operation: ", 0), 0u);
  }
  std::string id = ec2_.call("RunInstances", {{"ImageId", kImage}, {"MinCount", 1}, {"MaxCount", 1}})["Instances"][0]["InstanceId"];
  // The resource is a temporary, but the instance handle holds its own Client, so it stays usable
  // after this statement.
  auto inst = session_.resource_ec2().instance(id);
  EXPECT_EQ(inst.state()["Name"], "running");
  EXPECT_EQ(inst.stop()["StoppingInstances"][0]["InstanceId"], id);
  inst.wait_until_stopped();
  EXPECT_EQ(inst.state()["Name"], "stopped");
  inst.start();
  inst.wait_until_running();
  // ordered_json compares objects member by member in order, so this also requires "Code" to come
  // before "Name" and no other member to be present.
  EXPECT_EQ(inst.state(), ordered_json({{"Code", 16}, {"Name", "running"}}));
  auto images = ec2_.call("DescribeImages", {{"ImageIds", {kImage}}})["Images"];
  EXPECT_EQ(images[0]["Name"], "ubuntu-launch-test-image");
}

TEST_F(MotoTest, IamOperations) {
  auto iam = session_.client("iam");
  // Policy documents travel as JSON text inside a string member, not as nested JSON, here and for
  // the trust policy below.
  std::string doc = R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"s3:GetObject","Resource":"*"}]})";
  std::string arn = iam.call("CreatePolicy", {{"PolicyName", "fleet-policy"}, {"PolicyDocument", doc}})["Policy"]["Arn"];
  bool listed = false;
  // The "Local" scope lists only the account's own policies, which keeps the many AWS managed ones
  // out of the answer.
  auto policies = iam.call("ListPolicies", {{"Scope", "Local"}});
  for (const auto& p : policies["Policies"]) listed = listed || p["Arn"] == arn;
  EXPECT_TRUE(listed);
  std::string trust = R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"Service":"ec2.amazonaws.com"},"Action":"sts:AssumeRole"}]})";
  auto role = iam.call("CreateRole", {{"RoleName", "fleet-role"}, {"AssumeRolePolicyDocument", trust}})["Role"];
  EXPECT_EQ(role["RoleName"], "fleet-role");
  iam.call("AttachRolePolicy", {{"RoleName", "fleet-role"}, {"PolicyArn", arn}});
  iam.call("CreateInstanceProfile", {{"InstanceProfileName", "fleet-profile"}});
  iam.call("AddRoleToInstanceProfile", {{"InstanceProfileName", "fleet-profile"}, {"RoleName", "fleet-role"}});
  auto profiles = iam.call("ListInstanceProfilesForRole", {{"RoleName", "fleet-role"}})["InstanceProfiles"];
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0]["InstanceProfileName"], "fleet-profile");
  EXPECT_EQ(profiles[0]["Roles"][0]["RoleName"], "fleet-role");
  // IAM refuses to delete a role that is still in an instance profile or has a policy attached,
  // and a policy that is still attached, so the links are removed first.
  iam.call("RemoveRoleFromInstanceProfile", {{"InstanceProfileName", "fleet-profile"}, {"RoleName", "fleet-role"}});
  iam.call("DeleteInstanceProfile", {{"InstanceProfileName", "fleet-profile"}});
  iam.call("DetachRolePolicy", {{"RoleName", "fleet-role"}, {"PolicyArn", arn}});
  iam.call("DeleteRole", {{"RoleName", "fleet-role"}});
  iam.call("DeletePolicy", {{"PolicyArn", arn}});
  try {
    // The second deletion of the same role must fail, which proves that the first one took effect.
    iam.call("DeleteRole", {{"RoleName", "fleet-role"}});
    FAIL() << "no error";
  } catch (const aws::ClientError& e) {
    EXPECT_EQ(e.code(), "NoSuchEntity");
  }
}

TEST_F(MotoTest, StsAndRoleProfile) {
  auto assumed = aws::assume_role(session_, "arn:aws:iam::123456789012:role/fleet", "fleet-session");
  ASSERT_TRUE(assumed.aws_session_token);
  // The options from assume_role carry explicit credentials, which win over the environment's, so
  // the identity below is the role's and not that of session_.
  aws::Session temp(assumed);
  auto who = temp.client("sts").call("GetCallerIdentity");
  EXPECT_NE(who["Arn"].get<std::string>().find("assumed-role/fleet/fleet-session"), std::string::npos);

  // role_arn + source_profile in temporary config files.
  std::string dir = ::testing::TempDir();
  std::string config = dir + "/aws_role_config", creds = dir + "/aws_role_credentials";
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // session reads it. Sections are named "[profile base]" in this file but plain "[base]" in the
  // credentials file.
  std::ofstream(config) << "[profile base]\nregion = us-east-1\n\n[profile fleet]\nrole_arn = "
                           "arn:aws:iam::123456789012:role/from-profile\nsource_profile = base\n"
                           "role_session_name = profile-session\nregion = us-east-1\n";
  std::ofstream(creds) << "[base]\naws_access_key_id = " << vtk_moto::kAccessKey2
                       << "\naws_secret_access_key = " << vtk_moto::kSecretKey2 << "\n";
  // Both variables have to be set before the next session is built, because its constructor reads
  // the files.
  env_.set("AWS_CONFIG_FILE", config);
  env_.set("AWS_SHARED_CREDENTIALS_FILE", creds);
  // The "fleet" profile has no keys of its own: those of "base" sign the AssumeRole request, and
  // the temporary ones it returns sign everything after.
  aws::Session role({.profile_name = "fleet"});
  auto c = role.get_credentials();
  EXPECT_EQ(c.method, "assume-role");
  EXPECT_FALSE(c.token.empty());
  who = role.client("sts").call("GetCallerIdentity");
  EXPECT_NE(who["Arn"].get<std::string>().find("assumed-role/from-profile/profile-session"), std::string::npos);
  EXPECT_FALSE(role.client("ec2").call("DescribeVpcs")["Vpcs"].empty());
  std::remove(config.c_str());
  std::remove(creds.c_str());
}

TEST_F(MotoTest, SsmOperations) {
  auto ssm = session_.client("ssm");
  ssm.call("PutParameter", {{"Name", "/fleet/key"}, {"Value", "-----BEGIN KEY-----"}, {"Type", "SecureString"}});
  ssm.call("PutParameter", {{"Name", "/fleet/other"}, {"Value", "2"}, {"Type", "String"}});
  // A SecureString comes back as plain text only when WithDecryption is true.
  auto p = ssm.call("GetParameter", {{"Name", "/fleet/key"}, {"WithDecryption", true}})["Parameter"];
  EXPECT_EQ(p["Value"], "-----BEGIN KEY-----");
  // SSM sends times as a number of seconds; the client must have turned this one into text.
  EXPECT_TRUE(p["LastModifiedDate"].is_string());
  auto all = ssm.call("GetParametersByPath", {{"Path", "/fleet"}, {"Recursive", true}})["Parameters"];
  // Exactly 2 holds because each test starts from a reset, so no parameters from other tests are
  // counted.
  EXPECT_EQ(all.size(), 2u);
  try {
    ssm.call("GetParameter", {{"Name", "/nope"}});
    FAIL() << "no error";
  } catch (const aws::ClientError& e) {
    EXPECT_EQ(e.code(), "ParameterNotFound");
  }
}

TEST_F(MotoTest, S3Operations) {
  auto s3 = session_.client("s3");
  s3.call("CreateBucket", {{"Bucket", "fleet-backup"}});
  // The slash and the space in the key exercise URL encoding: the path that is sent and the path
  // that is signed must agree, or the signature gate counts a failure.
  s3.call("PutObject", {{"Bucket", "fleet-backup"}, {"Key", "dir/a b.txt"}, {"Body", "hello"}});
  auto got = s3.call("GetObject", {{"Bucket", "fleet-backup"}, {"Key", "dir/a b.txt"}});
  EXPECT_EQ(got["Body"], "hello");
  EXPECT_EQ(got["ContentLength"], 5);
  EXPECT_FALSE(got["ETag"].get<std::string>().empty());

  std::string src = ::testing::TempDir() + "/aws_upload_src", dst = ::testing::TempDir() + "/aws_upload_dst";
  std::string data(300000, 'x');
  // A zero byte near the start catches any handling of the body as a C string, which would cut the
  // 300000 bytes down to 7.
  data[7] = '\0';
  std::ofstream(src, std::ios::binary) << data;
  s3.upload_file(src, "fleet-backup", "log/run.log");
  s3.download_file("fleet-backup", "log/run.log", dst);
  std::ifstream in(dst, std::ios::binary);
  // The parentheses around the first iterator are needed; without them the line would declare a
  // function instead of a string.
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, data);
  EXPECT_EQ(s3.get_object_bytes("fleet-backup", "log/run.log"), data);
  // HeadBucket answers without a body, so the status in the metadata is what there is to check.
  EXPECT_EQ(s3.call("HeadBucket", {{"Bucket", "fleet-backup"}})["ResponseMetadata"]["HTTPStatusCode"], 200);
  try {
    s3.get_object_bytes("fleet-backup", "missing");
    FAIL() << "no error";
  } catch (const aws::ClientError& e) {
    EXPECT_EQ(e.code(), "NoSuchKey");
    EXPECT_EQ(e.http_status(), 404);
  }
  // A bucket in another region, read by a client without a region.
  aws::ClientOptions eu;
  eu.region_name = "eu-west-1";
  // Outside us-east-1 the location constraint has to name the region of the endpoint that receives
  // the request.
  session_.client("s3", eu).call("CreateBucket", {{"Bucket", "far-away"},
                                                  {"CreateBucketConfiguration", {{"LocationConstraint", "eu-west-1"}}}});
  // Passing nullopt removes the variable. This must come before the new session, which would
  // otherwise take its region from it.
  env_.set("AWS_DEFAULT_REGION", std::nullopt);
  aws::Session global;
  auto s3g = global.client("s3");
  // The client without a region signs for us-east-1 while the bucket lives in eu-west-1, so both
  // the write and the read have to work across regions.
  s3g.call("PutObject", {{"Bucket", "far-away"}, {"Key", "k"}, {"Body", "v"}});
  EXPECT_EQ(s3g.get_object_bytes("far-away", "k"), "v");
  std::remove(src.c_str());
  std::remove(dst.c_str());
}

}  // namespace
