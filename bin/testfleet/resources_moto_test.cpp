// testfleet resources against moto through the signature gate: the fleet's life cycle, reuse and
// repair, dry runs, lookups, failure paths with their cleanup, the detach wait and key files.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "bin/core/Globals.hpp"
#include "bin/lib/s3.hpp"
#include "bin/testfleet/resources.hpp"
#include "bin/testfleet/resources_testing.hpp"
#include "platform/logging/log_capture.hpp"
#include "platform/util/exit.hpp"
#include "platform/util/hooks.hpp"
#include "platform/util/recording_sleep.hpp"
#include "tests/fakes/address_service_fake.hpp"
#include "tests/moto/moto_env.hpp"
#include "tests/support/helpers.hpp"

namespace fs = std::filesystem;
namespace tf = vantorel_trialkit::bin::testfleet;
using vantorel_trialkit::bin::core::Globals;
using vantorel_trialkit::bin::lib::S3BackupCmd;
using Json = nlohmann::ordered_json;
using platform::logging::ERROR;
using platform::logging::INFO;
using platform::logging::testing::LogCapture;

using vantorel_trialkit::bin::testfleet::testing::exit_status;

using vtk_test::command_output;
using vtk_test::slurp;

namespace {

constexpr const char* kImage = "ami-0d1000000000000d1";  // from tests/moto/amis.json
constexpr const char* kAccount = "123456789012";          // moto's account
// SetUp creates this bucket before a test body starts, but it plays a part where a test puts the
// name into args_.s3_bucket, as the life-cycle test does to have the key file uploaded.
constexpr const char* kBucket = "vtk-fleet-backup";

// nlohmann reads a brace list made up of [string, value] pairs as an object, so the inner list
// becomes {"Name": ..., "Values": [...]}, and Json::array fixes the outer level as a list.
// filter("instance-state-name", {"pending"}) gives [{"Name": "instance-state-name", "Values":
// ["pending"]}].
Json filter(const std::string& name, std::vector<std::string> values) {
  return Json::array({{{"Name", name}, {"Values", values}}});
}



// lstat looks at the path itself, so a symbolic link reports its own mode and not that of its
// target. The mask drops the file type bits: 0100600 of a regular file becomes 0600. A path that
// cannot be read gives 0, which fails a comparison with 0600.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// "INFO:message" lines of a capture, for readable comparisons.
std::vector<std::string> lines(const LogCapture& cap) {
  std::vector<std::string> out;
  // The message follows the level unchanged, with its own indentation: an INFO record "  done"
  // becomes "INFO:  done". A record of another level turns into "OTHER:", so an unexpected warning
  // breaks the exact comparisons instead of passing as information.
  for (const auto& r : cap.records()) out.push_back(std::string(r.levelno == ERROR ? "ERROR:" : r.levelno == INFO ? "INFO:" : "OTHER:") + r.msg);
  return out;
}

// Tells writes from reads by the start of the action name. An action that begins with none of
// these prefixes counts as a read, so a new kind of write in the fleet code needs its prefix here
// before the dry-run tests can notice it.
bool changing(const std::string& action) {
  for (const char* p : {"Create", "Delete", "Attach", "Detach", "Authorize", "Allocate", "Associate", "Release", "Add",
                        "Remove", "Run", "Terminate", "Put", "Import", "s3:PUT", "s3:DELETE"}) {
    // rfind with position 0 accepts a match at the very start and nowhere else:
    // "AddRoleToInstanceProfile" matches "Add", while "DescribeAddresses" does not, although it
    // contains the same letters further on.
    if (action.rfind(p, 0) == 0) return true;
  }
  return false;
}

// Lists the writes that the gate counted since the counts were last zeroed, so a test calls
// clear_faults() after its own preparation and right before the part it measures. An entry with
// count 0 is no request and is left out.
std::vector<std::string> changing_actions() {
  std::vector<std::string> out;
  for (const auto& [a, n] : vtk_moto::gate_actions()) {
    if (n > 0 && changing(a)) out.push_back(a);
  }
  return out;
}

// What moto holds of a fleet.
struct Inventory {
  // The zero defaults make Inventory{} mean "nothing of the fleet is left", and let a test name
  // just the fields it expects to differ from zero.
  int groups = 0, key_pairs = 0, addresses = 0, available_interfaces = 0, live_instances = 0, roles = 0, profiles = 0,
      local_policies = 0, attached = 0;
  bool operator==(const Inventory&) const = default;
  // GoogleTest prints both sides of a failed comparison through this operator. A field added to
  // the struct is compared by the defaulted == at once, but shows up in the failure text after it
  // is added here too.
  friend std::ostream& operator<<(std::ostream& os, const Inventory& i) {
    return os << "groups " << i.groups << " key_pairs " << i.key_pairs << " addresses " << i.addresses
              << " available_interfaces " << i.available_interfaces << " live_instances " << i.live_instances
              << " roles " << i.roles << " profiles " << i.profiles << " local_policies " << i.local_policies
              << " attached " << i.attached;
  }
};

// Fixture with one VPC and two subnets: gw_, where instances start, and priv_, which takes the
// secondary interface. deploy() and teardown() call the fleet functions in the order their
// arguments and AWS's dependencies need, inventory() counts what moto holds afterwards, and cap_
// keeps the log lines, which tests compare word for word and in order.
class FleetMotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the VPC, the subnets and the bucket are made, because the inventory comparisons
    // count from an empty moto.
    vtk_moto::reset();
    // This flag is static and so shared by the tests of one process. It is set back here and in
    // TearDown, since a test that stops at a failed ASSERT does not reach a reset in its own body,
    // and the dry-run tests leave it true.
    Globals::dry_run = false;
    vpc_ = ec2_.call("CreateVpc", {{"CidrBlock", "10.40.0.0/16"}})["Vpc"]["VpcId"];
    gw_ = subnet("10.40.1.0/24");
    priv_ = subnet("10.40.2.0/24");
    s3_.call("CreateBucket", {{"Bucket", kBucket}});
    // The process id keeps test processes that run side by side in one working directory apart,
    // for example "vtk-fleet-4711". The path is relative, and the upload uses the key file's path
    // as the S3 key. Removing the folder first clears what an aborted run with the same id may
    // have left.
    dir_ = "vtk-fleet-" + std::to_string(::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    args_.backup_folder = dir_;
    args_.account = kAccount;
    // Works on a copy, so that old_settings_ stays as TearDown needs it and the settings not named
    // here keep their values. The CA file goes with the URL, since the fake's https certificate
    // has to be accepted.
    auto s = old_settings_;
    s.address_service_url = addr_.url();
    s.address_service_ca_bundle = addr_.ca_file();
    tf::set_settings(s);
  }
  void TearDown() override {
    tf::set_settings(old_settings_);
    Globals::dry_run = false;
    fs::remove_all(dir_);
    // Checked after the test body, even a failed one, so a request that the gate counted as failed
    // fails the test although the fleet code may have swallowed the error. Injected faults do not
    // count here: tests with scripted 403 answers go through the same check.
    auto st = vtk_moto::gate_stats();
    EXPECT_EQ(st.failed, 0) << (st.failures.empty() ? "" : st.failures[0]);
  }

  std::string subnet(const std::string& cidr) {
    return ec2_.call("CreateSubnet", {{"VpcId", vpc_}, {"CidrBlock", cidr}})["Subnet"]["SubnetId"];
  }
  // The default name is the tag by which getEc2 and getAllEc2InVpc find the fleet's instances;
  // another name makes a bystander they must ignore. The instance gets no fleet group, key pair or
  // profile, which is enough for lookups, addresses and interfaces.
  std::string launch(const std::string& subnet_id, const std::string& name = tf::kInstanceName) {
    Json params = {{"ImageId", kImage}, {"MinCount", 1}, {"MaxCount", 1}, {"SubnetId", subnet_id},
                   {"TagSpecifications", {{{"ResourceType", "instance"}, {"Tags", {{{"Key", "Name"}, {"Value", name}}}}}}}};
    return ec2_.call("RunInstances", params)["Instances"][0]["InstanceId"];
  }
  // Needs the id of an instance that moto knows, because the first reservation and its first
  // instance are taken without a check.
  Json instance(const std::string& id) {
    return ec2_.call("DescribeInstances", {{"InstanceIds", Json::array({id})}})["Reservations"][0]["Instances"][0];
  }
  std::string primary_interface(const std::string& id) {
    // The description is held in a named value because operator[] returns a reference into it.
    // Looping directly over instance(id)["NetworkInterfaces"] would leave that reference pointing
    // into a temporary that is already destroyed.
    const Json described = instance(id);
    for (const auto& inf : described["NetworkInterfaces"]) {
      // Device index 0 marks the primary interface. The position in the list is not relied on, and
      // an instance without such an entry gives an empty string.
      if (inf["Attachment"]["DeviceIndex"] == 0) return inf["NetworkInterfaceId"];
    }
    return "";
  }
  // Makes and attaches an interface without the fleet functions, so it carries no fleet tag. The
  // device index must be free on the instance: 0 belongs to the primary interface, and the lookup
  // test goes on with 1, 2 and 3.
  std::string interface_in(const std::string& subnet_id, const std::string& instance_id, int device) {
    std::string eni = ec2_.call("CreateNetworkInterface", {{"SubnetId", subnet_id}})["NetworkInterface"]["NetworkInterfaceId"];
    ec2_.call("AttachNetworkInterface", {{"NetworkInterfaceId", eni}, {"InstanceId", instance_id}, {"DeviceIndex", device}});
    return eni;
  }
  void terminate(const std::string& id) { ec2_.call("TerminateInstances", {{"InstanceIds", Json::array({id})}}); }

