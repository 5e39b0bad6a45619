#include "InputFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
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
      if (ownsFd) {
        ::close(fd);
      }
      throw InputError(Located(name, "is a directory"));
    }
    if (S_ISREG(info.st_mode)) {
      regular = true;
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

FileMapping InputFile::MapUnread() const {
  if (!ownsFd || !regular) {
    return {};
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || static_cast<U64>(info.st_size) != size) {
    return {};
  }
  const U64 offset = bytesRead - Available();
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (offset >= size || page_size <= 0) {
    return {};
  }
  const U64 start = offset / static_cast<U64>(page_size) * static_cast<U64>(page_size);
  if (size - start > static_cast<U64>(SIZE_MAX)) {
    return {};
  }
  const auto length = static_cast<std::size_t>(size - start);
  void* base = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
  if (base == MAP_FAILED) {
    return {};
  }
  ::madvise(base, length, MADV_SEQUENTIAL);
  return FileMapping(base, length, static_cast<std::size_t>(offset - start));
}

FileMapping::~FileMapping() {
  if (mapBase != nullptr) {
    ::munmap(mapBase, mapLength);
  }
}

FileMapping::FileMapping(FileMapping&& other) noexcept
    : mapBase(other.mapBase), mapLength(other.mapLength), skipped(other.skipped) {
  other.mapBase = nullptr;
}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    if (mapBase != nullptr) {
      ::munmap(mapBase, mapLength);
    }
    mapBase = other.mapBase;
    mapLength = other.mapLength;
    skipped = other.skipped;
    other.mapBase = nullptr;
  }
  return *this;
}

void FileMapping::Release(std::size_t from, std::size_t to) const {
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (mapBase == nullptr || page_size <= 0) {
    return;
  }
  const auto page = static_cast<std::size_t>(page_size);
  const std::size_t first = (skipped + from + page - 1) / page * page;
  const std::size_t last = std::min(skipped + to, mapLength) / page * page;
  if (first < last) {
    ::madvise(static_cast<char*>(mapBase) + first, last - first, MADV_DONTNEED);
  }
}

std::size_t InputFile::Fill(std::size_t want) {
  if (Available() >= want || ended) {
    return Available();
  }
  // Keep the unread bytes, move them to the front and read behind them.
  const std::size_t unread = Available();
  if (readPos > 0) {
    std::memmove(buffer.data(), buffer.data() + readPos, unread);
    readPos = 0;
    endPos = unread;
  }
  if (buffer.size() < want + kChunk) {
    buffer.resize(want + kChunk);
  }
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
