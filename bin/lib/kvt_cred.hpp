#pragma once
// Login to the controller's HTTPS API at "https://" + controller_ip + "/v2/api". Each operation
// keeps its last result (failure texts included) for 1200 seconds, keyed by its three arguments;
// a request that fails with an error stores nothing and reaches the caller
// (platform::http::ConnectionError, TlsError, HttpError).
#include <string>

namespace vantorel_trialkit::bin::lib::kvt_cred {

// The API token, or "Failed to acquire token" when the answer holds none.
std::string get_vantorel_token(const std::string& controller_ip, const std::string& username,
                               const std::string& password);
// The controller session identifier (CID), or "Login failed" when the answer holds none.
std::string get_vantorel_cid(const std::string& controller_ip, const std::string& username,
                             const std::string& password);

}  // namespace vantorel_trialkit::bin::lib::kvt_cred
