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

// "-" or "--" and then a letter, the form of an option: where a value is due it ends the option
// instead. "-5", "-" and "--" stay values.
bool looks_like_option(const std::string& arg) {
  const std::size_t letter = arg.rfind("--", 0) == 0 ? 2 : 1;
  return arg.size() > letter && arg[0] == '-' && std::isalpha(static_cast<unsigned char>(arg[letter])) != 0;
}

// The commands whose options a word typed within `app` can name: `app` and the commands it falls
// through to, nearest first (the parser tries them in that order).
std::vector<const CLI::App*> levels(const CLI::App* app) {
  std::vector<const CLI::App*> out;
  for (; app != nullptr; app = app->get_fallthrough() ? app->get_parent() : nullptr) out.push_back(app);
  return out;
}

// The short option that `name` names within `app`, if any.
const CLI::Option* short_option(const CLI::App* app, const std::string& name) {
  for (const CLI::App* level : levels(app)) {
    for (const CLI::Option* op : level->get_options()) {
      if (op->check_sname(name)) return op;
    }
  }
  return nullptr;
}

// A long option as typed within a command: the option and the long name the parser must be given.
struct LongOption {
  const CLI::Option* op = nullptr;
  std::string name;
};

// The long option that `name` names within `app`: the option of that very name, else the one
// option one of whose names begins with `name` (an abbreviation). A name of a nearer level hides
// the same name further out. Several options: refused, naming them. None: no option.
LongOption long_option(const CLI::App* app, const std::string& name) {
  for (const CLI::App* level : levels(app)) {
    for (const CLI::Option* op : level->get_options()) {
      if (op->check_lname(name)) return {op, name};
    }
  }
  std::vector<LongOption> begun;
  for (const CLI::App* level : levels(app)) {
    for (const CLI::Option* op : level->get_options()) {
      for (const std::string& full : op->get_lnames()) {
        auto seen = [&](const LongOption& b) { return b.name == full; };
        if (full.rfind(name, 0) == 0 && std::none_of(begun.begin(), begun.end(), seen)) begun.push_back({op, full});
      }
    }
  }
  if (begun.empty()) return {};
  auto other = [&](const LongOption& b) { return b.op != begun.front().op; };
  if (std::none_of(begun.begin(), begun.end(), other)) return begun.front();
  std::string could_be;
  for (const LongOption& b : begun) could_be += (could_be.empty() ? "" : ", ") + ("--" + b.name);
  throw CLI::ParseError("--" + name + " is ambiguous: it could be " + could_be, CLI::ExitCodes::ExtrasError);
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
// that is the next option; and it knows long options by their whole names only. Here "--opt="
// becomes "--opt" and an empty value, an option whose value would be "-" or "--" and a letter is
// refused as an option without its value, and an abbreviated long option becomes its whole name.
// `at` follows the (sub-)command whose options are being read; on a refusal it is the command
// refused.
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
      LongOption typed = long_option(at, name);
      op = typed.op;
      has_joined = arg.find('=') != std::string::npos;
      if (op != nullptr) out.back() = "--" + typed.name + (has_joined ? "=" + joined : "");
    } else if (CLI::detail::split_short(arg, name, joined)) {
      op = short_option(at, name);
      has_joined = !joined.empty();
    }
    const int needed = op != nullptr ? values_needed(*op) : 0;
    if (needed == 0) continue;
    if (has_joined) {
      if (joined.empty()) {
        out.back().pop_back();  // the "="
        out.emplace_back();
      }
      continue;
    }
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

// The parser's message. Arguments left over are named in the order typed (the parser's own
// message joins the list it is given last first, so it is given the list reversed).
std::string message_of(const CLI::ParseError& e, const CLI::App& command) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    const std::vector<std::string> left = command.remaining();
    if (!left.empty()) return CLI::ExtrasError(std::vector<std::string>(left.rbegin(), left.rend())).what();
  }
  return e.what();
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
    std::cerr << shown(usage_line(command) + message_of(e, command) + "\n") << std::flush;
    return 2;
  }
  return guarded(body);
}

}  // namespace vantorel_trialkit::bin::cli