  // Security groups are counted by name within vpc_, and roles and profiles by the fleet's names.
  // Key pairs, addresses, live instances and local policies are counted without a fleet filter, so
  // whatever else a test creates of these kinds shows up in the result as well.
  Inventory inventory() {
    Inventory inv;
    inv.groups = static_cast<int>(
        ec2_.call("DescribeSecurityGroups",
                  {{"Filters", {{{"Name", "vpc-id"}, {"Values", Json::array({vpc_})}},
                                {{"Name", "group-name"}, {"Values", {tf::kSgName, tf::kPrivateInfSgName}}}}}})["SecurityGroups"]
            .size());
    inv.key_pairs = static_cast<int>(ec2_.call("DescribeKeyPairs")["KeyPairs"].size());
    inv.addresses = static_cast<int>(ec2_.call("DescribeAddresses")["Addresses"].size());
    // Counts the fleet's interfaces that are attached to nothing. A complete fleet therefore shows
    // 0, since its secondary interface is in use, while an interface that was detached but not
    // deleted shows 1.
    inv.available_interfaces = static_cast<int>(
        ec2_.call("DescribeNetworkInterfaces",
                  {{"Filters", {{{"Name", "tag:Name"}, {"Values", Json::array({tf::kNetworkInterfaceTag})}},
                                {{"Name", "status"}, {"Values", Json::array({"available"})}}}}})["NetworkInterfaces"]
            .size());
    // EC2 goes on listing terminated instances for a while, so the states that count as live are
    // named. Without the filter a finished teardown would still show one instance.
    const Json live =
        ec2_.call("DescribeInstances", {{"Filters", filter("instance-state-name", {"pending", "running", "stopping", "stopped"})}});
    for (const auto& r : live["Reservations"]) inv.live_instances += static_cast<int>(r["Instances"].size());
    const Json roles = iam_.call("ListRoles");
    // The comparison yields a bool, which adds 1 for the fleet's role and 0 for another one, such
    // as the "holder" role of the paging test.
    for (const auto& r : roles["Roles"]) inv.roles += r["RoleName"] == tf::kRoleName;
    const Json profiles = iam_.call("ListInstanceProfiles");
    for (const auto& p : profiles["InstanceProfiles"]) inv.profiles += p["InstanceProfileName"] == tf::kInstanceProfileName;
    // Scope "Local" leaves out the policies AWS manages itself. This is one request without
    // following the marker, so the count ends at IAM's page of 100; the paging test overrides the
    // field and walks the pages on its own.
    inv.local_policies = static_cast<int>(iam_.call("ListPolicies", {{"Scope", "Local"}})["Policies"].size());
    // IAM answers a listing for a role that does not exist with an error, so the question is asked
    // when the role was found, and attached otherwise keeps its 0.
    if (inv.roles) {
      inv.attached = static_cast<int>(
          iam_.call("ListAttachedRolePolicies", {{"RoleName", tf::kRoleName}})["AttachedPolicies"].size());
    }
    return inv;
  }

  // A whole fleet of one instance, made as the driver makes it.
  struct Fleet {
    // eni, attachment, ip and alloc stay empty when deploy() does not find the resource. Tests
    // that build expected log lines from them check for that first or rely on a complete deploy.
    std::string sg, psg, key, arn, instance, eni, attachment, ip, alloc;
  };
  // The order follows the dependencies: the role needs the policy's ARN, the profile takes up the
  // role, the instance names group, key pair and profile, and both the Elastic IP and the
  // secondary interface need the running instance. Dry run must be off, because createSG then
  // returns no id and value() would throw.
  Fleet deploy() {
    Fleet f;
    f.sg = tf::createSG(ec2_, vpc_, args_).value();
    f.psg = tf::createPrivateInfSG(ec2_, vpc_, args_).value();
    f.key = tf::createKeyPair(ec2_, s3_, vpc_, args_);
    f.arn = tf::createS3Policy(iam_, args_);
    tf::createEc2Role(iam_, f.arn);
    tf::createInstanceProfile(iam_);
    Json params = {{"ImageId", kImage}, {"MinCount", 1}, {"MaxCount", 1}, {"SubnetId", gw_},
                   {"SecurityGroupIds", Json::array({f.sg})}, {"KeyName", f.key},
                   {"IamInstanceProfile", {{"Name", tf::kInstanceProfileName}}},
                   {"TagSpecifications", {{{"ResourceType", "instance"}, {"Tags", {{{"Key", "Name"}, {"Value", tf::kInstanceName}}}}}}}};
    f.instance = ec2_.call("RunInstances", params)["Instances"][0]["InstanceId"];
    tf::associateEIP(ec2_, primary_interface(f.instance), args_, vpc_);
    tf::createNetworkfInterface(ec2_, f.instance, priv_, f.psg, args_);
    // The ids of the secondary interface and its attachment are read back through the fleet's own
    // lookup, so the deploy also checks that getEc2 recognises what the other functions made.
    auto [id, ip, secondary] = tf::getEc2(ec2_, gw_);
    EXPECT_EQ(id, f.instance);
    f.ip = ip.value_or("");
    if (secondary) {
      f.eni = (*secondary)["NetworkInterfaceId"];
      f.attachment = (*secondary)["Attachment"]["AttachmentId"];
    }
    auto addr = ec2_.call("DescribeAddresses")["Addresses"];
    // Takes the first address in the account, which is the fleet's own as long as the test
    // allocated none before calling deploy().
    if (!addr.empty()) f.alloc = addr[0]["AllocationId"];
    return f;
  }
  // The driver's teardown of one instance, then of the VPC's shared resources and the IAM set.
  void teardown() {
    // The lookup comes first because the later steps need the instance, its public address and its
    // secondary interface, and termination would take away the means of finding them. On a second
    // run the three values are empty and the steps below have nothing to act on.
    auto [id, ip, secondary] = tf::getEc2(ec2_, gw_);
    std::optional<std::string> eni, attachment;
    if (secondary) {
      eni = (*secondary)["NetworkInterfaceId"].get<std::string>();
      attachment = (*secondary)["Attachment"]["AttachmentId"].get<std::string>();
    }
    // Detaching goes before deleting, since EC2 refuses to delete an interface that is still in
    // use. An empty attachment gives a log line and no request, so the call needs no condition.
    tf::deleteAttachment(ec2_, attachment, gw_, args_);
    tf::deleteNetworkInterface(ec2_, eni, args_);
    std::optional<std::string> alloc;
    // Must run before the instance is terminated: the allocation is looked up by instance and
    // public address, and termination ends that association.
    if (id && ip) alloc = tf::getEipAllocationId(ec2_, *id, *ip);
    // The fixture's terminate() knows nothing of dry runs, so the option has to be tested here.
    if (id && !args_.dry_run) terminate(*id);
    // alloc can be set only when both id and ip were, which is what makes the three dereferences
    // valid.
    if (alloc) tf::releaseEIP(ec2_, *ip, *alloc, *id, args_);
    // Groups, leftover interfaces and key pair belong to the whole VPC and go once no fleet
    // instance is left in it. A dry run leaves the instance running and would stop here, so it is
    // let through. The lookup stands first in the condition and thus runs, and logs, in a dry run
    // too.
    if (!tf::getAllEc2InVpc(ec2_, vpc_) || args_.dry_run) {
      for (const char* name : {tf::kSgName, tf::kPrivateInfSgName}) {
        if (auto sg = tf::getSgId(ec2_, vpc_, name)) tf::deleteSG(ec2_, *sg, args_);
      }
      for (const auto& inf : tf::getNetworkInterfaces(ec2_, vpc_)) {
        tf::deleteNetworkInterface(ec2_, inf["NetworkInterfaceId"].get<std::string>(), args_);
      }
      tf::deleteKeyPair(ec2_, tf::key_pair_name(vpc_), args_);
    }
    // Takes no options, so its dry run follows Globals::dry_run and not args_.dry_run. A test that
    // wants a whole teardown without changes has to set both flags.
    tf::deleteInstanceProfile(iam_);
  }

  // What teardown() logs for a fleet made by deploy().
  std::vector<std::string> teardown_lines(const Fleet& f, const std::string& key_id, bool instance_left) {
    // The texts must equal the log letter for letter, spelling and trailing spaces included.
    // Deleting the two security groups adds no line here, because a successful deleteSG writes
    // none.
    std::vector<std::string> out = {
        "INFO:- Delete network interface attachment " + f.attachment + " in " + gw_,
        "INFO:- Delete natwork interface " + f.eni,
        "INFO:- Delete EIP " + f.ip + " " + f.alloc + " for " + f.instance,
    };
    // getAllEc2InVpc writes this alert as soon as a single live instance is found. It is called
    // after the address is released and before the key pair is deleted, which fixes its place in
    // the list.
    if (instance_left) out.push_back("INFO:  **Alert** More than one ec2 with tag Name:vantorel-test-ec2 found in " + vpc_);
    // The braced list needs one common element type for the loop to deduce. The lines that are
    // plain literals are therefore wrapped in std::string, to match those built by concatenation.
    for (std::string l : {"INFO:- Delete key pair " + f.key, "INFO:  " + key_id,
                          std::string("INFO:  Remove role from instance profile vantorel-test-ec2-instance-profile"),
                          std::string("INFO:  Delete instance profile vantorel-test-ec2-instance-profile"),
                          "INFO:  Detach vantorel-test-ec2-role from vantorel-test-ec2-policy " + f.arn + " ",
                          "INFO:  Delete policy " + f.arn, std::string("INFO:  Delete vantorel-test-ec2-role")}) {
      out.push_back(l);
    }
    return out;
  }

  tests::fakes::AddressServiceFake addr_{"198.51.100.7"};
  // Read while the fixture is constructed, hence before SetUp replaces the settings. TearDown puts
  // this value back.
  tf::ResourceSettings old_settings_ = tf::settings();
  // Members are constructed in the order of declaration. Keep env_ ahead of session_, so that the
  // session is made within the environment, and session_ ahead of the clients that are made from
  // it.
  vtk_moto::Environment env_;
  platform::aws::Session session_;
  platform::aws::Client ec2_ = session_.client("ec2");
  platform::aws::Client iam_ = session_.client("iam");
  platform::aws::Client s3_ = session_.client("s3");
  platform::aws::Client ssm_ = session_.client("ssm");
  platform::aws::Client sts_ = session_.client("sts");
  // Options handed to most fleet functions. The functions without such a parameter, createEc2Role,
  // createInstanceProfile and deleteInstanceProfile, follow Globals instead.
  tf::FleetOptions args_;
  std::string vpc_, gw_, priv_, dir_;
  // Captures from construction on, so lines of a test's preparation are in it as well; tests call
  // clear() before the part whose log they compare.
  LogCapture cap_{"vantorel_trialkit"};
};

