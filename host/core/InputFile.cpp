/*
 * Reads a file or, for the path "-", standard input through one buffer that grows on demand. Fill
 * reads until the wanted number of unread bytes is there or the input ends, and returns what is
 * available, which is less than wanted only at the end. After each successful read, progress, if
 * set, gets the running total.
 */
#include "InputFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HostError.h"

namespace canfdhost {

namespace {
constexpr std::size_t kChunk = std::size_t{1} << 20;
}

InputFile::InputFile(const std::string& path)
    : name(path == "-" ? "<stdin>" : path), fd(-1), ownsFd(path != "-") {
  if (!ownsFd) {
    fd = STDIN_FILENO;
  } else {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      throw InputError(Located(name, std::strerror(errno)));
    }
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      // The destructor does not run when the constructor throws, so the descriptor is closed here.
      if (ownsFd) {
        ::close(fd);
      }
      throw InputError(Located(name, "is a directory"));
    }
    if (S_ISREG(info.st_mode)) {
      size = static_cast<U64>(info.st_size);
    }
  }
  buffer.resize(kChunk);
}

InputFile::~InputFile() {
  if (ownsFd && fd >= 0) {
    ::close(fd);
  }
}

std::size_t InputFile::Fill(std::size_t want) {
  if (Available() >= want || ended) {
    return Available();
  }
  // Keep the unread bytes, move them to the front and read behind them.
  const std::size_t unread = Available();
  if (readPos > 0) {
    // The two ranges may overlap, hence memmove. Positions in the buffer noted before this call no
    // longer hold.
    std::memmove(buffer.data(), buffer.data() + readPos, unread);
    readPos = 0;
    endPos = unread;
  }
  if (buffer.size() < want + kChunk) {
    buffer.resize(want + kChunk);
  }
  // With readPos at 0, endPos is the count of unread bytes.
  while (endPos < want && !ended) {
    const ssize_t got = ::read(fd, buffer.data() + endPos, buffer.size() - endPos);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw InputError(Located(name, std::string("read error: ") + std::strerror(errno)));
    }
    if (got == 0) {
      ended = true;
      break;
    }
    endPos += static_cast<std::size_t>(got);
    bytesRead += static_cast<U64>(got);
    if (progress) {
      progress(bytesRead, size);
    }
  }
  return Available();
}

} // namespace canfdhost
