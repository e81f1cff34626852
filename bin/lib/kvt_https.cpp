/*
 * Sends a GET or POST to the controller API over https and repeats it with doubling waits until an
 * answer has status 200. Each attempt leaves a text in a list, either that of the answer or a
 * quoted error, and when the last attempt fails the whole list goes into the VantorelException.
 * Results reach the caller as an ApiResult, which holds an answer, a failure text for an
 * unsupported method, or nothing.
 */
#include "bin/lib/kvt_https.hpp"

#include <cctype>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <vector>

#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"
#include "platform/util/hooks.hpp"

namespace vantorel_trialkit::bin::lib::kvt_https {
namespace {

namespace http = platform::http;

constexpr double kConnectTimeout = 30;
constexpr double kOverallTimeout = 300;

platform::logging::Logger& logger() { return platform::logging::getLogger("vantorel_trialkit.bin.lib.kvt_https"); }

// 2 to the power n in decimal, for any n.
std::string power_of_two(int n) {
  std::string digits = "1";  // least significant digit first
  for (int k = 0; k < n; ++k) {
    int carry = 0;
    for (char& d : digits) {
      // Doubles one digit at a time, so the length is not bound by an integer type; from 8, v is
      // 16, which leaves 6 with carry 1 and reads 16 once reversed.
      int v = (d - '0') * 2 + carry;
      d = static_cast<char>('0' + v % 10);
      carry = v / 10;
    }
    if (carry) digits += static_cast<char>('0' + carry);
  }
  return std::string(digits.rbegin(), digits.rend());
}

// The controller speaks https only; anything else is refused before a connection is made.
void require_https(const std::string& url) {
  std::string scheme = url.substr(0, url.find("://"));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A URL without :// passes here, and http::request refuses it with an HttpError of its own.
  if (url.find("://") != std::string::npos && scheme != "https") {
    throw http::HttpError("the controller API is reached over https only, not '" + http::redact_url(url) + "'");
  }
}

// The list of what the attempts gave, each element already in its text form.
std::string text_form(const std::vector<std::string>& responses) {
  std::string out = "[";
  for (size_t i = 0; i < responses.size(); ++i) {
    if (i) out += ", ";
    out += responses[i];
  }
  return out + "]";
}

}  // namespace

ApiResult ApiResult::answer_of(http::Response response) {
  ApiResult r;
  r.value_ = std::move(response);
  return r;
}

ApiResult ApiResult::failure(std::string text) {
  ApiResult r;
  r.value_ = Failure{std::move(text)};
  return r;
}

const http::Response& ApiResult::answer() const {
  if (!has_answer()) throw std::logic_error("the controller API call gave no answer");
  return std::get<http::Response>(value_);
}

const std::string& ApiResult::failure_text() const {
  if (!is_failure()) throw std::logic_error("the controller API call gave no failure text");
  return std::get<Failure>(value_).text;
}

ApiResult _send_vantorel_api(const std::string& api_endpoint_url, const std::string& request_method,
                             const Payload& payload, const std::optional<Headers>& headers, int retry_count,
                             const std::string& keyword_for_log, const std::string& indent) {
  auto& log = logger();
  const std::string prefix = indent + keyword_for_log;
  std::optional<http::Response> response;
  std::vector<std::string> responses;  // text forms: an answer's, or a quoted error text
  // Keeps the status of the last answer: an attempt that ends in an exception leaves it alone, so
  // after a 404 and then a dropped connection the 404 line is logged again.
  int response_status_code = -1;
  std::string method = request_method;
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The POST request; a GET carries the payload as its query and no headers.
  http::Request post;
  post.method = "POST";
  post.url = api_endpoint_url;
  post.form = payload;
  if (headers) post.headers = *headers;
  post.connect_timeout = kConnectTimeout;
  post.timeout = kOverallTimeout;

  // The method is checked inside the loop, so with retry_count <= 0 even an unsupported one gives
  // the null result.
  for (int i = 0; i < retry_count; ++i) {
    http::Request req;
    if (method == "GET") {
      req.method = "GET";
      req.url = api_endpoint_url;
      req.query = payload;
      req.connect_timeout = kConnectTimeout;
      req.timeout = kOverallTimeout;
    } else if (method == "POST") {
      req = post;
    } else {
      log.info(keyword_for_log + "ERROR: Bad HTTPS request type: " + request_method);
      return ApiResult::failure("ERROR: Bad HTTPS request type: " + request_method);
    }
    try {
      // Inside the try, so a refused URL is logged, listed and retried like other exceptions.
      require_https(req.url);
      http::Response answer = http::request(req);
      response_status_code = answer.status_code;
      // The text is taken before the answer is moved away on the next line.
      responses.push_back(answer.to_string());
      response = std::move(answer);
    } catch (const http::ConnectionError& e) {
      log.info(prefix + "WARNING: Oops, it looks like the server is not responding...");
      responses.push_back(platform::text::quoted(e.what()));
    } catch (const std::exception&) {
      // Reached by errors that are not a ConnectionError, such as TlsError or HttpError;
      // current_exception() is valid here because the handler is still active.
      const std::string trace = platform::logging::format_exception(std::current_exception());
      log.info(prefix + "Oops! Vantorel Migration Function caught an exception! The traceback message is: ");
      log.info(trace);
      log.info(keyword_for_log + "Oops! Vantorel Mogration Function caught an exception! The traceback message is: \n" + trace);
      responses.push_back(platform::text::quoted(trace));
    }

    // response is filled whenever the status is 200, since both are set by the same attempt and a
    // 200 ends the loop at once.
    if (response_status_code == 200) return ApiResult::answer_of(std::move(*response));
    if (response_status_code == 404) {
      log.info(prefix + "ERROR: Oops, 404 Not Found. Please check your URL or route path...");
    }
    // No wait after the last attempt: five attempts wait 1, 2, 4 and 8 seconds, 15 in all, and
    // then throw.
    if (i + 1 < retry_count) {
      log.info(prefix + "START: Wait until retry");
      log.info(prefix + "    i == " + std::to_string(i));
      log.info(prefix + "    Wait for: " + power_of_two(i) + " second(s) until next retry");
      platform::hooks::sleep(std::ldexp(1.0, i));
      log.info(prefix + "ENDED: Wait until retry  \n\n");
    } else {
      throw VantorelException(
          "ERROR: Failed to invoke Vantorel API. Max retry exceeded. The following includes all retry responses: " +
          text_form(responses));
    }
  }
  return {};  // retry_count <= 0: no attempt, the null result
}

ApiResult _send_vantorel_api(const SendOptions& o) {
  return _send_vantorel_api(o.api_endpoint_url, o.request_method, o.payload, o.headers, o.retry_count,
                            o.keyword_for_log, o.indent);
}

}  // namespace vantorel_trialkit::bin::lib::kvt_https
