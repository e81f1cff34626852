#pragma once
// The controller password prompt of subnetscout.
//
// With a terminal (/dev/tty opens): the prompt is written to the terminal, echo is switched off
// while one line is read from it, and the terminal settings are put back on every way out: a
// normal return, an error, and a signal that ends or stops the process (SIGINT, SIGQUIT, SIGTERM,
// SIGHUP restore and then take their default action; SIGTSTP restores, stops, and switches echo
// off again when the process continues).
// Without a terminal: the prompt goes to standard error and one line is read from standard input,
// so a password can be piped in.
//
// The line feed that ends the line is not part of the password; a last line without one counts.
#include <optional>
#include <string>

namespace vantorel_trialkit::bin::subnetscout::password_prompt {

// The password typed, or std::nullopt when the input ended before anything was read.
std::optional<std::string> read_password(const std::string& prompt);

}  // namespace vantorel_trialkit::bin::subnetscout::password_prompt
