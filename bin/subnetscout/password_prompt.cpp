#include "bin/subnetscout/password_prompt.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace vantorel_trialkit::bin::subnetscout::password_prompt {
namespace {

// The signals after which the terminal must not stay silent.
constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// What the signal handler needs; set before the handlers are installed, read only by them.
struct TerminalState {
  int fd = -1;
  termios saved{};  // the settings found
  termios quiet{};  // the same without echo
  struct sigaction old_actions[kSignalCount]{};
  bool installed[kSignalCount]{};
};
TerminalState g_state;

int slot_of(int sig) {
  for (int k = 0; k < kSignalCount; ++k) {
    if (kSignals[k] == sig) return k;
  }
  return -1;
}

extern "C" void on_signal(int sig);

struct sigaction handler_action() {
  struct sigaction act{};
  act.sa_handler = on_signal;
  sigemptyset(&act.sa_mask);
  for (int s : kSignals) sigaddset(&act.sa_mask, s);
  return act;
}

// Only async-signal-safe calls here.
extern "C" void on_signal(int sig) {
  const int saved_errno = errno;
  const int k = slot_of(sig);
  ::tcsetattr(g_state.fd, TCSAFLUSH, &g_state.saved);
  if (k >= 0) ::sigaction(sig, &g_state.old_actions[k], nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  if (sig == SIGTSTP) {
    // Stop with the terminal as it was; on continuing, silence it again and wait for the line.
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(SIGTSTP);
    struct sigaction mine = handler_action();
    ::sigaction(SIGTSTP, &mine, nullptr);
    ::tcsetattr(g_state.fd, TCSAFLUSH, &g_state.quiet);
    errno = saved_errno;
    return;
  }
  const char nl = '\n';
  [[maybe_unused]] ssize_t w = ::write(g_state.fd, &nl, 1);
  // Blocked while this handler runs: delivered with the old action as soon as it returns.
  ::raise(sig);
  errno = saved_errno;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "writing the password prompt");
    }
    done += static_cast<std::size_t>(n);
  }
}

// One line from fd, without its line feed; nullopt when the input ended before any byte.
std::optional<std::string> read_line(int fd) {
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "reading the password");
    }
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!any) return std::nullopt;
  return line;
}

// Echo off for its lifetime, with the signal handlers that put the terminal back.
class QuietTerminal {
 public:
  QuietTerminal(int fd, const termios& saved) {
    g_state.fd = fd;
    g_state.saved = saved;
    g_state.quiet = saved;
    g_state.quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    struct sigaction mine = handler_action();
    for (int k = 0; k < kSignalCount; ++k) {
      struct sigaction old{};
      ::sigaction(kSignals[k], nullptr, &old);
      if (old.sa_handler == SIG_IGN) continue;  // an ignored signal stays ignored
      g_state.old_actions[k] = old;
      g_state.installed[k] = ::sigaction(kSignals[k], &mine, nullptr) == 0;
    }
    ::tcsetattr(fd, TCSAFLUSH, &g_state.quiet);
  }
  ~QuietTerminal() {
    ::tcsetattr(g_state.fd, TCSAFLUSH, &g_state.saved);
    for (int k = 0; k < kSignalCount; ++k) {
      if (g_state.installed[k]) ::sigaction(kSignals[k], &g_state.old_actions[k], nullptr);
      g_state.installed[k] = false;
    }
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> read_password(const std::string& prompt) {
  Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios saved{};
  if (tty.get() >= 0 && ::tcgetattr(tty.get(), &saved) == 0) {
    std::optional<std::string> line;
    {
      QuietTerminal quiet(tty.get(), saved);
      write_all(tty.get(), prompt);
      line = read_line(tty.get());
    }
    write_all(tty.get(), "\n");  // the line feed the user typed was not echoed
    return line;
  }
  write_all(STDERR_FILENO, prompt);
  return read_line(STDIN_FILENO);
}

}  // namespace vantorel_trialkit::bin::subnetscout::password_prompt
