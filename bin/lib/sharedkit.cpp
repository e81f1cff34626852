#include "bin/lib/sharedkit.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "bin/core/logplan.hpp"

namespace vantorel_trialkit::bin::lib {

namespace lg = platform::logging;
namespace logplan = core::logplan;

namespace {

constexpr const char* kPasswordOption = "--controller_p";  // any abbreviation of the option
constexpr const char* kMask = "********";
const std::string kRow(45, '#');

bool is_password_option(std::string_view word) { return word.rfind(kPasswordOption, 0) == 0; }

// Replaces text[from, to) by the mask, keeping the blanks at either end of that span; returns
// where the span now ends.
std::size_t mask_span(std::string& text, std::size_t from, std::size_t to) {
  std::size_t end = to;
  while (from < to && text[from] == ' ') ++from;
  while (to > from && text[to - 1] == ' ') --to;
  if (from == to) return end;
  std::size_t tail = end - to;
  text.replace(from, to - from, kMask);
  return from + std::char_traits<char>::length(kMask) + tail;
}

}  // namespace

void Common::addLoggingLevel(const std::string& levelName, int levelNum,
                             const std::optional<std::string>& methodName) {
  std::string method = methodName.value_or("");
  if (method.empty()) {
    method = levelName;
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  if (lg::facility_has(levelName)) throw AttributeError(levelName + " already defined in logging module");
  if (lg::facility_has(method)) throw AttributeError(method + " already defined in logging module");
  if (lg::logger_has(method)) throw AttributeError(method + " already defined in logger class");

  lg::addLevelName(levelNum, levelName);
  lg::define_constant(levelName, levelNum);
  lg::define_operation(method, levelNum);
  lg::define_function(method, levelNum);
}

void Common::initLogLocation(const std::string& log_output_path) {
  addLoggingLevel("DETAIL", lg::INFO - 5);
  const int detail = lg::INFO - 5;

  const std::string log_folder = log_output_path + "/log";
  std::error_code ec;
  if (!std::filesystem::exists(log_folder, ec)) {
    // A folder that another run made in the meantime is fine; a file in its place is not.
    std::filesystem::create_directories(log_folder);
  }

  auto& handlers = logplan::logging_config["handlers"];
  handlers["logConsoleHandler"]["filename"] = log_folder + "/vantorel_trialkit.log";
  handlers["logConsoleHandler"]["level"] = detail;
  handlers["consoleHandler"]["level"] = detail;

  logplan::register_handler_classes();
  lg::dictConfig(logplan::logging_config);
}

std::string Common::maskedCommand(const std::string& command) {
  std::string text = command;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t word_end = text.find(' ', i);
    if (word_end == std::string::npos) word_end = text.size();
    std::string_view word(text.data() + i, word_end - i);
    if (!is_password_option(word)) {
      i = word_end;
      continue;
    }
    std::size_t eq = word.find('=');
    std::size_t from = eq == std::string_view::npos ? word_end : i + eq + 1;
    // The value runs to the next word that begins with two dashes, or to the end.
    std::size_t to = text.size();
    for (std::size_t j = from; j + 1 < text.size(); ++j) {
      if (j > from && text[j - 1] == ' ' && text[j] == '-' && text[j + 1] == '-') {
        to = j;
        break;
      }
    }
    i = mask_span(text, from, to);
  }
  return text;
}

std::string Common::maskedCommand(const std::vector<std::string>& argv) {
  std::string text;
  for (std::size_t k = 0; k < argv.size(); ++k) {
    std::string arg = argv[k];
    if (k > 0 && is_password_option(arg)) {
      std::size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        if (eq + 1 < arg.size()) arg = arg.substr(0, eq + 1) + kMask;
      } else if (k + 1 < argv.size()) {
        // The next argument is the value, masked whatever it begins with (the tools refuse a
        // value that begins like an option, so such an argument is masked only to be safe).
        text += (text.empty() ? "" : " ") + arg + " " + kMask;
        ++k;
        continue;
      }
    }
    text += (k == 0 ? "" : " ") + arg;
  }
  return text;
}

namespace {

void log_banner(const std::string& text) {
  auto& log = lg::getLogger("vantorel_trialkit.bin.lib.sharedkit");
  const std::string empty;
  for (const std::string& line : {empty, kRow, empty, text, empty, kRow, empty}) log.info(line);
}

}  // namespace

void Common::logCommandOptions(const std::string& command) { log_banner(maskedCommand(command)); }

void Common::logCommandArgv(const std::vector<std::string>& argv) { log_banner(maskedCommand(argv)); }

std::string Common::remove_prefix(const std::string& text, const std::string& prefix) {
  if (!prefix.empty() && text.rfind(prefix, 0) == 0) return text.substr(prefix.size());
  return text;
}

}  // namespace vantorel_trialkit::bin::lib
