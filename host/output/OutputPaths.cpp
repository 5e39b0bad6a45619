#include "OutputPaths.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "HostError.h"

namespace canfdhost {

namespace {

// The kernel's own limit on links followed in one path.
constexpr int kMaxLinksFollowed = 40;

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where the bytes written to a path that does not exist yet end up: the path itself or,
// when it is a symbolic link to nothing, the file the link names (which opening the
// path for writing creates).
std::string CreatedPath(std::string path) {
  for (int followed = 0; followed < kMaxLinksFollowed; ++followed) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return path;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) {
      return path;
    }
    target.resize(static_cast<std::size_t>(length));
    path = !target.empty() && target.front() == '/' ? target : DirectoryOf(path) + "/" + target;
  }
  return path;
}

// What a path stands for when files are compared: an existing file by its device and
// inode (so hard links and other spellings match), a file still to be created by the
// absolute name it will get.
struct FileIdentity {
  bool exists = false;
  bool shareable = false; // not a regular file: a device or a named pipe
  dev_t device = 0;
  ino_t inode = 0;
  std::string created;
};

bool operator==(const FileIdentity& a, const FileIdentity& b) {
  if (a.shareable || b.shareable || a.exists != b.exists) {
    return false;
  }
  return a.exists ? a.device == b.device && a.inode == b.inode : a.created == b.created;
}

FileIdentity IdentityOf(const struct stat& info) {
  FileIdentity identity;
  identity.exists = true;
  identity.shareable = !S_ISREG(info.st_mode);
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  return identity;
}

FileIdentity IdentityOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    return IdentityOf(info);
  }
  FileIdentity identity;
  const std::string created = CreatedPath(path);
  const std::unique_ptr<char, decltype(&std::free)> folder(
      ::realpath(DirectoryOf(created).c_str(), nullptr), &std::free);
  identity.created = folder ? std::string(folder.get()) + "/" + NameOf(created) : created;
  return identity;
}

std::optional<FileIdentity> CaptureIdentity(const std::string& capture) {
  if (capture.empty()) {
    return std::nullopt;
  }
  struct stat info {};
  if (capture == "-" ? ::fstat(STDIN_FILENO, &info) != 0 : ::stat(capture.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return IdentityOf(info);
}

} // namespace

void CheckWritable(const OutputTarget& target) {
  const auto refuse = [&target](const std::string& reason) {
    throw OutputError(Located(target.path, "cannot write the " + target.what + ": " + reason));
  };
  const char* path = target.path.c_str();
  struct stat info {};
  if (::stat(path, &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      refuse("is a directory");
    }
    if (S_ISREG(info.st_mode)) {
      // Opened without creating or truncating: nothing about the file changes.
      const int fd = ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) {
        refuse(std::strerror(errno));
      }
      ::close(fd);
      return;
    }
    // A named pipe or a device is not opened: the reader of a pipe would see its end,
    // and opening one without a reader waits.
    if (::access(path, W_OK) != 0) {
      refuse(std::strerror(errno));
    }
    return;
  }
  if (errno != ENOENT) {
    refuse(std::strerror(errno));
  }
  // The file is still to be created, in the folder of the path or of the link's target.
  const std::string folder = DirectoryOf(CreatedPath(target.path));
  if (::stat(folder.c_str(), &info) != 0) {
    refuse(std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    refuse(std::strerror(ENOTDIR));
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    refuse(std::strerror(errno));
  }
}

std::string SameFileClash(const std::vector<OutputTarget>& targets, const std::string& capture) {
  const std::optional<FileIdentity> read = CaptureIdentity(capture);
  std::vector<FileIdentity> identities;
  identities.reserve(targets.size());
  for (const OutputTarget& target : targets) {
    identities.push_back(IdentityOf(target.path));
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (read && identities[i] == *read) {
      return targets[i].option + " would overwrite the capture being decoded: " +
             (capture == "-" ? "<stdin>" : capture);
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (identities[j] == identities[i]) {
        return targets[j].option + " and " + targets[i].option +
               " name the same file: " + targets[i].path;
      }
    }
  }
  return "";
}

} // namespace canfdhost
