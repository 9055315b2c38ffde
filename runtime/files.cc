#include "runtime/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "runtime/format.h"

namespace qm::runtime {
namespace {

Error openError(const std::string& path, std::string_view reason) {
  return Error("open " + path + ": " + std::string(reason));
}

Error openErrno(const std::string& path, int err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // ELOOP is O_NOFOLLOW's answer for a link in the last place of the path.
    if (S_ISLNK(st.st_mode) && err == ELOOP)
      return openError(path, "a symbolic link, not followed");
    // A FIFO without a reader answers ENXIO, a socket ENXIO or EOPNOTSUPP.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return openError(path, "not a regular file");
    }
  }
  return openError(path, std::strerror(err));
}

// Another user could have put this file here for us to write to (in a
// directory every user may write to, say): the rows and lines we write hold
// text that clients chose.
std::optional<Error> plantedByAnother(const std::string& path, const struct stat& st) {
  const uid_t self = ::geteuid();
  if (st.st_uid != self && st.st_uid != 0) {
    return openError(path, Format("owned by another user (uid %d), not this one (uid %d) or root",
                                  static_cast<int64_t>(st.st_uid), static_cast<int64_t>(self)));
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    return openError(path, Format("writable by other users (mode %04o)",
                                  static_cast<unsigned>(st.st_mode & 07777)));
  }
  return std::nullopt;
}

}  // namespace

Result<int> OpenRegularFile(const std::string& path, int flags, mode_t mode, NewFileMode newMode) {
  // Non-blocking, so that opening a FIFO does not wait for its writer; the
  // caller's own choice is put back once the file is known to be regular.
  const int base = (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = -1;
  int err = ENOENT;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    if ((flags & O_CREAT) != 0) {
      // O_EXCL tells a new file from an old one: only a new file gets its
      // mode set. It never follows a link either.
      fd = ::open(path.c_str(), base | O_CREAT | O_EXCL, mode);
      if (fd >= 0) {
        if (newMode == NewFileMode::kExact) (void)::fchmod(fd, mode);
        break;
      }
      err = errno;
      if (err != EEXIST || (flags & O_EXCL) != 0) break;
    }
    fd = ::open(path.c_str(), base);
    if (fd >= 0) break;
    err = errno;
    // Removed in between: make it again.
    if (err != ENOENT || (flags & O_CREAT) == 0) break;
  }
  if (fd < 0) return Fail(openErrno(path, err));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(openError(path, "not a regular file"));
  }
  if (auto planted = plantedByAnother(path, st)) {
    ::close(fd);
    return Fail(*planted);
  }
  if ((flags & O_NONBLOCK) == 0) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace qm::runtime