// ---- Life cycle ------------------------------------------------------------------------------

TEST_F(FleetMotoTest, LifeCycleCreatesEverythingAndRemovesItAll) {
  args_.s3_bucket = kBucket;
  args_.eip = true;
  Fleet f = deploy();
  const std::string key_path = tf::key_file_path(dir_, vpc_);
  // The id is noted while the key pair exists, because the teardown logs it and the expected lines
  // are put together after the pair is gone.
  const std::string key_id = ec2_.call("DescribeKeyPairs", {{"KeyNames", Json::array({f.key})}})["KeyPairs"][0]["KeyPairId"];
  EXPECT_EQ(f.key, "vantorel-test-ec2-key-pair-" + vpc_);
  EXPECT_EQ(f.arn, std::string("arn:aws:iam::") + kAccount + ":policy/vantorel-test-ec2-policy");
  // Stops the test when deploy() did not find the address or the interface. Going on would compare
  // log lines built around empty ids and hide the real cause.
  ASSERT_FALSE(f.ip.empty());
  ASSERT_FALSE(f.eni.empty());
  EXPECT_EQ(lines(cap_), (std::vector<std::string>{
                             "INFO:- Create SG vantorel-test-ec2-sg in " + vpc_,
                             "INFO:  " + f.sg,
                             "INFO:- Create SG vantorel-test-ec2-private-interface-sg in " + vpc_,
                             "INFO:  " + f.psg,
                             "INFO:- Create key pair " + f.key,
                             "INFO:  done",
                             "INFO:  Uploaded " + key_path + " to s3://" + kBucket + "/" + key_path,
                             "INFO:- Create policy vantorel-test-ec2-policy",
                             "INFO:- Create role vantorel-test-ec2-role",
                             "INFO:- Attach policy to role",
                             "INFO:- Create instance profile vantorel-test-ec2-instance-profile",
                             "INFO:- Add role to instance profile",
                             "INFO:- Allocate EIP",
                             "INFO:  allocated EIP " + f.ip + " " + f.alloc,
                             "INFO:- Create network interface in " + priv_ + " with " + f.psg,
                             "INFO:- Attach network interface to " + f.instance,
                         }));

  // The SSH rule comes from the address service; the private-interface group has none.
  auto groups = ec2_.call("DescribeSecurityGroups", {{"GroupIds", {f.sg, f.psg}}})["SecurityGroups"];
  // The answer's order is not relied on; the group id decides which expectations apply.
  for (const auto& g : groups) {
    if (g["GroupId"] == f.sg) {
      // An assertion and not an expectation, because the next line takes element 0, which must
      // exist in a const JSON array.
      ASSERT_EQ(g["IpPermissions"].size(), 1u) << g.dump();
      const auto& p = g["IpPermissions"][0];
      EXPECT_EQ(p["IpProtocol"], "tcp");
      EXPECT_EQ(p["FromPort"], 22);
      EXPECT_EQ(p["ToPort"], 22);
      EXPECT_EQ(p["IpRanges"][0]["CidrIp"], "198.51.100.7/32");
      EXPECT_EQ(p["IpRanges"][0]["Description"], "SSH access from the workflow engine");
    } else {
      EXPECT_TRUE(g["IpPermissions"].empty()) << g.dump();
    }
    EXPECT_EQ(g["Description"], "Vantorel test ec2");
  }
  // Two groups were created but one request was made: the private-interface group has no SSH rule
  // and does not ask for the address.
  ASSERT_EQ(addr_.requests().size(), 1u);
  EXPECT_EQ(addr_.requests()[0].query, "format=json");

  // Key file: 0600, material plus one newline; its S3 copy and EC2 agree with OpenSSL.
  EXPECT_EQ(mode_of(key_path), 0600u);
  // For a key pair that EC2 generates, the fingerprint is the SHA-1 of the private key in
  // DER-encoded PKCS#8 form. The pipeline computes the same from the file on disk, and -c prints
  // the digest as pairs separated by colons, as EC2 does.
  std::string openssl = command_output("openssl pkcs8 -topk8 -nocrypt -outform DER -in " + key_path + " | openssl sha1 -c");
  // Output such as "SHA1(stdin)= 1f:a0:..." is cut after its last space, and the next line drops
  // the line end, so the bare digest remains whatever label this OpenSSL puts in front.
  openssl = openssl.substr(openssl.rfind(' ') + 1);
  openssl.erase(openssl.find_last_not_of('\n') + 1);
  auto ec2_fp = tf::getAwsKey(ec2_, vpc_);
  EXPECT_EQ(ec2_fp.at("fingerprint"), openssl);
  EXPECT_EQ(S3BackupCmd(s3_, std::nullopt, kBucket, key_path).getS3KeyFileFingerprint().at("fingerprint"), openssl);

  // The IAM set: policy attached to the role, role in the profile, the documents as written.
  auto inv = inventory();
  EXPECT_EQ(inv, (Inventory{.groups = 2, .key_pairs = 1, .addresses = 1, .available_interfaces = 0, .live_instances = 1,
                            .roles = 1, .profiles = 1, .local_policies = 1, .attached = 1}));

  cap_.clear();
  teardown();
  EXPECT_EQ(lines(cap_), teardown_lines(f, key_id, false));
  EXPECT_EQ(inventory(), Inventory{});

  // A second revert finds everything gone and reports no error.
  cap_.clear();
  // getEc2 now returns nothing, so the per-instance steps run with empty values. The missing key
  // pair is reported as information, which is why a repeated revert stays free of ERROR lines.
  teardown();
  EXPECT_TRUE(cap_.messages(ERROR).empty()) << lines(cap_).size();
  EXPECT_TRUE(cap_.has(INFO, "  Key not found: " + f.key));
  EXPECT_EQ(inventory(), Inventory{});
}

// Runs the creating functions a second time over a complete fleet and expects the same ids, no
// creating or attaching request for what exists, and an unchanged inventory.
TEST_F(FleetMotoTest, SecondDeployReusesEverythingWithoutSecondAttach) {
  Fleet f = deploy();
  vtk_moto::clear_faults();  // zeroes the action counts
  cap_.clear();
  // The expected end state is what moto holds now, so the test does not depend on how many
  // resources a deploy makes.
  const auto before = inventory();
  EXPECT_EQ(tf::createSG(ec2_, vpc_, args_), f.sg);
  EXPECT_EQ(tf::createPrivateInfSG(ec2_, vpc_, args_), f.psg);
  EXPECT_EQ(tf::createKeyPair(ec2_, s3_, vpc_, args_), f.key);
  // Without --account the ARN comes from the caller's account.
  args_.account.reset();
  EXPECT_EQ(tf::createS3Policy(iam_, args_, sts_), f.arn);
  // False means that no policy was attached by this call. The role exists and holds its policy, so
  // after the EntityAlreadyExists alert there is nothing to do.
  EXPECT_FALSE(tf::createEc2Role(iam_, f.arn));
  tf::createInstanceProfile(iam_);

  auto got = lines(cap_);
  // Guards the indexes 0 to 8 below and at the same time proves that no further line was logged.
  // The existing policy, for one, adds nothing after its "Create policy" line.
  ASSERT_EQ(got.size(), 9u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "INFO:- Reuse existing SG vantorel-test-ec2-sg " + f.sg + " in " + vpc_);
  EXPECT_EQ(got[1], "INFO:- Reuse existing SG vantorel-test-ec2-private-interface-sg " + f.psg + " in " + vpc_);
  EXPECT_EQ(got[2], "INFO:- Create key pair " + f.key);
  EXPECT_EQ(got[3], "INFO:  Key " + f.key + " already exist");
  EXPECT_EQ(got[4], "INFO:- Create policy vantorel-test-ec2-policy");
  EXPECT_EQ(got[5], "INFO:- Create role vantorel-test-ec2-role");
  // Compares the beginning alone, up to the colon, so the test does not depend on moto's wording
  // of the message behind it.
  EXPECT_EQ(got[6].rfind("INFO:  **Alert** An error occurred (EntityAlreadyExists) when calling the CreateRole operation: ", 0), 0u);
  EXPECT_EQ(got[7], "INFO:- Create instance profile vantorel-test-ec2-instance-profile");
  EXPECT_EQ(got[8].rfind("INFO:  **Alert** An error occurred (EntityAlreadyExists) when calling the CreateInstanceProfile operation: ", 0), 0u);
  auto actions = vtk_moto::gate_actions();
  for (const char* a : {"CreateSecurityGroup", "AuthorizeSecurityGroupIngress", "CreateKeyPair", "AttachRolePolicy",
                        "AddRoleToInstanceProfile"}) {
    // An action that was not requested has no entry, and the lookup in this local copy then yields
    // 0.
    EXPECT_EQ(actions[a], 0) << a;
  }
  EXPECT_EQ(actions["GetCallerIdentity"], 1);
  EXPECT_EQ(addr_.requests().size(), 1u);  // only the first deploy asked for the address
  EXPECT_EQ(inventory(), before);
}

