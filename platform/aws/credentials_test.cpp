// Credential sources and the config files (the role profile through moto's STS is in the moto
// test): environment, profiles in temporary files, unknown profiles, instance metadata.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/aws/aws.hpp"
#include "platform/aws/testing/scripted_server.hpp"
#include "platform/util/hooks.hpp"
#include "tests/moto/moto_env.hpp"

namespace aws = platform::aws;
using platform::aws::testing::ScriptedServer;

namespace {

// Gives each test a known starting point: the listed AWS variables unset, both file paths pointing
// into a temporary directory, and instance metadata turned off. Tests then change variables or
// files first and make the Session afterwards, because a session reads the files when it is made.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's files.
    dir_ = ::testing::TempDir() + "/aws_creds_" + std::to_string(::getpid());
    std::string cmd = "mkdir -p " + dir_;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                          "AWS_DEFAULT_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL",
                          "AWS_EC2_METADATA_SERVICE_ENDPOINT"}) {
      env_.set(v, std::nullopt);
    }
    env_.set("AWS_CONFIG_FILE", dir_ + "/config");
    env_.set("AWS_SHARED_CREDENTIALS_FILE", dir_ + "/credentials");
    // Keeps tests without credentials from trying the metadata address; the metadata tests unset
    // it again.
    env_.set("AWS_EC2_METADATA_DISABLED", "true");
    // Empty files parse to no sections, and writing them also clears what an earlier run may have
    // left.
    write("config", "");
    write("credentials", "");
  }
  void TearDown() override {
    std::remove((dir_ + "/config").c_str());
    std::remove((dir_ + "/credentials").c_str());
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next Session reads it.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }

  std::string dir_;
  vtk_moto::ScopedEnv env_;
};

TEST_F(CredentialsTest, Environment) {
  env_.set("AWS_ACCESS_KEY_ID", "AKENV");
  env_.set("AWS_SECRET_ACCESS_KEY", "skenv");
  env_.set("AWS_SESSION_TOKEN", "tokenv");
  auto c = aws::Session().get_credentials();
  EXPECT_EQ(c.access_key, "AKENV");
  EXPECT_EQ(c.secret_key, "skenv");
  EXPECT_EQ(c.token, "tokenv");
  EXPECT_EQ(c.method, "env");
}

TEST_F(CredentialsTest, ProfilesInFiles) {
  // The comment after skdev checks that parse_ini cuts it off and trims the blank before it.
  write("credentials",
        "[default]\naws_access_key_id = AKDEF\naws_secret_access_key = skdef\n\n"
        "# a comment\n[dev]\naws_access_key_id=AKDEV\naws_secret_access_key=skdev ; trailing comment\n");
  write("config",
        "[default]\nregion = us-west-1\n\n[profile dev]\nregion = eu-north-1\ns3 =\n  addressing_style = path\n"
        "[profile cfgonly]\naws_access_key_id = AKCFG\naws_secret_access_key = skcfg\n");
  // With no profile named anywhere the session uses "default", taking its keys from the
  // credentials file and its region from the config file.
  aws::Session def;
  EXPECT_EQ(def.profile_name(), "default");
  EXPECT_EQ(def.get_credentials().access_key, "AKDEF");
  EXPECT_EQ(def.region_name(), "us-west-1");

  aws::Session dev({.profile_name = "dev"});
  EXPECT_EQ(dev.get_credentials().access_key, "AKDEV");
  EXPECT_EQ(dev.get_credentials().secret_key, "skdev");
  EXPECT_EQ(dev.get_credentials().method, "shared-credentials-file");
  EXPECT_EQ(dev.region_name(), "eu-north-1");
  // The indented line under "s3 =" appears under its parent's name, joined by a dot.
  EXPECT_EQ(dev.profile_config().at("s3.addressing_style"), "path");
  EXPECT_EQ(dev.client("ec2").endpoint_url(), "https://ec2.eu-north-1.amazonaws.com");

  // This profile exists only in the config file, which the reported method must show.
  aws::Session cfg({.profile_name = "cfgonly"});
  EXPECT_EQ(cfg.get_credentials().access_key, "AKCFG");
  EXPECT_EQ(cfg.get_credentials().method, "config-file");

  // A profile named explicitly wins over the environment; AWS_PROFILE does not silence it.
  env_.set("AWS_ACCESS_KEY_ID", "AKENV");
  env_.set("AWS_SECRET_ACCESS_KEY", "skenv");
  EXPECT_EQ(aws::Session({.profile_name = "dev"}).get_credentials().access_key, "AKDEV");
  // AWS_PROFILE selects the profile for settings such as the region, yet the keys still come from
  // the environment.
  env_.set("AWS_PROFILE", "dev");
  EXPECT_EQ(aws::Session().get_credentials().access_key, "AKENV");
  EXPECT_EQ(aws::Session().region_name(), "eu-north-1");
  // Region from the environment over the profile, the option over both.
  env_.set("AWS_DEFAULT_REGION", "ap-east-1");
  EXPECT_EQ(aws::Session().region_name(), "ap-east-1");
  EXPECT_EQ(aws::Session({.region_name = "sa-east-1"}).region_name(), "sa-east-1");
}

