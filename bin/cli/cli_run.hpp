#pragma once
// How the package's programs end: one place for the command-line conventions of subnetscout and
// testfleet.
//
//   int main(int argc, char** argv) {
//     CLI::App app{"description"};
//     ... options ...
//     return vantorel_trialkit::bin::cli::run_main(app, argc, argv, [&] { return run(...); });
//   }
//
// - Values as users type them, for every option that takes one: "--opt=" gives the option an
//   empty value (never the next argument); an option followed by "-" or "--" and a letter ("-x",
//   "--x") is an option without its value, while "--opt=-x" is the value "-x" ("-5", "-" and "--"
//   are values); an option given more than once takes its last value; a flag given twice stays set.
// - A long option may be abbreviated to the start of its name ("--reg" for "--region", joined or
//   not, flags too) when that start names one option only among those the word can name where it
//   is typed: the options of the (sub-)command being read and of the commands it falls through
//   to. A whole name always names its option; a start that several options share is refused,
//   naming them.
// - A command line the parser refuses: on standard error the usage line of the (sub-)command
//   refused, then the parser's message (arguments not expected named in the order typed); status 2.
// - --help / -h: the help text on standard output, status 0.
// - platform::ExitRequest{N} escaping the body: status N.
// - Any other error escaping the body: its traceback (type and text, with nested causes) on
//   standard error, status 1. Nothing escapes main, so no error ever aborts the process.
#include <functional>
#include <string>

#include <CLI/CLI.hpp>

namespace vantorel_trialkit::bin::cli {

// Runs `body` and turns whatever escapes it into a status, as described above.
int guarded(const std::function<int()>& body);

// Rewrites the parser's messages before they are printed (for instance to hide a secret value
// that the user typed in the wrong place).
using Redact = std::function<std::string(const std::string&)>;

// Parses the command line into `app` (switching every single-value option of it and of its
// sub-commands to take the last value given), then runs `body` through guarded().
int run_main(CLI::App& app, int argc, char** argv, const std::function<int()>& body,
             const Redact& redact = {});

}  // namespace vantorel_trialkit::bin::cli