// A role without a policy and a profile without a role are what a deploy leaves when it stops
// between two IAM calls. The creating functions must go on after EntityAlreadyExists and supply
// the missing link.
TEST_F(FleetMotoTest, HalfMadeRoleAndProfileAreRepaired) {
  iam_.call("CreateRole", {{"RoleName", tf::kRoleName}, {"AssumeRolePolicyDocument", tf::trust_policy_document()}});
  iam_.call("CreateInstanceProfile", {{"InstanceProfileName", tf::kInstanceProfileName}});
  std::string arn = tf::createS3Policy(iam_, args_);
  cap_.clear();
  // True reports the attachment, not the creation: the role was there already, yet the policy had
  // to be attached. The same call further down returns false, as nothing is missing any more.
  EXPECT_TRUE(tf::createEc2Role(iam_, arn));
  tf::createInstanceProfile(iam_);
  auto got = lines(cap_);
  // Three lines for each of the two functions: the attempt to create, the alert that it exists,
  // and the repair step.
  ASSERT_EQ(got.size(), 6u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[1].rfind("INFO:  **Alert** ", 0), 0u);
  EXPECT_EQ(got[2], "INFO:- Attach policy to role");
  EXPECT_EQ(got[4].rfind("INFO:  **Alert** ", 0), 0u);
  EXPECT_EQ(got[5], "INFO:- Add role to instance profile");
  auto attached = iam_.call("ListAttachedRolePolicies", {{"RoleName", tf::kRoleName}})["AttachedPolicies"];
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0]["PolicyArn"], arn);
  auto roles = iam_.call("GetInstanceProfile", {{"InstanceProfileName", tf::kInstanceProfileName}})["InstanceProfile"]["Roles"];
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0]["RoleName"], tf::kRoleName);

  // Now complete: a further run attaches and adds nothing.
  vtk_moto::clear_faults();
  EXPECT_FALSE(tf::createEc2Role(iam_, arn));
  tf::createInstanceProfile(iam_);
  EXPECT_EQ(vtk_moto::gate_actions()["AttachRolePolicy"], 0);
  EXPECT_EQ(vtk_moto::gate_actions()["AddRoleToInstanceProfile"], 0);
}

TEST_F(FleetMotoTest, RevertClearsAHalfMadeSet) {
  // Role with its policy, but no profile: the profile steps find nothing, the role still goes.
  std::string arn = tf::createS3Policy(iam_, args_);
  tf::createEc2Role(iam_, arn);
  cap_.clear();
  tf::deleteInstanceProfile(iam_);
  // The missing profile raises no ERROR line, and the inventory after it proves that the role and
  // policy steps still ran.
  EXPECT_TRUE(cap_.messages(ERROR).empty()) << ::testing::PrintToString(lines(cap_));
  EXPECT_EQ(inventory(), Inventory{});

  // Role without any policy: deleted too.
  iam_.call("CreateRole", {{"RoleName", tf::kRoleName}, {"AssumeRolePolicyDocument", tf::trust_policy_document()}});
  tf::deleteInstanceProfile(iam_);
  EXPECT_EQ(inventory(), Inventory{});
}

// A deploy stopped between CreatePolicy and AttachRolePolicy: the policy is attached to nothing,
// and the revert still finds and deletes it (without a detach); a dry run keeps it.
TEST_F(FleetMotoTest, RevertDeletesAFleetPolicyAttachedToNothing) {
  const std::string arn = tf::createS3Policy(iam_, args_);
  // The lines for the profile and the role appear although neither exists, since they are logged
  // as intentions before the result is known. What is absent is the "Detach" line, because no role
  // holds the policy. The same list serves the dry run and the real one.
  const std::vector<std::string> expected = {"INFO:  Remove role from instance profile vantorel-test-ec2-instance-profile",
                                             "INFO:  Delete instance profile vantorel-test-ec2-instance-profile",
                                             "INFO:  Delete policy " + arn, "INFO:  Delete vantorel-test-ec2-role"};
  vtk_moto::clear_faults();
  cap_.clear();
  // Setting the global flag is enough, as deleteInstanceProfile takes no options.
  Globals::dry_run = true;
  tf::deleteInstanceProfile(iam_);
  Globals::dry_run = false;
  EXPECT_EQ(lines(cap_), expected);
  EXPECT_EQ(changing_actions(), std::vector<std::string>{});
  EXPECT_EQ(inventory(), (Inventory{.local_policies = 1}));

  cap_.clear();
  tf::deleteInstanceProfile(iam_);
  EXPECT_EQ(lines(cap_), expected);
  EXPECT_EQ(vtk_moto::gate_actions()["DetachRolePolicy"], 0);
  EXPECT_EQ(inventory(), Inventory{});

  // Two of the fleet's name, attached to nothing: which one is ours is open, so neither goes.
  for (const char* path : {"/", "/fleet-b/"}) {
    // The path is part of the ARN, so moto keeps two policies of one name side by side, one of
    // them under ":policy/fleet-b/".
    iam_.call("CreatePolicy", {{"PolicyName", tf::kPolicyName}, {"Path", path}, {"PolicyDocument", tf::s3_policy_document()}});
  }
  tf::deleteInstanceProfile(iam_);
  EXPECT_EQ(inventory(), (Inventory{.local_policies = 2}));
}

TEST_F(FleetMotoTest, TwoFleetPoliciesAreLeftAndTheRoleThatHoldsThemIsAnError) {
  // The fleet set, and a second policy of the fleet's name under another path, attached too.
  const std::string arn = tf::createS3Policy(iam_, args_);
  tf::createEc2Role(iam_, arn);
  tf::createInstanceProfile(iam_);
  // Same name, other path, hence another ARN. The name alone no longer tells which policy belongs
  // to the fleet.
  const std::string other = iam_.call("CreatePolicy", {{"PolicyName", tf::kPolicyName}, {"Path", "/fleet-b/"},
                                                       {"PolicyDocument", tf::s3_policy_document()}})["Policy"]["Arn"];
  ASSERT_NE(other, arn);
  iam_.call("AttachRolePolicy", {{"RoleName", tf::kRoleName}, {"PolicyArn", other}});
  vtk_moto::clear_faults();
  cap_.clear();
  try {
    tf::deleteInstanceProfile(iam_);
    // Reached when no exception came. The role still holds two policies at this point, so a normal
    // return would report a removal that did not happen.
    ADD_FAILURE() << "a role that keeps its policies was reported as removed";
  } catch (const platform::aws::ClientError& e) {
    EXPECT_EQ(e.code(), "DeleteConflict");
    EXPECT_EQ(e.operation(), "DeleteRole");
  }
  // Neither policy is touched; the role deletion is tried and its refusal reaches the caller.
  EXPECT_EQ(lines(cap_), (std::vector<std::string>{"INFO:  Remove role from instance profile vantorel-test-ec2-instance-profile",
                                                   "INFO:  Delete instance profile vantorel-test-ec2-instance-profile",
                                                   "INFO:  Delete vantorel-test-ec2-role"}));
  EXPECT_EQ(vtk_moto::gate_actions()["DeleteRole"], 1);
  EXPECT_EQ(vtk_moto::gate_actions()["DetachRolePolicy"], 0);
  EXPECT_EQ(vtk_moto::gate_actions()["DeletePolicy"], 0);
  // The profile is gone, because it is removed before the role is tried, while the role and both
  // attachments remain. A revert that ends in this error has therefore done part of its work.
  EXPECT_EQ(inventory(), (Inventory{.roles = 1, .local_policies = 2, .attached = 2}));
}

TEST_F(FleetMotoTest, RevertFindsTheFleetPolicyOnALaterPage) {
  // A hundred attached policies whose names sort first fill IAM's first page of 100.
  iam_.call("CreateRole", {{"RoleName", "holder"}, {"AssumeRolePolicyDocument", tf::trust_policy_document()}});
  for (int i = 0; i < 100; ++i) {
    char name[16];
    // Gives "a-policy-000" to "a-policy-099", which sort before "vantorel-...". Twelve characters
    // and the terminating zero fit into the 16 bytes.
    std::snprintf(name, sizeof name, "a-policy-%03d", i);
    const std::string arn = iam_.call("CreatePolicy", {{"PolicyName", name}, {"PolicyDocument", tf::s3_policy_document()}})
                                ["Policy"]["Arn"];
    iam_.call("AttachRolePolicy", {{"RoleName", "holder"}, {"PolicyArn", arn}});
  }
  const std::string arn = tf::createS3Policy(iam_, args_);
  tf::createEc2Role(iam_, arn);
  tf::createInstanceProfile(iam_);
  const Json listing = {{"Scope", "Local"}};  // as the revert lists
  const Json first = iam_.call("ListPolicies", listing);
  // These two assertions check the set-up itself: if the listing were not cut, or the fleet's
  // policy stood on the first page, the test would pass without the revert turning a page.
  ASSERT_TRUE(first.value("IsTruncated", false));
  for (const auto& p : first["Policies"]) ASSERT_NE(p["PolicyName"], tf::kPolicyName) << "not on the first page";

  vtk_moto::clear_faults();
  cap_.clear();
  tf::deleteInstanceProfile(iam_);
  // Has to be read before inventory() below, which sends a ListPolicies of its own and would raise
  // the count.
  EXPECT_GE(vtk_moto::gate_actions()["ListPolicies"], 2);
  EXPECT_TRUE(cap_.has(INFO, "  Delete policy " + arn));
  EXPECT_TRUE(cap_.messages(ERROR).empty()) << ::testing::PrintToString(lines(cap_));
  Inventory inv = inventory();
  inv.local_policies = 0;  // the hundred others stay
  EXPECT_EQ(inv, Inventory{});
  EXPECT_EQ(vtk_moto::gate_actions()["DeletePolicy"], 1);
  int others = 0;
  // Follows Marker from page to page until IsTruncated is false, so the count covers the whole
  // list and not just the first hundred.
  for (Json params = {{"Scope", "Local"}};;) {
    const Json page = iam_.call("ListPolicies", params);
    for (const auto& p : page["Policies"]) {
      EXPECT_NE(p["Arn"], arn);
      ++others;
    }
    if (!page.value("IsTruncated", false)) break;
    params["Marker"] = page["Marker"];
  }
  // Together with the single DeletePolicy above, this shows that the revert removed its own policy
  // and none of its neighbours.
  EXPECT_EQ(others, 100);
}
// ---- Dry runs --------------------------------------------------------------------------------

