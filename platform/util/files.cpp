/*
 * Writes the content to a new file beside the target, syncs and closes it, and only then renames
 * it over the target, so a reader opening the path finds the old content or the new. A step that
 * fails once the temporary file exists removes it before fail() throws. The name comes from
 * temporary_sibling, which keeps both files in one folder, as rename cannot cross file systems.
 */
#include "platform/util/files.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::files {

namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

}  // namespace

std::string temporary_sibling(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  static const unsigned long seed = std::random_device{}();
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp-%d-%lx-%u", static_cast<int>(::getpid()), seed,
                counter.fetch_add(1));
  return path + suffix;
}

void write_atomically(const std::string& path, std::string_view content, mode_t mode) {
  const std::string tmp = temporary_sibling(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) fail(errno, "Cannot create a file beside " + path);
  auto abandon = [&](int err, const std::string& what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(err, what);
  };
  // The mode must not depend on the process's umask.
  if (::fchmod(fd, mode) != 0) abandon(errno, "Cannot set the mode of " + tmp);
  const char* p = content.data();
  std::size_t left = content.size();
  // write may take only part of the data: with 10 bytes left and n = 4, p moves on by 4 and left
  // becomes 6. Empty content skips the loop and gives an empty file.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon(errno, "Cannot write " + path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) abandon(errno, "Cannot write " + path);
  if (::close(fd) != 0) {
    // errno is saved before unlink can overwrite it. abandon does not fit here, because it would
    // close fd a second time.
    int err = errno;
    ::unlink(tmp.c_str());
    fail(err, "Cannot write " + path);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail(err, "Cannot write " + path);
  }
}

}  // namespace platform::files
