#include "bin/cli/cli_run.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/logging/logging.hpp"
#include "platform/util/exit.hpp"

namespace vantorel_trialkit::bin::cli {

namespace {

// How many arguments an option takes at the least, counted as the parser counts them (0 for a flag).
int values_needed(const CLI::Option& op) { return std::min(op.get_type_size_min(), op.get_items_expected_min()); }

// "-" and a letter, the form of a short option: where a value is due it ends the option instead.
// "-5" and "-" stay values.
bool looks_like_option(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-' && std::isalpha(static_cast<unsigned char>(arg[1])) != 0;
}

// The option of `app` (or of the commands it falls through to) that `name` names, if it takes a value.
const CLI::Option* value_option(const CLI::App* app, const std::string& name, bool long_name) {
  for (; app != nullptr; app = app->get_fallthrough() ? app->get_parent() : nullptr) {
    for (const CLI::Option* op : app->get_options()) {
      if (long_name ? op->check_lname(name) : op->check_sname(name)) return values_needed(*op) > 0 ? op : nullptr;
    }
  }
  return nullptr;
}

// The sub-command that `word` enters from within `app`: one of its own or of an enclosing command.
const CLI::App* subcommand_named(const CLI::App* app, const std::string& word) {
  for (; app != nullptr; app = app->get_parent()) {
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App* s) { return !s->get_disabled(); })) {
      if (!sub->get_name().empty() && sub->check_name(word)) return sub;
    }
  }
  return nullptr;
}

// The arguments (program name first) as the parser must see them to read them as users type them.
// The parser takes the argument after an option that is due a value whatever it is: after
// "--opt=" (so an empty joined value would swallow the next word), and after "--opt" even when
// that is the next option. Here "--opt=" becomes "--opt" and an empty value, and an option whose
// value would be "-" and a letter is refused as an option without its value. `at` follows the
// (sub-)command whose options are being read; on a refusal it is the command refused.
std::vector<std::string> as_typed(const CLI::App& app, const std::vector<std::string>& argv, const CLI::App*& at) {
  std::vector<std::string> out;
  at = &app;
  for (std::size_t k = 0; k < argv.size(); ++k) {
    const std::string& arg = argv[k];
    out.push_back(arg);
    if (k == 0) continue;
    if (arg == "--") {
      out.insert(out.end(), argv.begin() + static_cast<std::ptrdiff_t>(k) + 1, argv.end());
      break;
    }
    if (const CLI::App* sub = subcommand_named(at, arg)) {
      at = sub;
      continue;
    }
    std::string name, joined;
    const CLI::Option* op = nullptr;
    bool has_joined = false;
    if (CLI::detail::split_long(arg, name, joined)) {
      op = value_option(at, name, true);
      has_joined = arg.find('=') != std::string::npos;
    } else if (CLI::detail::split_short(arg, name, joined)) {
      op = value_option(at, name, false);
      has_joined = !joined.empty();
    }
    if (op == nullptr) continue;
    if (has_joined) {
      if (joined.empty()) {
        out.back() = arg.substr(0, arg.find('='));
        out.emplace_back();
      }
      continue;
    }
    const int needed = values_needed(*op);
    for (int n = 0; n < needed && k + 1 < argv.size(); ++n) {
      if (looks_like_option(argv[k + 1])) {
        throw CLI::ArgumentMismatch::TypedAtLeast(op->get_name(), needed, op->get_type_name());
      }
      out.push_back(argv[++k]);
    }
  }
  at = nullptr;
  return out;
}

// An option given more than once takes its last value (flags stay set either way).
void take_last_values(CLI::App& app) {
  for (CLI::Option* op : app.get_options([](CLI::Option*) { return true; })) {
    if (op->get_items_expected_max() == 1 && op->get_multi_option_policy() == CLI::MultiOptionPolicy::Throw) {
      op->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
  }
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) take_last_values(*sub);
}

bool misses_requirement(const CLI::App& app) {
  if (app.get_subcommands().size() < app.get_require_subcommand_min()) return true;
  for (const CLI::Option* op : app.get_options()) {
    if (op->get_required() && op->count() == 0) return true;
  }
  return false;
}

// The command whose usage a refusal of the parser shows. A missing required option or
// sub-command, and arguments left over, belong to the outermost command they concern (the parser
// checks those outermost first); any other refusal to the innermost command entered.
const CLI::App& refused_command(const CLI::App& app, const CLI::ParseError& e) {
  std::vector<const CLI::App*> entered{&app};
  while (!entered.back()->get_subcommands().empty()) entered.push_back(entered.back()->get_subcommands().front());
  std::function<bool(const CLI::App&)> concerned;
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) concerned = misses_requirement;
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    concerned = [](const CLI::App& a) { return a.remaining_size() > 0; };
  }
  if (concerned) {
    for (const CLI::App* a : entered) {
      if (concerned(*a)) return *a;
    }
  }
  return *entered.back();
}

// "Usage: PROG [SUB...] [OPTIONS] ..." of a (sub-)command, with a line feed.
std::string usage_line(const CLI::App& command) {
  std::string name = command.get_name();
  for (const CLI::App* p = command.get_parent(); p != nullptr; p = p->get_parent()) name = p->get_name() + " " + name;
  auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(command.get_formatter());
  return formatter ? formatter->make_usage(&command, name) : CLI::Formatter().make_usage(&command, name);
}

}  // namespace

int guarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (const platform::ExitRequest& e) {
    return e.status;
  } catch (...) {
    platform::logging::print_traceback();
    return 1;
  }
}

int run_main(CLI::App& app, int argc, char** argv, const std::function<int()>& body, const Redact& redact) {
  auto shown = [&](const std::string& text) { return redact ? redact(text) : text; };
  const CLI::App* refused_at = nullptr;
  try {
    take_last_values(app);
    std::vector<std::string> given(argv, argv + argc);
    if (given.empty()) given.push_back(app.get_name());
    std::vector<std::string> args = as_typed(app, given, refused_at);
    std::vector<const char*> parsed;
    for (const auto& a : args) parsed.push_back(a.c_str());
    app.parse(static_cast<int>(parsed.size()), parsed.data());
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      // Help: CLI11 knows which (sub-)command's help to print.
      std::ostringstream out, err;
      app.exit(e, out, err);
      std::cout << shown(out.str()) << std::flush;
      std::cerr << shown(err.str()) << std::flush;
      return 0;
    }
    const CLI::App& command = refused_at != nullptr ? *refused_at : refused_command(app, e);
    std::cerr << shown(usage_line(command) + e.what() + "\n") << std::flush;
    return 2;
  }
  return guarded(body);
}

}  // namespace vantorel_trialkit::bin::cli