TEST_F(FleetMotoTest, DryRunCreatesNothing) {
  args_.dry_run = true;
  // Both flags are needed: functions that receive args_ look at its dry_run, the role and profile
  // functions at the global one.
  Globals::dry_run = true;
  args_.s3_bucket = kBucket;
  // Launched before the counts are zeroed, as its RunInstances would otherwise appear among the
  // changing actions.
  std::string instance = launch(gw_);
  vtk_moto::clear_faults();
  const auto before = inventory();
  // No group was made, so there is no id to return. The key pair and policy calls below do return
  // a value, since the name follows from the VPC and the ARN from account and policy name.
  EXPECT_EQ(tf::createSG(ec2_, vpc_, args_), std::nullopt);
  EXPECT_EQ(tf::createPrivateInfSG(ec2_, vpc_, args_), std::nullopt);
  EXPECT_EQ(tf::createKeyPair(ec2_, s3_, vpc_, args_), tf::key_pair_name(vpc_));
  EXPECT_EQ(tf::createS3Policy(iam_, args_), std::string("arn:aws:iam::") + kAccount + ":policy/vantorel-test-ec2-policy");
  EXPECT_FALSE(tf::createEc2Role(iam_, "arn:aws:iam::123456789012:policy/vantorel-test-ec2-policy"));
  tf::createInstanceProfile(iam_);
  tf::associateEIP(ec2_, primary_interface(instance), args_, vpc_);
  // Without a group the log shows "None", and since no interface was made, no "Attach network
  // interface" line follows the creation line.
  tf::createNetworkfInterface(ec2_, instance, priv_, std::nullopt, args_);
  EXPECT_EQ(lines(cap_), (std::vector<std::string>{
                             "INFO:- Create SG vantorel-test-ec2-sg in " + vpc_,
                             "INFO:- Create SG vantorel-test-ec2-private-interface-sg in " + vpc_,
                             "INFO:- Create key pair " + tf::key_pair_name(vpc_),
                             "INFO:- Create policy vantorel-test-ec2-policy",
                             "INFO:- Create role vantorel-test-ec2-role",
                             "INFO:- Attach policy to role",
                             "INFO:- Create instance profile vantorel-test-ec2-instance-profile",
                             "INFO:- Add role to instance profile",
                             "INFO:- Allocate EIP",
                             "INFO:- Create network interface in " + priv_ + " with None",
                         }));
  EXPECT_EQ(addr_.requests().size(), 1u);  // the address is still looked up
  EXPECT_EQ(changing_actions(), std::vector<std::string>{});
  EXPECT_EQ(inventory(), before);
  EXPECT_FALSE(fs::exists(tf::key_file_path(dir_, vpc_)));
}

TEST_F(FleetMotoTest, DryRunDeletesNothing) {
  args_.eip = true;
  // deploy() must run before the flags are set, as it needs the ids of real groups.
  Fleet f = deploy();
  args_.dry_run = true;
  Globals::dry_run = true;
  vtk_moto::clear_faults();
  cap_.clear();
  const auto before = inventory();
  teardown();
  EXPECT_EQ(changing_actions(), std::vector<std::string>{});
  EXPECT_EQ(inventory(), before);
  // In a dry run the id can be read after the teardown, since the key pair has to be there still;
  // if it were gone, this lookup would fail the test.
  const std::string key_id = ec2_.call("DescribeKeyPairs", {{"KeyNames", Json::array({f.key})}})["KeyPairs"][0]["KeyPairId"];
  // The instance stays, so the VPC's test instances are listed; a dry run goes on all the same.
  EXPECT_EQ(lines(cap_), teardown_lines(f, key_id, true));
}

// ---- Lookups ---------------------------------------------------------------------------------

TEST_F(FleetMotoTest, InstanceLookupTable) {
  // The stages of this test build on one another in the same moto: no instance, a terminated one,
  // one live, added interfaces and addresses, then a second live one. A new stage has to take
  // account of what the earlier ones left.
  const std::string none_msg = "  No ec2 with tag Name:vantorel-test-ec2 found in ";
  const std::string alert = "  **Alert** More than one ec2 with tag Name:vantorel-test-ec2 found in ";
  // None; an instance of another name does not count.
  launch(gw_, "someone-else");
  // The three results are instance id, public address and secondary interface. All are empty when
  // no live instance carries the fleet's name.
  auto [a0, b0, c0] = tf::getEc2(ec2_, gw_);
  EXPECT_FALSE(a0 || b0 || c0);
  EXPECT_TRUE(cap_.has(INFO, none_msg + gw_));
  EXPECT_EQ(tf::getAllEc2InVpc(ec2_, vpc_), std::nullopt);

  // A terminated one beside a live one: the live one, without a public address or secondary.
  std::string old = launch(gw_);
  terminate(old);
  // Only the terminated instance carries the fleet's name at this point, and it must not count;
  // otherwise a revert would keep the VPC's shared resources for an instance that is gone.
  EXPECT_EQ(tf::getAllEc2InVpc(ec2_, vpc_), std::nullopt);
  std::string live = launch(gw_);
  cap_.clear();
  auto [a1, b1, c1] = tf::getEc2(ec2_, gw_);
  EXPECT_EQ(a1, live);
  EXPECT_FALSE(b1 || c1);
  // A unique hit writes nothing. getAllEc2InVpc differs: the check after it shows that one live
  // instance is enough for its alert.
  EXPECT_TRUE(cap_.records().empty());
  EXPECT_EQ(tf::getAllEc2InVpc(ec2_, vpc_), std::vector<std::string>{live});
  EXPECT_TRUE(cap_.has(INFO, alert + vpc_));

  // Secondaries in two other subnets: the first in answer order; an Elastic IP on the primary.
  std::string third = subnet("10.40.3.0/24");
  // Secondary means lying in another subnet than the one asked for. Both new interfaces qualify,
  // and the one attached as device 1 is expected.
  std::string in_priv = interface_in(priv_, live, 1);
  interface_in(third, live, 2);
  auto alloc = ec2_.call("AllocateAddress", {{"Domain", "vpc"}});
  ec2_.call("AssociateAddress", {{"AllocationId", alloc["AllocationId"]}, {"NetworkInterfaceId", primary_interface(live)}});
  auto [a2, b2, c2] = tf::getEc2(ec2_, gw_);
  EXPECT_EQ(a2, live);
  EXPECT_EQ(b2, alloc["PublicIp"].get<std::string>());
  ASSERT_TRUE(c2);
  EXPECT_EQ((*c2)["NetworkInterfaceId"], in_priv);
  EXPECT_TRUE((*c2)["Attachment"].contains("AttachmentId"));
  EXPECT_EQ(tf::getEipAllocationId(ec2_, live, *b2), alloc["AllocationId"].get<std::string>());

  // Two public addresses in the subnet: none is chosen.
  std::string second_public = interface_in(gw_, live, 3);
  auto alloc2 = ec2_.call("AllocateAddress", {{"Domain", "vpc"}});
  ec2_.call("AssociateAddress", {{"AllocationId", alloc2["AllocationId"]}, {"NetworkInterfaceId", second_public}});
  auto [a3, b3, c3] = tf::getEc2(ec2_, gw_);
  EXPECT_EQ(a3, live);
  EXPECT_FALSE(b3);

  // Two live ones: the alert, and nothing.
  std::string other = launch(gw_);
  cap_.clear();
  auto [a4, b4, c4] = tf::getEc2(ec2_, gw_);
  EXPECT_FALSE(a4 || b4 || c4);
  // With two candidates getEc2 returns nothing, so a teardown cannot act on one of them by chance;
  // getAllEc2InVpc still returns both.
  EXPECT_EQ(lines(cap_), std::vector<std::string>{"INFO:" + alert + gw_});
  EXPECT_EQ(tf::getAllEc2InVpc(ec2_, vpc_)->size(), 2u);
  (void)other;
}

TEST_F(FleetMotoTest, VpcImageAndElasticIpLookups) {
  EXPECT_EQ(tf::getVpcId(ec2_, gw_), vpc_);
  // exit_status runs the call and gives the status with which it ends the run. An unknown subnet
  // ends it with 1 and is logged at INFO level, whereas the missing image further down is logged
  // as ERROR.
  EXPECT_EQ(exit_status([&] { tf::getVpcId(ec2_, "subnet-00000000000000000"); }), 1);
  EXPECT_TRUE(cap_.has(INFO, "  **Error** cannot find subnet subnet-00000000000000000"));

  cap_.clear();
  args_.image = "al2023-ami-2023.5.20240601.0-kernel-6.1-x86_64";
  EXPECT_EQ(tf::getAMIByName(ec2_, args_), "ami-0a1000000000000a2");
  EXPECT_EQ(lines(cap_), (std::vector<std::string>{"INFO:- Lookup AMI for " + args_.image, "INFO:  ami-0a1000000000000a2"}));
  args_.image = "no-such-image";
  EXPECT_EQ(exit_status([&] { tf::getAMIByName(ec2_, args_); }), 1);
  EXPECT_TRUE(cap_.has(ERROR, "  **Error** Failed to find image no-such-image"));

  // A public address that is not an Elastic IP, and one that no address has: null.
  std::string live = launch(gw_);
  EXPECT_EQ(tf::getEipAllocationId(ec2_, live, "203.0.113.9"), std::nullopt);
}

TEST_F(FleetMotoTest, ImageParameterOnALaterPage) {
  // The public parameters span pages; take a name found only past the first one.
  std::vector<std::pair<int, Json>> all;  // (page, parameter) in answer order
  std::string token;
  // The test on page 0 lets the first request go out while the token is still empty; from then on
  // an empty token means that the last page was read.
  for (int page = 0; page == 0 || !token.empty(); ++page) {
    Json params = {{"Path", tf::kAmiParameterPath}};
    if (!token.empty()) params["NextToken"] = token;
    auto answer = ssm_.call("GetParametersByPath", params);
    for (const auto& p : answer["Parameters"]) all.emplace_back(page, p);
    token = answer.value("NextToken", "");
  }
  auto ends_with = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  // Picks a parameter past page 0 whose last path segment no earlier parameter shares. If an
  // earlier one ended the same way, getAMI could match it on the first page and the test would
  // show nothing about paging.
  Json later;
  for (std::size_t i = 0; i < all.size() && later.is_null(); ++i) {
    if (all[i].first == 0) continue;
    std::string name = all[i].second["Name"];
    std::string tail = name.substr(name.rfind('/'));
    // Counts up to the first parameter that ends with this tail. The loop below ends at i at the
    // latest, since a name ends with its own tail, so it cannot run past the list.
    std::size_t first_match = 0;
    while (!ends_with(all[first_match].second["Name"].get<std::string>(), tail)) ++first_match;
    if (first_match == i) later = all[i].second;
  }
  ASSERT_FALSE(later.is_null()) << all.size();
  std::string name = later["Name"];
  // Keeps the slash: for a name like "/x/y/image-1" the option becomes "/image-1", which matches a
  // whole last segment and not the end of a longer one.
  args_.image = name.substr(name.rfind('/'));
  vtk_moto::clear_faults();
  EXPECT_EQ(tf::getAMI(ssm_, args_), later["Value"].get<std::string>());
  EXPECT_GE(vtk_moto::gate_actions()["GetParametersByPath"], 2);
  EXPECT_TRUE(cap_.has(INFO, "  " + later["Value"].get<std::string>()));

  args_.image = "al2023-ami-2023*";  // the asterisk stands for itself
  EXPECT_EQ(exit_status([&] { tf::getAMI(ssm_, args_); }), 1);
  EXPECT_TRUE(cap_.has(ERROR, "  **Error** Failed to find image al2023-ami-2023*"));
}

