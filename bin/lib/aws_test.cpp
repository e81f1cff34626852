// The newest-image lookup against moto's image set (tests/moto/amis.json).
#include "bin/lib/aws.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/aws/aws.hpp"
#include "platform/logging/logging.hpp"
#include "platform/util/exit.hpp"
#include "tests/moto/moto_env.hpp"

using vantorel_trialkit::bin::lib::aws::get_latest_amazon_linux_ami;

namespace {

struct FleetArgs {  // stands in for FleetOptions
  std::string image = "al2023-ami-2023*";
  std::optional<std::string> region;
};

// Stores each record as "LEVEL:logger:message", so one text comparison checks the level, the
// logger's name and the wording together.
class Capture : public platform::logging::Handler {
 public:
  void emit(const platform::logging::LogRecord& r) override {
    lines.push_back(r.levelname + ":" + r.name + ":" + r.msg);
  }
  std::vector<std::string> lines;
};

class ImageLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vtk_moto::reset();
    // The lookup reports success at info level; a higher threshold on the logger would drop that
    // line before the capture sees it.
    logger_.setLevel(platform::logging::DEBUG);
    logger_.addHandler(capture_);
  }
  void TearDown() override {
    // The logger is only referenced here and outlives the fixture. A handler left on it would go
    // on receiving the records of later tests.
    logger_.removeHandler(capture_);
    // A request the gate refused fails the test here, even when the test's own checks passed.
    EXPECT_EQ(vtk_moto::gate_stats().failed, 0);
  }
  // Members are built in the order declared, so the environment stands before the Session that
  // creates the client.
  vtk_moto::Environment env_;
  platform::aws::Client ec2_ = platform::aws::Session().client("ec2");
  platform::logging::Logger& logger_ = platform::logging::getLogger("vantorel_trialkit.bin.lib.aws");
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

// Each case pins both the id and the log line. The region argument only feeds the message: with
// nullopt the line says "in None", yet the lookup still runs in the client's region.
TEST_F(ImageLookupTest, NewestMatchingImage) {
  struct Case {
    std::string image;
    std::optional<std::string> region;
    std::string id;
    std::string line;
  } cases[] = {
      // Newest x86_64 image; the newer arm64 one is filtered out by the request.
      {"al2023-ami-2023*", "us-east-1", "ami-0a1000000000000a2",
       "INFO:vantorel_trialkit.bin.lib.aws:- Found image al2023-ami-2023.5.20240601.0-kernel-6.1-x86_64 in us-east-1 with ami-0a1000000000000a2"},
      // Equal creation dates: the one the answer lists first.
      {"tiebreak-image-*", std::nullopt, "ami-0b1000000000000b1",
       "INFO:vantorel_trialkit.bin.lib.aws:- Found image tiebreak-image-first in None with ami-0b1000000000000b1"},
      // An exact name.
      {"amzn2-ami-hvm-2.0.20240101.0-x86_64-gp2", "us-east-1", "ami-0c1000000000000c1",
       "INFO:vantorel_trialkit.bin.lib.aws:- Found image amzn2-ami-hvm-2.0.20240101.0-x86_64-gp2 in us-east-1 with ami-0c1000000000000c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    // Cleared for each case, because the comparison below covers the whole list and so also proves
    // that exactly one line was logged.
    capture_->lines.clear();
    EXPECT_EQ(get_latest_amazon_linux_ami(ec2_, FleetArgs{c.image, c.region}), c.id);
    EXPECT_EQ(capture_->lines, std::vector<std::string>{c.line});
  }
}

TEST_F(ImageLookupTest, NoMatchEndsTheProcessWithStatusOne) {
  // Caught by hand instead of with EXPECT_THROW, so that the status inside the exception can be
  // checked; FAIL is reached only if the lookup returns.
  try {
    get_latest_amazon_linux_ami(ec2_, FleetArgs{"no-such-image-*", std::nullopt});
    FAIL() << "returned";
  } catch (const platform::ExitRequest& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_EQ(capture_->lines, std::vector<std::string>{
                                 "ERROR:vantorel_trialkit.bin.lib.aws:**Error** Failed to find image no-such-image-* in None"});
}

TEST_F(ImageLookupTest, SdkErrorsReachTheCaller) {
  env_.set("AWS_SECRET_ACCESS_KEY", "wrong-secret");  // the gate refuses the signature
  // A new Session and client are made after the secret changes; the fixture's ec2_ was built
  // before it.
  platform::aws::Client bad = platform::aws::Session().client("ec2");
  EXPECT_THROW(get_latest_amazon_linux_ami(bad, FleetArgs{}), platform::aws::ClientError);
  // The call throws before latest_image reaches its first log line, so a refused request must not
  // look like "no image found".
  EXPECT_TRUE(capture_->lines.empty());
  // That refusal was the gate doing its job: take it off the failure count.
  platform::http::Request r;
  // This has to happen in the test body, since TearDown expects zero failed requests.
  r.method = "POST";
  r.url = vtk_moto::endpoints().gate + "/__gate/reset";
  platform::http::request(r);
}

}  // namespace
