// testfleet resources without AWS: tags, policy texts, names, and the instance identity document
// from a loopback metadata service.
#include "bin/testfleet/resources.hpp"
#include "bin/testfleet/resources_testing.hpp"

#include <gtest/gtest.h>

#include "platform/http/http.hpp"
#include "platform/logging/log_capture.hpp"
#include "platform/util/exit.hpp"
#include "tests/fakes/metadata_fake.hpp"

namespace tf = vantorel_trialkit::bin::testfleet;
using Json = nlohmann::ordered_json;
using platform::logging::testing::LogCapture;
using tests::fakes::MetadataFake;

using vantorel_trialkit::bin::testfleet::testing::exit_status;

namespace {

// Checks the fleet's text builders by comparing their output, and its metadata reader by talking
// to a fake service over loopback HTTP. The metadata tests share a fixture that points the
// process-wide resource settings at the fake and puts the old ones back after each test. A typical
// one sets up the fake, passes its address to use(), calls get_aws_metadata, and then looks at the
// result, the requests the fake recorded and the captured log.
TEST(PopulateTags, AppendsPairsAfterTheNameTagAsGiven) {
  struct Case {
    std::optional<std::string> text;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // Items are taken two by two: "team,qa,env,dev" gives two pairs, and no text gives none. The
  // texts here have an even item count, because run() refuses an odd one before any tag is built.
  const Case cases[] = {
      {std::nullopt, {}},
      {"team,qa", {{"team", "qa"}}},
      {"team,qa,env,dev", {{"team", "qa"}, {"env", "dev"}}},
      {"team, qa", {{"team", " qa"}}},  // blanks are kept
      {",", {{"", ""}}},                // empty items are items
  };
  for (const auto& c : cases) {
    Json tags = Json::array({{{"Key", "Name"}, {"Value", "vantorel-test-ec2"}}});
    tf::populateTags(tags, c.text);
    ASSERT_EQ(tags.size(), c.pairs.size() + 1) << c.text.value_or("None");
    EXPECT_EQ(tags[0]["Key"], "Name");
    for (std::size_t i = 0; i < c.pairs.size(); ++i) {
      // Pair i lands at i + 1, behind the Name tag. Comparing the dumped text also fixes the
      // order, Key before Value.
      EXPECT_EQ(tags[i + 1].dump(), Json({{"Key", c.pairs[i].first}, {"Value", c.pairs[i].second}}).dump());
    }
  }
}

// The comparison is by exact text, so the blanks after colons and commas count as well as the key
// order.
TEST(PolicyDocuments, OneLineWithKeysInOrder) {
  EXPECT_EQ(tf::trust_policy_document(),
            R"({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": {"Service": "ec2.amazonaws.com"}, "Action": "sts:AssumeRole"}]})");
  EXPECT_EQ(tf::s3_policy_document(),
            R"({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": ["s3:ListBucket"], "Resource": ["arn:aws:s3:::*"]}, )"
            R"({"Effect": "Allow", "Action": ["s3:GetObject"], "Resource": ["arn:aws:s3:::*"]}, )"
            R"({"Effect": "Allow", "Action": ["s3:PutObject"], "Resource": ["arn:aws:s3:::*"]}]})");
}

TEST(FleetNames, KeyPairAndKeyFileJoinedAsGiven) {
  // The folder is not normalised: "/./" stays. check_fingerprint uses the same text to find the
  // stored copy in S3, where another spelling would name another object.
  EXPECT_EQ(tf::key_pair_name("vpc-1a2b"), "vantorel-test-ec2-key-pair-vpc-1a2b");
  EXPECT_EQ(tf::key_file_path("backup/./x", "vpc-1a2b"), "backup/./x/vantorel-test-ec2-key-pair-vpc-1a2b.pem");
}

class MetadataTest : public ::testing::Test {
 protected:
  // Starts from the current settings, so fields other than the address and the timeout keep their
  // values.
  void use(const std::string& address, double timeout = 5) {
    auto s = tf::settings();
    s.metadata_address = address;
    s.metadata_timeout = timeout;
    tf::set_settings(s);
  }
  // Runs after a failed ASSERT too, so a broken test does not leave its address behind for the
  // next one.
  void TearDown() override { tf::set_settings(old_); }
  // Read while the fixture is built, before a test body can call use().
  tf::ResourceSettings old_ = tf::settings();
  LogCapture cap_{"vantorel_trialkit"};
};