// ---- Failure paths and their cleanup ---------------------------------------------------------

TEST_F(FleetMotoTest, RefusedSshRuleRemovesTheNewGroup) {
  // An injected fault answers one matching request in moto's place. Here the group is created for
  // real and its SSH rule is refused, which leaves a group that createSG has to remove before it
  // ends the run.
  vtk_moto::inject_fault({.action = "AuthorizeSecurityGroupIngress", .code = "UnauthorizedOperation",
                          .message = "You are not authorized to perform this operation.", .status = 403});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(exit_status([&] { tf::createSG(ec2_, vpc_, args_); }), 1);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("UnauthorizedOperation"), std::string::npos) << err;
  EXPECT_EQ(tf::getSgId(ec2_, vpc_, tf::kSgName), std::nullopt);
  auto got = lines(cap_);
  // The creation and the new id are logged, the removal of the group is not. The missing group is
  // proved by the lookup above instead.
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "INFO:- Create SG vantorel-test-ec2-sg in " + vpc_);
  EXPECT_EQ(got[1].rfind("INFO:  sg-", 0), 0u);
}

TEST_F(FleetMotoTest, AddressServiceAnswersThatAreNoAddressEndTheRun) {
  // Bodies that must not end up in a security group rule: an address with a prefix or other text
  // behind it, IPv6, a number instead of a string, a missing "ip" key, text that is not JSON, and
  // an error status. A plain IPv4 address in "ip" is the form that is accepted.
  const std::pair<int, std::string> answers[] = {
      {200, R"({"ip": "198.51.100.7/0"})"},  {200, R"({"ip": "0.0.0.0/0 "})"}, {200, R"({"ip": "10.0.0.1; true"})"},
      {200, R"({"ip": "2001:db8::1"})"},     {200, R"({"ip": 3325256711})"},  {200, R"({"addr": "198.51.100.7"})"},
      {200, "<html>not json</html>"},        {500, R"({"ip": "not an address"})"},
  };
  for (const auto& [status, body] : answers) {
    addr_.answer_raw(status, body);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(exit_status([&] { tf::createSG(ec2_, vpc_, args_); }), 1) << body;
    ::testing::internal::GetCapturedStderr();
  }
  // Only https is spoken to the address service.
  addr_.answer_ip("198.51.100.7");
  auto s = tf::settings();
  // Same server and port with a good answer set, so the scheme is the one thing that can make this
  // call fail.
  s.address_service_url = "http://127.0.0.1:" + std::to_string(addr_.server().port()) + "/";
  tf::set_settings(s);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(exit_status([&] { tf::createSG(ec2_, vpc_, args_); }), 1);
  ::testing::internal::GetCapturedStderr();
  // The address is looked up before the group is created, so a bad answer leaves nothing to clean
  // up.
  EXPECT_EQ(vtk_moto::gate_actions()["CreateSecurityGroup"], 0);
  EXPECT_TRUE(cap_.messages(ERROR).empty());
}

// An address is tagged with its VPC from its allocation on. The revert's sweep releases this VPC's
// fleet addresses that carry no association (what a deploy stopped before AssociateAddress
// leaves) and no other: not an associated one, not another VPC's fleet's, not one without the
// VPC tag. A dry run only logs; a refused release is an error line.
TEST_F(FleetMotoTest, ElasticIpsCarryTheirVpcAndTheRevertReleasesThoseWithoutAssociation) {
  const std::string live = launch(gw_);
  // The option's form is key,value: "team,qa" becomes the tag team=qa, which follows the two fleet
  // tags in the comparison below.
  args_.tag_resource = "team,qa";
  tf::associateEIP(ec2_, primary_interface(live), args_, vpc_);
  const Json associated = ec2_.call("DescribeAddresses")["Addresses"].at(0);
  EXPECT_EQ(associated["Tags"], (Json::array({{{"Key", "Name"}, {"Value", tf::kEipTag}},
                                              {{"Key", tf::kEipVpcTag}, {"Value", vpc_}},
                                              {{"Key", "team"}, {"Value", "qa"}}})));
  auto allocate = [&](const Json& tags) {
    return ec2_.call("AllocateAddress", {{"Domain", "vpc"}, {"TagSpecifications", {{{"ResourceType", "elastic-ip"}, {"Tags", tags}}}}});
  };
  const Json name = {{"Key", "Name"}, {"Value", tf::kEipTag}};
  // The one address the sweep may release: fleet name, this VPC, no association. The three after
  // it differ in one point each: another VPC, no VPC tag, another name.
  const Json ours = allocate(Json::array({name, {{"Key", tf::kEipVpcTag}, {"Value", vpc_}}}));
  allocate(Json::array({name, {{"Key", tf::kEipVpcTag}, {"Value", "vpc-0another"}}}));
  allocate(Json::array({name}));
  allocate(Json::array({{{"Key", "Name"}, {"Value", "someone-else"}}, {{"Key", tf::kEipVpcTag}, {"Value", vpc_}}}));
  // Collected into a set, so that comparisons do not depend on the order in which moto lists the
  // addresses.
  auto addresses = [&] {
    std::set<std::string> out;
    const Json listed = ec2_.call("DescribeAddresses")["Addresses"];
    for (const auto& a : listed) out.insert(a["AllocationId"].get<std::string>());
    return out;
  };
  const auto all = addresses();
  // One associated address and four allocated by hand.
  ASSERT_EQ(all.size(), 5u);
  const std::vector<std::string> expected = {"INFO:- Delete EIPs of " + vpc_ + " without association",
                                             "INFO:  release " + ours["PublicIp"].get<std::string>() + " " +
                                                 ours["AllocationId"].get<std::string>()};
  vtk_moto::clear_faults();
  cap_.clear();
  // The option alone is set, not the global flag: the sweep receives args_ and follows it.
  args_.dry_run = true;
  tf::release_unassociated_eips(ec2_, vpc_, args_);
  args_.dry_run = false;
  EXPECT_EQ(lines(cap_), expected);
  EXPECT_EQ(addresses(), all);

  cap_.clear();
  tf::release_unassociated_eips(ec2_, vpc_, args_);
  EXPECT_EQ(lines(cap_), expected);
  auto kept = all;
  kept.erase(ours["AllocationId"].get<std::string>());
  EXPECT_EQ(addresses(), kept);
  cap_.clear();
  tf::release_unassociated_eips(ec2_, vpc_, args_);
  // With nothing left to release the heading is still logged, and no release line follows.
  EXPECT_EQ(lines(cap_), std::vector<std::string>{expected[0]});

  // Refused lookups and releases are error lines; the sweep goes on with the next address.
  const Json second = allocate(Json::array({name, {{"Key", tf::kEipVpcTag}, {"Value", vpc_}}}));
  const Json third = allocate(Json::array({name, {{"Key", tf::kEipVpcTag}, {"Value", vpc_}}}));
  // Of the two sweeps below, the first fails at its listing. The second gets its list, is refused
  // the first release and carries on, which the one-time faults make possible.
  vtk_moto::inject_fault({.action = "ReleaseAddress", .code = "AuthFailure", .message = "not yours", .status = 400});
  vtk_moto::inject_fault({.action = "DescribeAddresses", .code = "UnauthorizedOperation", .message = "no", .status = 403});
  cap_.clear();
  ::testing::internal::CaptureStderr();
  tf::release_unassociated_eips(ec2_, vpc_, args_);
  tf::release_unassociated_eips(ec2_, vpc_, args_);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cap_.messages(ERROR),
            (std::vector<std::string>{
                "  **Error** An error occurred (UnauthorizedOperation) when calling the DescribeAddresses operation: no",
                "  **Error** An error occurred (AuthFailure) when calling the ReleaseAddress operation: not yours"}));
  // kept holds 4 ids, two addresses were added and one of them was released: 4 + 2 - 1 = 5.
  EXPECT_EQ(addresses().size(), kept.size() + 1);
}

TEST_F(FleetMotoTest, RefusedAssociationReleasesTheAddress) {
  std::string live = launch(gw_);
  vtk_moto::inject_fault({.action = "AssociateAddress", .code = "InvalidNetworkInterfaceID.NotFound",
                          .message = "The networkInterface ID does not exist", .status = 400});
  try {
    // The address is allocated before the association is refused. associateEIP has to release it
    // and then pass the association's error on, not one from the clean-up.
    tf::associateEIP(ec2_, primary_interface(live), args_, vpc_);
    ADD_FAILURE() << "no error";
  } catch (const platform::aws::ClientError& e) {
    EXPECT_EQ(e.code(), "InvalidNetworkInterfaceID.NotFound");  // the first error reaches the caller
  }
  EXPECT_TRUE(ec2_.call("DescribeAddresses")["Addresses"].empty());
  EXPECT_EQ(vtk_moto::gate_actions()["ReleaseAddress"], 1);
}

