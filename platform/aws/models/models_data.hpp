#pragma once
// The generated service-model text (compact JSON), one document per service.
#include <string>
#include <string_view>

namespace platform::aws::models {

// "" for a service that is not compiled in.
std::string service_model_text(std::string_view service);

}  // namespace platform::aws::models