TEST_F(CredentialsTest, UnknownProfiles) {
  write("credentials", "[dev]\naws_access_key_id=A\naws_secret_access_key=B\n");
  // Only "dev" exists. An empty name counts as a name that was asked for, and "default" fails too
  // when named explicitly, unlike the unnamed session further down.
  struct Case {
    std::optional<std::string> name;
    const char* message;
  } cases[] = {{"nosuch", "The config profile (nosuch) could not be found"},
               {"", "The config profile () could not be found"},
               {"default", "The config profile (default) could not be found"}};
  for (const auto& c : cases) {
    try {
      // The constructor itself must throw, before any credentials are requested.
      aws::Session s({.profile_name = c.name});
      FAIL() << "made a session for " << *c.name;
    } catch (const aws::ProfileNotFound& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A missing profile named by the variable fails just like one named by the option.
  env_.set("AWS_PROFILE", "gone");
  EXPECT_THROW(aws::Session(), aws::ProfileNotFound);
  env_.set("AWS_PROFILE", std::nullopt);
  // No profile asked for and nothing anywhere: a session, but no credentials.
  EXPECT_THROW(aws::Session().get_credentials(), aws::NoCredentialsError);
  // A role profile whose source profile is missing.
  write("config", "[profile r]\nrole_arn = arn:aws:iam::123456789012:role/x\nsource_profile = missing\n");
  // Profile "r" itself exists; the name that cannot be found is its source_profile.
  EXPECT_THROW(aws::Session({.profile_name = "r"}).get_credentials(), aws::ProfileNotFound);
  write("config", "key = outside\n");
  // The key stands before any section header, so parse_ini throws while the session is being made.
  EXPECT_THROW(aws::Session(), aws::ConfigError);
}

TEST_F(CredentialsTest, ExplicitCredentialsWinOverEverything) {
  env_.set("AWS_ACCESS_KEY_ID", "AKENV");
  env_.set("AWS_SECRET_ACCESS_KEY", "skenv");
  // Both the environment and the options hold keys here, so the result shows which of them wins.
  aws::Session s({.aws_access_key_id = "ASIA1", .aws_secret_access_key = "s1", .aws_session_token = "t1"});
  auto c = s.get_credentials();
  EXPECT_EQ(c.access_key, "ASIA1");
  EXPECT_EQ(c.token, "t1");
  EXPECT_EQ(c.method, "explicit");
}

TEST_F(CredentialsTest, InstanceMetadataWithToken) {
  ScriptedServer imds;
  // Answers are queued in the order of the requests: the session token, the role list, then the
  // role's document.
  imds.answer(200, "TOKEN-1");
  // The trailing newline must be trimmed, or it would end up in the path of the third request.
  imds.answer(200, "test-role\n");
  imds.answer(200, R"({"Code":"Success","AccessKeyId":"ASIAMETA","SecretAccessKey":"skmeta","Token":"tmeta","Expiration":"2099-01-01T00:00:00Z"})");
  // Undoes the fixture's setting, without which the metadata fetch returns nullopt before sending
  // anything.
  env_.set("AWS_EC2_METADATA_DISABLED", std::nullopt);
  env_.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url());
  auto c = aws::Session().get_credentials();
  EXPECT_EQ(c.access_key, "ASIAMETA");
  EXPECT_EQ(c.token, "tmeta");
  EXPECT_EQ(c.method, "iam-role");
  ASSERT_TRUE(c.expiry);
  auto reqs = imds.requests();
  // An ASSERT, because the checks below index three requests.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/latest/api/token");
  EXPECT_EQ(reqs[0].header("x-aws-ec2-metadata-token-ttl-seconds"), "21600");
  EXPECT_EQ(reqs[1].target, "/latest/meta-data/iam/security-credentials/");
  // The token from the first answer has to accompany both reads that follow.
  EXPECT_EQ(reqs[1].header("x-aws-ec2-metadata-token"), "TOKEN-1");
  EXPECT_EQ(reqs[2].target, "/latest/meta-data/iam/security-credentials/test-role");
  EXPECT_EQ(reqs[2].header("x-aws-ec2-metadata-token"), "TOKEN-1");
}

TEST_F(CredentialsTest, InstanceMetadataOlderForm) {
  ScriptedServer imds;
  // Refusing the token request must not end the lookup: the role list and document are then read
  // without a token, so the header is expected to be empty.
  imds.answer(405, "");
  imds.answer(200, "old-role");
  imds.answer(200, R"({"AccessKeyId":"ASIAOLD","SecretAccessKey":"skold","Token":"told","Expiration":"2099-01-01T00:00:00Z"})");
  env_.set("AWS_EC2_METADATA_DISABLED", std::nullopt);
  env_.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url());
  EXPECT_EQ(aws::Session().get_credentials().access_key, "ASIAOLD");
  auto reqs = imds.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].header("x-aws-ec2-metadata-token"), "");

  // Metadata that is not JSON is a retrieval error, not silence.
  ScriptedServer broken;
  broken.answer(200, "T");
  // A role is named before the unreadable document arrives, which is what makes this a failure and
  // not a lack of credentials.
  broken.answer(200, "r");
  broken.answer(200, "<html>");
  env_.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", broken.url());
  EXPECT_THROW(aws::Session().get_credentials(), aws::CredentialRetrievalError);
}

TEST_F(CredentialsTest, ExpiringCredentialsAreFetchedAgain) {
  double now = 1000;
  // The clock reads now by reference, so adding to now moves the time that the provider sees. The
  // earlier clock is kept in old and put back at the end for later tests.
  auto old = platform::hooks::set_time([&] { return now; });
  int fetches = 0;
  aws::RefreshingProvider p([&] {
    ++fetches;
    // The number in the key tells which fetch it came from. The first set expires at 1000 + 3600 =
    // 4600.
    aws::Credentials c{"AK" + std::to_string(fetches), "s", "t", now + 3600, "assume-role"};
    return c;
  });
  EXPECT_EQ(p.get().access_key, "AK1");
  // At 3000 there are 1600 seconds left, more than the 600 limit, so the cached set is returned.
  now += 2000;
  EXPECT_EQ(p.get().access_key, "AK1");
  // At 4200 only 400 seconds are left, so get() calls the function a second time.
  now += 1200;  // within 10 minutes of expiry
  EXPECT_EQ(p.get().access_key, "AK2");
  platform::hooks::set_time(old);
}

}  // namespace