TEST_F(MetadataTest, TokenFirstThenTheDocumentWithIt) {
  MetadataFake imds(MetadataFake::Mode::TokenRequired);
  imds.set_document({{"accountId", "210987654321"}, {"region", "eu-west-2"}, {"extra", {1, 2}}});
  use(imds.url());
  Json doc = tf::get_aws_metadata();
  EXPECT_EQ(doc.dump(), imds.document().dump());  // whole, keys and order kept
  auto reqs = imds.requests();
  // ASSERT rather than EXPECT: with fewer requests the indexing below would run past the end.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/latest/api/token");
  // The token lifetime is in seconds: 21600 is six hours.
  EXPECT_EQ(reqs[0].header("x-aws-ec2-metadata-token-ttl-seconds"), "21600");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].path, MetadataFake::kDocumentPath);
  EXPECT_EQ(reqs[1].header("x-aws-ec2-metadata-token"), MetadataFake::kToken);
  EXPECT_TRUE(cap_.records().empty());
}

TEST_F(MetadataTest, WithoutTokensTheOlderFormIsUsed) {
  MetadataFake imds(MetadataFake::Mode::TokenUnsupported);
  // The added slash checks that an address ending in one works as well.
  use(imds.url() + "/");
  EXPECT_EQ(tf::get_aws_metadata()["accountId"], "123456789012");
  auto reqs = imds.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[1].header("x-aws-ec2-metadata-token"));
}

TEST_F(MetadataTest, TokenRequestTimingOutFallsBackToTheOlderForm) {
  MetadataFake imds(MetadataFake::Mode::TokenUnsupported);
  tests::fakes::Reply slow = tests::fakes::Reply::with_status(200, "late-token");
  // The reply is due long after the 0.3 timeout set below, so its token comes too late to be used
  // although its status is 200.
  slow.delay = 2;
  imds.server().script({slow});
  use(imds.url(), 0.3);
  EXPECT_EQ(tf::get_aws_metadata()["region"], "us-east-1");
  auto reqs = imds.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[1].header("x-aws-ec2-metadata-token"));
}

TEST_F(MetadataTest, NoDocumentEndsTheRunWithStatusOne) {
  MetadataFake imds(MetadataFake::Mode::NotFound);
  use(imds.url());
  EXPECT_EQ(exit_status([] { tf::get_aws_metadata(); }), 1);
  // The failure is reported once, and at info level.
  ASSERT_EQ(cap_.records().size(), 1u);
  EXPECT_TRUE(cap_.has(platform::logging::INFO, "  **Error** failed to deduce workflow account number from meta data"));

  // A token request refused outright (not as unsupported) is the same failure, without a read.
  MetadataFake refusing(MetadataFake::Mode::TokenRequired);
  refusing.server().script({tests::fakes::Reply::with_status(500)});
  use(refusing.url());
  EXPECT_EQ(exit_status([] { tf::get_aws_metadata(); }), 1);
  // The one request is the token PUT; a fallback read would make it two.
  EXPECT_EQ(refusing.requests().size(), 1u);
}

TEST_F(MetadataTest, TransportErrorsAndNonJsonReachTheCaller) {
  // Nothing listens on this port. Unlike a token request that times out, a failed connection does
  // not lead to the older form.
  use("http://127.0.0.1:" + std::to_string(tests::fakes::unused_port()));
  EXPECT_THROW(tf::get_aws_metadata(), platform::http::ConnectionError);
  MetadataFake imds(MetadataFake::Mode::TokenUnsupported);
  // The 403 answers the token request and leads to the read without a token, unlike the 500 above;
  // the second reply then answers that read with a body that is not JSON.
  imds.server().script({tests::fakes::Reply::with_status(403), tests::fakes::Reply::with_status(200, "<html>")});
  use(imds.url());
  EXPECT_THROW(tf::get_aws_metadata(), nlohmann::json::parse_error);
  EXPECT_TRUE(cap_.records().empty());
}

}  // namespace
