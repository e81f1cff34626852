/*
 * Asks EC2 for the images that match a name, sorts the answer by date and returns the first one's
 * id. The request goes through a callable, so this code does not depend on the client's type; an
 * error thrown by the call passes straight to the caller, before anything is logged.
 */
#include "bin/lib/aws.hpp"

#include <algorithm>
#include <vector>

#include "platform/logging/logging.hpp"
#include "platform/util/exit.hpp"

namespace vantorel_trialkit::bin::lib::aws::detail {

using nlohmann::ordered_json;

// The image comes twice: as JSON for the request, where an absent value stays null, and as text
// for the log lines, where it reads "None".
std::string latest_image(const Call& call, const ordered_json& image, const std::string& image_text,
                         const std::string& region_text) {
  auto& logger = platform::logging::getLogger("vantorel_trialkit.bin.lib.aws");
  ordered_json params = {
      {"Owners", {"amazon"}},
      {"Filters", ordered_json::array({{{"Name", "name"}, {"Values", ordered_json::array({image})}},
                                       {{"Name", "state"}, {"Values", {"available"}}},
                                       {{"Name", "architecture"}, {"Values", {"x86_64"}}}})}};
  ordered_json answer = call("DescribeImages", params);
  std::vector<ordered_json> images;
  // An answer without "Images" counts as an empty list and ends in the no-match branch below.
  for (const auto& i : answer.value("Images", ordered_json::array())) images.push_back(i);
  // Newest first by the text of CreationDate; equal dates keep the answer's order.
  std::stable_sort(images.begin(), images.end(), [](const ordered_json& a, const ordered_json& b) {
    // ISO 8601 dates of one form sort as text in time order, so "2024-06-01" comes before
    // "2024-01-01". An image without a date counts as the empty text and goes last.
    return a.value("CreationDate", "") > b.value("CreationDate", "");
  });
  if (images.empty()) {
    logger.error("**Error** Failed to find image " + image_text + " in " + region_text);
    throw platform::ExitRequest{1};
  }
  const auto& newest = images.front();
  std::string id = newest.value("ImageId", "");
  logger.info("- Found image " + newest.value("Name", "") + " in " + region_text + " with " + id);
  return id;
}

}  // namespace vantorel_trialkit::bin::lib::aws::detail