TEST_F(FleetMotoTest, AMalformedAllocationAnswerReleasesTheAddressItNames) {
  const std::string live = launch(gw_);
  const std::string primary = primary_interface(live);
  struct Case {
    std::string name;
    // Which of the two parts the scripted answer contains. Either one is enough to find the
    // address again and release it.
    bool names_allocation, names_address;
    bool error;  // reaches the caller
    std::vector<std::string> lines;
  };
  // Without a public address the call throws after the clean-up. Without an allocation id it logs
  // the failure and returns normally, having released the address by its public IP if the answer
  // named one.
  const Case cases[] = {
      {"no public address", true, false, true, {"INFO:- Allocate EIP"}},
      {"no allocation id", false, true, false, {"INFO:- Allocate EIP", "INFO:  **Error** fail to allocate EIP"}},
      {"neither", false, false, false, {"INFO:- Allocate EIP", "INFO:  **Error** fail to allocate EIP"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A real allocation, which the scripted answer of AllocateAddress names only in part.
    const Json made = ec2_.call("AllocateAddress", {{"Domain", "vpc"}});
    std::string body = "<AllocateAddressResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r1</requestId>";
    if (c.names_address) body += "<publicIp>" + made["PublicIp"].get<std::string>() + "</publicIp>";
    body += "<domain>vpc</domain>";
    if (c.names_allocation) body += "<allocationId>" + made["AllocationId"].get<std::string>() + "</allocationId>";
    body += "</AllocateAddressResponse>";
    vtk_moto::clear_faults();
    // Status 200 with a body replaces moto's answer, so no second address is allocated, and the
    // one made above plays the part of the address the answer speaks of.
    vtk_moto::inject_fault({.action = "AllocateAddress", .status = 200, .body = body});
    cap_.clear();
    bool thrown = false;
    ::testing::internal::CaptureStderr();
    try {
      tf::associateEIP(ec2_, primary, args_, vpc_);
    } catch (const std::exception&) {
      thrown = true;
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(thrown, c.error);
    EXPECT_EQ(lines(cap_), c.lines);
    EXPECT_EQ(vtk_moto::gate_actions()["AssociateAddress"], 0);
    const Json left = ec2_.call("DescribeAddresses")["Addresses"];
    if (c.names_allocation || c.names_address) {
      EXPECT_TRUE(left.empty()) << left.dump();
    } else {
      EXPECT_EQ(left.size(), 1u) << "nothing named, nothing released";
      // Released by hand, so that a case added behind this one would start without a leftover
      // address.
      ec2_.call("ReleaseAddress", {{"AllocationId", made["AllocationId"]}});
    }
  }
}

TEST_F(FleetMotoTest, UnwritableKeyFileDeletesTheNewKeyPair) {
  { std::ofstream(dir_ + "/plain-file") << "x"; }
  // Creating a file below a plain file must fail, and EC2 hands out the private key just once, at
  // creation. A pair whose key could not be stored is useless, so it has to be deleted again.
  args_.backup_folder = dir_ + "/plain-file";  // a file where the folder should be
  EXPECT_THROW(tf::createKeyPair(ec2_, s3_, vpc_, args_), std::filesystem::filesystem_error);
  EXPECT_TRUE(ec2_.call("DescribeKeyPairs")["KeyPairs"].empty());
  // Shows that the pair had been created before the write failed, so the empty listing above comes
  // from the clean-up.
  EXPECT_TRUE(cap_.has(INFO, "  done"));
}

TEST_F(FleetMotoTest, KeyPairErrorsAndAnUntaggedNamesake) {
  // A key pair of the fleet's name without the Name tag is not the fleet's.
  ec2_.call("CreateKeyPair", {{"KeyName", tf::key_pair_name(vpc_)}});
  // The lookup by tag does not find the pair, so createKeyPair tries to make one and meets the
  // name already taken. It has no private key to store and ends the run with 1.
  EXPECT_EQ(exit_status([&] { tf::createKeyPair(ec2_, s3_, vpc_, args_); }), 1);
  EXPECT_EQ(lines(cap_), (std::vector<std::string>{"INFO:- Create key pair " + tf::key_pair_name(vpc_),
                                                   "INFO:  Key pair " + tf::key_pair_name(vpc_) + " already existed",
                                                   "ERROR:  Failed to create private key"}));
  cap_.clear();
  // Deleting goes by the tag as well: the namesake counts as not found and must survive, which the
  // count of 1 confirms.
  tf::deleteKeyPair(ec2_, tf::key_pair_name(vpc_), args_);
  EXPECT_TRUE(cap_.has(INFO, "  Key not found: " + tf::key_pair_name(vpc_)));
  EXPECT_EQ(ec2_.call("DescribeKeyPairs")["KeyPairs"].size(), 1u);
  // Removed with a direct call, because the fleet's own function will not touch it and the next
  // step needs the name.
  ec2_.call("DeleteKeyPair", {{"KeyName", tf::key_pair_name(vpc_)}});

  // DeleteKeyPair refused: one error line with the error's text, no traceback, a normal return.
  std::string name = tf::createKeyPair(ec2_, s3_, vpc_, args_);
  vtk_moto::inject_fault({.action = "DeleteKeyPair", .code = "UnauthorizedOperation",
                          .message = "You are not authorized to perform this operation.", .status = 403});
  cap_.clear();
  ::testing::internal::CaptureStderr();
  tf::deleteKeyPair(ec2_, name, args_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(cap_.messages(ERROR), std::vector<std::string>{"  **Error** An error occurred (UnauthorizedOperation) when "
                                                           "calling the DeleteKeyPair operation: You are not authorized "
                                                           "to perform this operation."});
  // The lookup failing: getAwsKey reports "" after its error line.
  vtk_moto::inject_fault({.action = "DescribeKeyPairs", .code = "UnauthorizedOperation", .message = "no", .status = 403});
  EXPECT_EQ(tf::getAwsKey(ec2_, vpc_).at("fingerprint"), "");
  // The log was last cleared before the refused deletion, so this is that line plus the one from
  // the failed lookup.
  EXPECT_EQ(cap_.messages(ERROR).size(), 2u);
  // A pair that does not exist also gives an empty fingerprint, but with an INFO line instead of
  // an ERROR. The log is what tells the two cases apart.
  EXPECT_EQ(tf::getAwsKey(ec2_, "vpc-none").at("fingerprint"), "");
  EXPECT_TRUE(cap_.has(INFO, "  Key vantorel-test-ec2-key-pair-vpc-none not found in AWS KMS"));
}

// Each fault is set right before the call it is meant for. Failing to create an interface ends the
// run, while the failed deletions and lookups after it return to the caller, so that a revert can
// go on.
TEST_F(FleetMotoTest, InterfaceAndGroupFaults) {
  std::string live = launch(gw_);
  vtk_moto::inject_fault({.action = "CreateNetworkInterface", .code = "InvalidSubnetID.NotFound", .message = "no subnet",
                          .status = 400});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(exit_status([&] { tf::createNetworkfInterface(ec2_, live, priv_, "sg-1", args_); }), 1);
  vtk_moto::inject_fault({.action = "DeleteNetworkInterface", .code = "InvalidNetworkInterfaceID.NotFound", .message = "gone",
                          .status = 400});
  tf::deleteNetworkInterface(ec2_, std::string("eni-0123"), args_);
  // No interface to delete: the call adds no ERROR line, as the exact list below confirms.
  tf::deleteNetworkInterface(ec2_, std::nullopt, args_);
  vtk_moto::inject_fault({.action = "DescribeSecurityGroups", .code = "InvalidGroup.NotFound", .message = "gone", .status = 400});
  EXPECT_EQ(tf::getSgId(ec2_, vpc_, tf::kSgName), std::nullopt);
  vtk_moto::inject_fault({.action = "DeleteSecurityGroup", .code = "DependencyViolation", .message = "in use", .status = 400});
  // The refusal is reported on stderr and does not show up among the ERROR lines, which is why the
  // test looks for DependencyViolation in the captured text.
  tf::deleteSG(ec2_, "sg-0123", args_);
  vtk_moto::inject_fault({.action = "DescribeNetworkInterfaces", .code = "Unavailable", .message = "down", .status = 400});
  // A failed listing gives an empty array, so the caller's loop over the interfaces does nothing.
  EXPECT_EQ(tf::getNetworkInterfaces(ec2_, vpc_), Json::array());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("DependencyViolation"), std::string::npos);
  EXPECT_EQ(cap_.messages(ERROR), (std::vector<std::string>{"  **Error** Failed to create natwork interface",
                                                            "  **Error** Failed to delete natwork interface eni-0123",
                                                            "  **Error** SG not found vantorel-test-ec2-sg in " + vpc_}));
  // A failed instance listing never reads as "no instance left".
  vtk_moto::inject_fault({.action = "DescribeInstances", .code = "Unavailable", .message = "down", .status = 400});
  ::testing::internal::CaptureStderr();
  // Here an empty result would be harmful: the teardown would take it for "no instance left" and
  // start on the shared resources. The run ends instead.
  EXPECT_EQ(exit_status([&] { tf::getAllEc2InVpc(ec2_, vpc_); }), 1);
  ::testing::internal::GetCapturedStderr();
}

// ---- The detach wait -------------------------------------------------------------------------

TEST_F(FleetMotoTest, DetachWaitEndsWhenTheInterfaceIsGone) {
  std::string live = launch(gw_);
  tf::createNetworkfInterface(ec2_, live, priv_, std::nullopt, args_);
  auto secondary = *tf::getEc2(ec2_, gw_).secondary;
  const std::string attachment = secondary["Attachment"]["AttachmentId"];
  // The detach is refused; someone else detaches the interface during the third pause.
  vtk_moto::inject_fault({.action = "DetachNetworkInterface", .code = "IncorrectState", .message = "busy", .status = 400});
  std::vector<double> pauses;
  // Replaces the sleep with a function that records the pause and returns at once. On the third
  // call it detaches the interface for real; the injected refusal was used up by
  // deleteAttachment's own request.
  auto old = platform::hooks::set_sleep([&](double s) {
    pauses.push_back(s);
    if (pauses.size() == 3) ec2_.call("DetachNetworkInterface", {{"AttachmentId", attachment}});
  });
  cap_.clear();
  ::testing::internal::CaptureStderr();
  tf::deleteAttachment(ec2_, attachment, gw_, args_);
  ::testing::internal::GetCapturedStderr();
  // Must happen before the test returns, because the installed function refers to this test's
  // local variables.
  platform::hooks::set_sleep(old);
  // The state is checked before a pause is taken: three checks find the interface still attached
  // and are followed by 2 seconds each, and the fourth finds it gone.
  EXPECT_EQ(pauses, (std::vector<double>{2, 2, 2}));
  // A refused detach is logged, but the wait goes on, since the interface may still be released by
  // someone else.
  EXPECT_EQ(lines(cap_), (std::vector<std::string>{"INFO:- Delete network interface attachment " + attachment + " in " + gw_,
                                                   "ERROR:  **Error** Failed to detach natwork interface"}));
  EXPECT_FALSE(tf::getEc2(ec2_, gw_).secondary);

  // Nothing to detach: one line, no request.
  cap_.clear();
  vtk_moto::clear_faults();
  tf::deleteAttachment(ec2_, std::nullopt, gw_, args_);
  EXPECT_EQ(lines(cap_), std::vector<std::string>{"INFO:- No attachment found"});
  EXPECT_TRUE(vtk_moto::gate_actions().empty() || vtk_moto::gate_actions()["DescribeInstances"] == 0);
}

TEST_F(FleetMotoTest, DetachWaitIsBounded) {
  std::string live = launch(gw_);
  tf::createNetworkfInterface(ec2_, live, priv_, std::nullopt, args_);
  const std::string attachment = (*tf::getEc2(ec2_, gw_).secondary)["Attachment"]["AttachmentId"];
  // Zeroes the counts after getEc2 above, which sent a DescribeInstances of its own, and comes
  // before the fault is injected so as not to drop it.
  vtk_moto::clear_faults();
  vtk_moto::inject_fault({.action = "DetachNetworkInterface", .code = "IncorrectState", .message = "busy", .status = 400});
  platform::hooks::RecordingSleep sleeps;
  cap_.clear();
  ::testing::internal::CaptureStderr();
  tf::deleteAttachment(ec2_, attachment, gw_, args_);
  ::testing::internal::GetCapturedStderr();
  // One pause fewer than checks, because no pause follows the last one: 150 checks make 149 pauses
  // of 2 seconds, 298 seconds in all. The pauses are recorded, not slept.
  EXPECT_EQ(sleeps.pauses(), std::vector<double>(tf::kDetachChecks - 1, 2.0));
  EXPECT_EQ(vtk_moto::gate_actions()["DescribeInstances"], tf::kDetachChecks);
  // The second line spells out the number of checks, so a change of kDetachChecks needs a change
  // here too. The call returns normally even though the interface is still attached.
  EXPECT_EQ(cap_.messages(ERROR), (std::vector<std::string>{
                                      "  **Error** Failed to detach natwork interface",
                                      "  **Error** The secondary interface in " + gw_ + " is still attached after 150 checks"}));
}

TEST_F(FleetMotoTest, DetachWaitTakesAnInterfaceShownWithoutAttachmentAsDetached) {
  const std::string live = launch(gw_);
  const std::string primary = primary_interface(live);
  // How the instance may show its secondary interface while the detach settles.
  const std::pair<const char*, std::string> shown[] = {
      {"no attachment", ""},
      {"an attachment without its id", "<attachment><deviceIndex>1</deviceIndex><status>detaching</status></attachment>"},
  };
  for (const auto& [name, attachment_xml] : shown) {
    SCOPED_TRACE(name);
    // Attaches a new secondary interface in each round. This works because the detach of the round
    // before went through to moto; only the answer to the check was scripted.
    tf::createNetworkfInterface(ec2_, live, priv_, std::nullopt, args_);
    const Json secondary = *tf::getEc2(ec2_, gw_).secondary;
    const std::string attachment = secondary["Attachment"]["AttachmentId"];
    const std::string eni = secondary["NetworkInterfaceId"];
    vtk_moto::clear_faults();
    // Scripts the answer to the wait's first check: the instance with its primary interface
    // attached as usual, and the secondary one still listed, with attachment_xml in place of a
    // normal attachment.
    vtk_moto::inject_fault(
        {.action = "DescribeInstances", .status = 200,
         .body = "<DescribeInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r1</requestId>"
                 "<reservationSet><item><reservationId>r-1</reservationId><ownerId>123456789012</ownerId><instancesSet>"
                 "<item><instanceId>" + live + "</instanceId><networkInterfaceSet>"
                 "<item><networkInterfaceId>" + primary + "</networkInterfaceId><subnetId>" + gw_ +
                 "</subnetId><attachment><attachmentId>eni-attach-0</attachmentId><deviceIndex>0</deviceIndex>"
                 "</attachment></item>"
                 "<item><networkInterfaceId>" + eni + "</networkInterfaceId><subnetId>" + priv_ + "</subnetId>" +
                 attachment_xml + "</item>"
                 "</networkInterfaceSet></item></instancesSet></item></reservationSet></DescribeInstancesResponse>"});
    platform::hooks::RecordingSleep sleeps;
    cap_.clear();
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(tf::deleteAttachment(ec2_, attachment, gw_, args_));
    ::testing::internal::GetCapturedStderr();
    // No pause and a single DescribeInstances: the first check already ends the wait. Code that
    // insisted on an attachment id would throw or go on waiting here.
    EXPECT_TRUE(sleeps.pauses().empty());
    EXPECT_EQ(vtk_moto::gate_actions()["DescribeInstances"], 1);
    EXPECT_EQ(vtk_moto::gate_actions()["DetachNetworkInterface"], 1);
    EXPECT_EQ(lines(cap_), std::vector<std::string>{"INFO:- Delete network interface attachment " + attachment + " in " + gw_});
  }
}

// ---- Key files, SSM and sessions -------------------------------------------------------------

TEST_F(FleetMotoTest, KeyFilesReplaceALinkInsteadOfFollowingIt) {
  const std::string victim = dir_ + "/victim.txt";
  { std::ofstream(victim) << "keep me\n"; }
  ::chmod(victim.c_str(), 0644);
  const std::string path = tf::key_file_path(dir_, vpc_);
  // A relative target is resolved from the folder that holds the link, so "victim.txt" means the
  // file in dir_ next to it.
  fs::create_symlink("victim.txt", path);
  tf::createKeyPair(ec2_, s3_, vpc_, args_);
  // Had the key been written through the link, this file would now hold it. The path must have
  // become a regular file of its own with mode 0600.
  EXPECT_EQ(slurp(victim), "keep me\n");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_NE(slurp(path).find("PRIVATE KEY-----\n"), std::string::npos);

  // The SSM download: the value unchanged, 0600, a link at the path replaced too.
  ssm_.call("PutParameter", {{"Name", std::string(tf::kSsmKeyPrefix) + "wf-key"}, {"Value", "-----PEM-TEXT-----"},
                             {"Type", "SecureString"}});
  const std::string download = dir_ + "/wf-key.pem";
  fs::create_symlink("victim.txt", download);
  // For the download, key_name is the local path to write to; the SSM parameter's name is passed
  // separately.
  args_.key_name = download;
  cap_.clear();
  tf::getPemKeyFromSSM(ssm_, std::string(tf::kSsmKeyPrefix) + "wf-key", args_);
  // Compared without a line end: the parameter's value is stored as it is, unlike the key pair
  // file, which gets a newline added.
  EXPECT_EQ(slurp(download), "-----PEM-TEXT-----");
  EXPECT_EQ(mode_of(download), 0600u);
  EXPECT_EQ(slurp(victim), "keep me\n");
  EXPECT_EQ(lines(cap_), std::vector<std::string>{"INFO:- Download pem key /vantorel/workflow/secrets/wf-key from SSM"});
  EXPECT_THROW(tf::getPemKeyFromSSM(ssm_, "/vantorel/workflow/secrets/none", args_), platform::aws::ClientError);
}

TEST_F(FleetMotoTest, AssumedRoleSessions) {
  const std::string arn = std::string("arn:aws:iam::") + kAccount + ":role/fleet-deployer";
  // The profile argument may be left out or be std::nullopt; both lead to a session for the role.
  auto first = tf::start_aws_session(arn);
  auto second = tf::start_aws_session(arn, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<platform::aws::Session>(first));
  ASSERT_TRUE(std::holds_alternative<platform::aws::Session>(second));
  auto who = std::get<platform::aws::Session>(first).client("sts").call("GetCallerIdentity");
  EXPECT_NE(who["Arn"].get<std::string>().find("Vantorel_Workflow"), std::string::npos) << who.dump();
  // The session that STS made carries the workflow's name.
  EXPECT_EQ(who["Arn"], std::string("arn:aws:sts::") + kAccount + ":assumed-role/fleet-deployer/Vantorel_Workflow");
  // The same ARN was used twice and STS was asked twice, so each caller gets credentials of its
  // own with their full lifetime.
  EXPECT_EQ(vtk_moto::gate_actions()["AssumeRole"], 2);  // not cached

  // Credentials that cannot make a session: the failure text and one error line.
  vtk_moto::inject_fault({.action = "AssumeRole", .status = 200,
                          .body = "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleResult>"
                                  "<Credentials><Expiration>2099-01-01T00:00:00Z</Expiration></Credentials>"
                                  "</AssumeRoleResult><ResponseMetadata><RequestId>r1</RequestId></ResponseMetadata>"
                                  "</AssumeRoleResponse>",
                          .content_type = "text/xml"});
  // The result is a variant: a session on success, or the failure text when the answer holds no
  // usable credentials. Callers have to check which one they hold before using it.
  auto failed = tf::start_aws_session(arn);
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_EQ(std::get<std::string>(failed), "The AWS new session attempt has failed");
  // This is the whole log of the test, so the two successful sessions before it wrote no line.
  EXPECT_EQ(lines(cap_), std::vector<std::string>{"ERROR:  **Error** The AWS new session attempt has failed"});
  // A profile that does not exist reaches the caller.
  EXPECT_THROW(tf::start_aws_session(arn, std::string("no-such-profile")), platform::aws::ProfileNotFound);
}

}  // namespace
