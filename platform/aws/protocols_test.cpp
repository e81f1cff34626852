// Serializers and parsers of the four protocols on fixed requests and answers.
#include "platform/aws/protocols.hpp"

#include <gtest/gtest.h>

#include "platform/aws/errors.hpp"
#include "platform/aws/waiter.hpp"

namespace aws = platform::aws;
namespace protocol = platform::aws::protocol;
using nlohmann::ordered_json;

namespace {

// Runs validate before serialize, as serialize expects checked parameters, so a case that the
// model rejects throws here and produces no body. The path, query and headers of the request are
// dropped.
std::string body_of(const std::string& service, const std::string& op, const ordered_json& params) {
  const auto& m = aws::service_model(service);
  protocol::validate(m, m.operation(op), params);
  return protocol::serialize(m, m.operation(op), params).body;
}

// Each case goes through body_of and is compared twice: once as a sorted list of entries, where
// order does not count, and once as a prefix, where it does. The expected texts also pin the
// escaping: "*" becomes %2A, "/" becomes %2F and a space becomes %20, not "+".
TEST(Protocols, FormBodies) {
  struct Case {
    const char* service;
    const char* op;
    ordered_json params;
    const char* body;
  } cases[] = {
      // ec2: lists flattened under the capitalised locationName.
      {"ec2", "DescribeRouteTables",
       {{"Filters", {{{"Name", "vpc-id"}, {"Values", {"vpc-1"}}}}}},
       "Action=DescribeRouteTables&Version=2016-11-15&Filter.1.Name=vpc-id&Filter.1.Value.1=vpc-1"},
      {"ec2", "DescribeImages",
       {{"Owners", {"amazon"}},
        {"Filters", {{{"Name", "name"}, {"Values", {"al2023-ami-2023*"}}},
                     {{"Name", "state"}, {"Values", {"available"}}}}}},
       "Action=DescribeImages&Version=2016-11-15&Filter.1.Name=name&Filter.1.Value.1=al2023-ami-2023%2A&"
       "Filter.2.Name=state&Filter.2.Value.1=available&Owner.1=amazon"},
      {"ec2", "StopInstances", {{"InstanceIds", {"i-1", "i-2"}}, {"Force", false}},
       "Action=StopInstances&Version=2016-11-15&InstanceId.1=i-1&InstanceId.2=i-2&Force=false"},
      {"ec2", "AuthorizeSecurityGroupIngress",
       {{"GroupId", "sg-1"},
        {"IpPermissions", {{{"IpProtocol", "tcp"}, {"FromPort", 22}, {"ToPort", 22},
                            {"IpRanges", {{{"CidrIp", "10.0.0.0/8"}}}}}}}},
       "Action=AuthorizeSecurityGroupIngress&Version=2016-11-15&GroupId=sg-1&IpPermissions.1.FromPort=22&"
       "IpPermissions.1.IpProtocol=tcp&IpPermissions.1.IpRanges.1.CidrIp=10.0.0.0%2F8&IpPermissions.1.ToPort=22"},
      // query: lists as NAME.member.N.
      {"iam", "CreateRole",
       {{"RoleName", "r"}, {"AssumeRolePolicyDocument", "{}"}, {"Tags", {{{"Key", "k"}, {"Value", "v w"}}}}},
       "Action=CreateRole&Version=2010-05-08&RoleName=r&AssumeRolePolicyDocument=%7B%7D&"
       "Tags.member.1.Key=k&Tags.member.1.Value=v%20w"},
      {"sts", "AssumeRole", {{"RoleArn", "arn:aws:iam::1:role/x"}, {"RoleSessionName", "s1"}},
       "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fx&RoleSessionName=s1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    std::string got = body_of(c.service, c.op, c.params);
    // Order of members follows the model; compare as sets of entries.
    auto split = [](std::string s) {
      std::vector<std::string> v;
      size_t i = 0;
      // The bound is <= so that the piece after the last "&" is taken too. For "a&b" (size 3) i
      // goes 0, 2, 4: "a" is cut at 1, "b" runs to the end, and 4 ends the loop. An empty string
      // gives one empty entry.
      while (i <= s.size()) {
        size_t j = s.find('&', i);
        if (j == std::string::npos) j = s.size();
        v.push_back(s.substr(i, j - i));
        i = j + 1;
      }
      // Sorting keeps duplicates, so an entry sent twice does not match an expected body that has
      // it once.
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(split(got), split(c.body)) << got;
    // Sorting has lost the order, so this checks separately that Action and then Version lead the
    // body. rfind with position 0 can match at the very start and nowhere else.
    EXPECT_EQ(got.rfind(std::string("Action=") + c.op + "&Version=", 0), 0u);
  }
}

// Calls serialize directly, without validate, on parameters that are already complete. For json
// the members travel in the body and the operation in a header; for rest-xml they are spread over
// path, headers and body.
TEST(Protocols, JsonAndRestRequests) {
  const auto& ssm = aws::service_model("ssm");
  auto w = protocol::serialize(ssm, ssm.operation("GetParameter"), {{"Name", "/k"}, {"WithDecryption", true}});
  EXPECT_EQ(w.method, "POST");
  // Compared as text, so member order and the lack of whitespace matter here, unlike in the form
  // bodies.
  EXPECT_EQ(w.body, R"({"Name":"/k","WithDecryption":true})");
  // Looks for the pair anywhere in the list, so further headers and their order do not affect the
  // test.
  EXPECT_NE(std::find(w.headers.begin(), w.headers.end(),
                      std::pair<std::string, std::string>{"X-Amz-Target", "AmazonSSM.GetParameter"}),
            w.headers.end());

  const auto& s3 = aws::service_model("s3");
  auto put = protocol::serialize(s3, s3.operation("PutObject"),
                                 {{"Bucket", "b"}, {"Key", "dir/a b+c.txt"}, {"Body", "data"}, {"ContentType", "text/plain"}});
  EXPECT_EQ(put.method, "PUT");
  // The bucket is the first path segment. A slash inside the key stays a separator, while the
  // space and the plus are escaped as %20 and %2B; an unescaped plus could be read back as a
  // space.
  EXPECT_EQ(put.path, "/b/dir/a%20b%2Bc.txt");
  EXPECT_EQ(put.bucket, "b");
  // The payload member goes out as the raw bytes given, with no XML or JSON around it.
  EXPECT_EQ(put.body, "data");
  EXPECT_NE(std::find(put.headers.begin(), put.headers.end(),
                      std::pair<std::string, std::string>{"Content-Type", "text/plain"}),
            put.headers.end());
}

// Covers a missing member, an unknown one, and a wrong type at the top level and inside a list.
// The last case fixes how nested places are named: list positions count from 0, as in
// Filters[0].Values, although the form bodies count from 1.
TEST(Protocols, Validation) {
  const auto& ec2 = aws::service_model("ec2");
  struct Case {
    const char* op;
    ordered_json params;
    const char* message;
  } cases[] = {
      {"StopInstances", ordered_json::object(),
       "Parameter validation failed:\nMissing required parameter in input: \"InstanceIds\""},
      {"StopInstances", {{"InstanceIds", {"i-1"}}, {"Bogus", 1}},
       "Parameter validation failed:\nUnknown parameter in input: \"Bogus\", must be one of: InstanceIds, Hibernate, SkipOsShutdown, DryRun, Force"},
      {"StopInstances", {{"InstanceIds", "i-1"}},
       "Parameter validation failed:\nInvalid type for parameter InstanceIds, value: i-1, type: string, valid types: list"},
      {"DescribeSubnets", {{"Filters", {{{"Name", "vpc-id"}, {"Values", "vpc-1"}}}}},
       "Parameter validation failed:\nInvalid type for parameter Filters[0].Values, value: vpc-1, type: string, valid types: list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    try {
      protocol::validate(ec2, ec2.operation(c.op), c.params);
      // Reached when validate returns without throwing, which would otherwise let the case pass
      // unnoticed. An exception of another type is not caught below and fails the test through
      // gtest.
      ADD_FAILURE() << "accepted";
    } catch (const aws::ParamValidationError& e) {
      // Compares as many characters as the expected text has, so the real message may go on after
      // it, for instance with further problems.
      EXPECT_EQ(std::string(e.what()).substr(0, std::strlen(c.message)), c.message);
    }
  }
  // The accepted case: without it, a validator that rejected valid input as well could still pass.
  EXPECT_NO_THROW(protocol::validate(ec2, ec2.operation("StopInstances"), {{"InstanceIds", {"i-1"}}}));
}

// Follows one nested answer from wire names to SDK names: routeTableSet with its item elements
// becomes the list RouteTables, and associationSet becomes Associations. The answer carries no
// headers, so the request id has to come from the body.
TEST(Protocols, Ec2Answer) {
  const auto& ec2 = aws::service_model("ec2");
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeRouteTablesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>req-1</requestId>
  <routeTableSet>
    <item>
      <routeTableId>rtb-1</routeTableId>
      <associationSet>
        <item><routeTableAssociationId>a-1</routeTableAssociationId><main>true</main></item>
        <item><subnetId>subnet-1</subnetId><main>false</main></item>
      </associationSet>
      <routeSet>
        <item><destinationCidrBlock>0.0.0.0/0</destinationCidrBlock><natGatewayId>nat-1</natGatewayId></item>
      </routeSet>
      <tagSet/>
    </item>
  </routeTableSet>
</DescribeRouteTablesResponse>)";
  auto out = protocol::parse_success(ec2, ec2.operation("DescribeRouteTables"), 200, {}, xml);
  // A const reference into out, which must therefore outlive it. On a const json value, operator[]
  // with an absent key is undefined, which is why the missing SubnetId below is tested with
  // contains.
  const auto& t = out["RouteTables"][0];
  EXPECT_EQ(t["RouteTableId"], "rtb-1");
  // The text "true" is turned into a JSON boolean according to the model, so a comparison with the
  // string would fail.
  EXPECT_EQ(t["Associations"][0]["Main"], true);
  EXPECT_FALSE(t["Associations"][0].contains("SubnetId"));
  EXPECT_EQ(t["Associations"][1]["SubnetId"], "subnet-1");
  EXPECT_EQ(t["Routes"][0]["NatGatewayId"], "nat-1");
  // The empty element tagSet gives an empty list, while an element that is absent, like subnetId
  // in the first association, gives no member.
  EXPECT_EQ(t["Tags"], ordered_json::array());
  EXPECT_EQ(protocol::request_id(ec2, {}, xml), "req-1");

  // Malformed answers are their own error kind.
  EXPECT_THROW(protocol::parse_success(ec2, ec2.operation("DescribeRouteTables"), 200, {}, "<Describe"),
               aws::ResponseParserError);
  // Three ways to be malformed: a tag cut off, text that is no XML, and well-formed XML whose root
  // does not belong to the operation.
  EXPECT_THROW(protocol::parse_success(ec2, ec2.operation("DescribeRouteTables"), 200, {}, "not xml at all"),
               aws::ResponseParserError);
  EXPECT_THROW(protocol::parse_success(ec2, ec2.operation("DescribeRouteTables"), 200, {},
                                       "<OtherResponse/>"),
               aws::ResponseParserError);
}

// The query answer wraps its members in AssumeRoleResult, which is stripped: Credentials sits at
// the top of the result. The XML text begins with a newline, so the parser has to accept
// whitespace before the root.
TEST(Protocols, QueryAndJsonAnswers) {
  const auto& sts = aws::service_model("sts");
  auto out = protocol::parse_success(sts, sts.operation("AssumeRole"), 200, {}, R"(
<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <AssumeRoleResult>
    <Credentials><AccessKeyId>AK</AccessKeyId><SecretAccessKey>SK</SecretAccessKey>
      <SessionToken>T</SessionToken><Expiration>2030-01-01T00:00:00Z</Expiration></Credentials>
    <AssumedRoleUser><AssumedRoleId>X:s</AssumedRoleId><Arn>arn:x</Arn></AssumedRoleUser>
  </AssumeRoleResult>
  <ResponseMetadata><RequestId>r-2</RequestId></ResponseMetadata>
</AssumeRoleResponse>)");
  EXPECT_EQ(out["Credentials"]["AccessKeyId"], "AK");
  EXPECT_EQ(out["Credentials"]["Expiration"], "2030-01-01T00:00:00Z");
  EXPECT_EQ(out["AssumedRoleUser"]["Arn"], "arn:x");

  const auto& ssm = aws::service_model("ssm");
  auto p = protocol::parse_success(ssm, ssm.operation("GetParameter"), 200, {},
                                   R"({"Parameter":{"Name":"/k","Type":"String","Value":"v","Version":3,"LastModifiedDate":1.7e9}})");
  EXPECT_EQ(p["Parameter"]["Value"], "v");
  EXPECT_EQ(p["Parameter"]["Version"], 3);
  // The wire carries seconds since the epoch, and 1.7e9 comes out as ISO text in UTC, the same
  // form as the Expiration read from XML above. Callers thus see one timestamp format for both
  // protocols.
  EXPECT_EQ(p["Parameter"]["LastModifiedDate"], "2023-11-14T22:13:20Z");
  EXPECT_THROW(protocol::parse_success(ssm, ssm.operation("GetParameter"), 200, {}, "{oops"),
               aws::ResponseParserError);
}

TEST(Protocols, ErrorAnswers) {
  struct Case {
    const char* service;
    int status;
    protocol::Pairs headers;
    const char* body;
    const char* code;
    const char* message;
  } cases[] = {
      {"ec2", 400, {},
       "<Response><Errors><Error><Code>InvalidInstanceID.NotFound</Code><Message>The instance ID 'i-1' does not exist</Message></Error></Errors><RequestID>r</RequestID></Response>",
       "InvalidInstanceID.NotFound", "The instance ID 'i-1' does not exist"},
      {"iam", 404, {},
       "<ErrorResponse><Error><Type>Sender</Type><Code>NoSuchEntity</Code><Message>Role x not found</Message></Error><RequestId>r</RequestId></ErrorResponse>",
       "NoSuchEntity", "Role x not found"},
      {"s3", 404, {}, "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message><Key>k</Key></Error>",
       "NoSuchKey", "The specified key does not exist."},
      {"s3", 404, {}, "", "404", "Not Found"},
      {"ssm", 400, {}, R"({"__type":"com.amazonaws#ParameterNotFound","message":"gone"})", "ParameterNotFound", "gone"},
      {"ssm", 400, {{"x-amzn-ErrorType", "ThrottlingException:http://x"}}, R"({"message":"slow"})",
       "ThrottlingException", "slow"},
      {"ec2", 503, {}, "<html>busy", "503", "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The reason phrase is the same for every case, even for status 503. A case that expects "Not
    // Found" as message therefore shows that the fallback was taken, not that the body was read.
    auto e = protocol::parse_error(aws::service_model(c.service), c.status, "Not Found", c.headers, c.body);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    // The code has to agree in both places, the struct field and the JSON object, since callers
    // may read either.
    EXPECT_EQ(e.error["Code"], c.code);
  }
}

// The arguments are code, message, operation and status, but the text puts the operation before
// the message. The status does not appear in the text and has to be read through http_status.
TEST(Protocols, ClientErrorText) {
  aws::ClientError e("Throttling", "Rate exceeded", "DescribeInstances", 400);
  EXPECT_STREQ(e.what(), "An error occurred (Throttling) when calling the DescribeInstances operation: Rate exceeded");
  EXPECT_EQ(e.http_status(), 400);
}

// The answer has one reservation with two instances and one with none. The path must flatten both
// levels into a single list of names, to which the empty reservation adds nothing.
TEST(Protocols, WaiterPaths) {
  ordered_json answer = {{"Reservations",
                          {{{"Instances", {{{"State", {{"Name", "running"}}}}, {{"State", {{"Name", "stopped"}}}}}}},
                           {{"Instances", ordered_json::array()}}}}};
  EXPECT_EQ(aws::search_path("Reservations[].Instances[].State.Name", answer),
            ordered_json({"running", "stopped"}));
  // A missing member below a [] step gives an empty list, whereas a plain path that leads nowhere
  // gives null, as the next check shows.
  EXPECT_EQ(aws::search_path("Reservations[].Missing[].State.Name", answer), ordered_json::array());
  EXPECT_EQ(aws::search_path("Nothing.Here", answer), nullptr);
  // An expression with a function or a comparison is refused with an error, so that it cannot be
  // mistaken for a path that matched nothing.
  EXPECT_THROW(aws::search_path("length(Reservations[]) > `0`", answer), aws::ConfigError);
}

// Lengths 0 to 4 cover each padding case: "a" needs two "=", "ab" one, "abc" none, and "abcd"
// starts a second group. The last string is built with an explicit length, because its leading
// zero byte would otherwise end it.
TEST(Protocols, Base64) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(protocol::base64_decode(protocol::base64_encode(s)), s);
  }
  // A round trip alone would also pass if both directions shared a wrong alphabet, so one known
  // value is fixed.
  EXPECT_EQ(protocol::base64_encode("hello"), "aGVsbG8=");
}

}  // namespace
