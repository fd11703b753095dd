// Regular files read without hanging: see regular_files.h.
#include "platform/services/regular_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

// Opens a path, checks what was opened and reads it up to a bound, giving a reason when it
// refuses. read_regular_file closes the descriptor it gets from open_regular_file; any other
// caller must close its own.
int open_regular_file(const std::string& path, file_refusal& why) {
  // Without waiting: a FIFO opened for reading would wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    why = errno == ENOENT || errno == ENOTDIR ? file_refusal::absent : file_refusal::unreadable;
    return -1;
  }
  struct stat st {};
  // The check is on the open descriptor, so the file examined is the one read later, even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode) ? file_refusal::not_regular : file_refusal::unreadable;
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Not waiting was needed only for the open; later reads should block as usual.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  why = file_refusal::none;
  return fd;
}

file_refusal read_regular_file(const std::string& path, std::size_t max_bytes, std::string& out) {
  out.clear();
  file_refusal why = file_refusal::none;
  int fd = open_regular_file(path, why);
  if (fd < 0) return why;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = file_refusal::unreadable;
      break;
    }
    if (got == 0) break;
    // The bound counts bytes actually read, so it also holds for a file that grows. With max_bytes
    // 10 and 8 bytes held, 2 more pass and 3 are refused.
    if (out.size() + static_cast<std::size_t>(got) > max_bytes) {
      why = file_refusal::too_large;
      break;
    }
    out.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (why != file_refusal::none) out.clear();
  return why;
}

const char* refusal_text(file_refusal why) {
  switch (why) {
    case file_refusal::none: return "can be read";
    case file_refusal::absent: return "does not exist";
    case file_refusal::not_regular: return "is not a regular file";
    case file_refusal::unreadable: return "cannot be read";
    case file_refusal::too_large: return "is too large";
  }
  return "cannot be read";
}

}  // namespace platform
