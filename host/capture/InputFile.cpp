/*
 * Reads a file or standard input through a growing buffer and, on request, maps what is left of a
 * regular file so that it can be parsed in ranges. Fill() counts the bytes it reads; MapUnread()
 * takes the bytes still buffered off that count, so a mapping begins where Data() stands. Each
 * mapping holds a slot in a process-wide table from MapUnread() until Unmap(), and the SIGBUS
 * handler finds the mapping of a faulting address there. The handler can interrupt a reader at any
 * access, so the table's entries are atomics and the order of the stores to them matters.
 */
#include "InputFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HostError.h"

namespace canfdhost {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;

// The mappings being read, where the SIGBUS handler looks a faulting address up; a
// file that finds no free slot is read without a mapping.
struct WatchedMapping {
  std::atomic<char*> base{nullptr};
  std::atomic<std::size_t> length{0};
  std::atomic<bool> shrank{false};
};
constexpr int kWatchSlots = 8;
WatchedMapping watchedMappings[kWatchSlots];
std::atomic<bool> slotTaken[kWatchSlots];
std::size_t watchedPageSize = 4096;
struct sigaction busActionBefore {};

// Touching a mapped page that lies past the end of its file raises SIGBUS. For a page of
// a watched mapping, anonymous zero pages take the place of the rest of the mapping and
// the access is repeated; any other SIGBUS goes where it went before.
void OnBusError(int signal, siginfo_t* info, void* context) {
  char* const address = static_cast<char*>(info->si_addr);
  for (WatchedMapping& watched : watchedMappings) {
    char* const base = watched.base.load();
    const std::size_t length = watched.length.load();
    if (base == nullptr || address < base || address >= base + length) {
      continue;
    }
    // Rounded down to a page boundary, as MAP_FIXED needs: with 4096-byte pages a fault at offset
    // 10000 gives 8192. Pages before it keep the file's bytes.
    char* const page =
        base + static_cast<std::size_t>(address - base) / watchedPageSize * watchedPageSize;
    if (::mmap(page, static_cast<std::size_t>(base + length - page), PROT_READ,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      watched.shrank.store(true);
      return;
    }
    break;
  }
  if ((busActionBefore.sa_flags & SA_SIGINFO) != 0 && busActionBefore.sa_sigaction != nullptr) {
    busActionBefore.sa_sigaction(signal, info, context);
    return;
  }
  // SIG_DFL and SIG_IGN are constants, not functions to call. Both go on to the default action,
  // since just returning would repeat the faulting access.
  if (busActionBefore.sa_handler != SIG_DFL && busActionBefore.sa_handler != SIG_IGN) {
    busActionBefore.sa_handler(signal);
    return;
  }
  // The default action, as if no handler had been installed: the program ends.
  ::signal(SIGBUS, SIG_DFL);
  ::raise(SIGBUS);
}

void WatchForBusErrors() {
  static std::once_flag installed;
  // Once per process: a second installation would save OnBusError as the action before it, and the
  // handler would then call itself.
  std::call_once(installed, [] {
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    watchedPageSize = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &busActionBefore);
  });
}

// Claims a free slot with a compare-and-exchange, so two threads cannot get the same one; -1 when
// all are taken.
int TakeWatchSlot(void* base, std::size_t length) {
  for (int slot = 0; slot < kWatchSlots; ++slot) {
    bool free = false;
    if (slotTaken[slot].compare_exchange_strong(free, true)) {
      // The base goes in last: once it is not null the handler takes the entry as live, and the
      // length must be right by then.
      watchedMappings[slot].shrank.store(false);
      watchedMappings[slot].length.store(length);
      watchedMappings[slot].base.store(static_cast<char*>(base));
      return slot;
    }
  }
  return -1;
}

} // namespace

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
  // A failing fstat is no error: the input then counts as not regular, with size 0, and is never
  // mapped.
  struct stat info {};
  if (::fstat(fd, &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      // The destructor does not run for a constructor that throws, so the descriptor is closed
      // here.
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
  if (::fstat(fd, &info) != 0) {
    return {};
  }
  if (static_cast<U64>(info.st_size) < size) {
    throw InputError(Located(name, kFileShrankText));
  }
  if (static_cast<U64>(info.st_size) != size) {
    return {};
  }
  // With 1048576 bytes read and 1000000 unread, the offset is 48576. At 4096-byte pages the
  // mapping starts at 45056, and Data() skips the first 3520 bytes.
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
  WatchForBusErrors();
  void* base = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
  if (base == MAP_FAILED) {
    return {};
  }
  const int slot = TakeWatchSlot(base, length);
  // Without a slot the handler would not know the mapping, so it is given up and the caller gets
  // an empty one.
  if (slot < 0) {
    ::munmap(base, length);
    return {};
  }
  ::madvise(base, length, MADV_SEQUENTIAL);
  return FileMapping(base, length, static_cast<std::size_t>(offset - start), slot);
}

void FileMapping::Unmap() {
  if (mapBase == nullptr) {
    return;
  }
  // The entry is cleared before munmap, so the handler cannot put zero pages over whatever gets
  // these addresses next. The slot is freed last, or these stores could wipe the entry of its next
  // holder.
  watchedMappings[slot].base.store(nullptr);
  watchedMappings[slot].length.store(0);
  ::munmap(mapBase, mapLength);
  slotTaken[slot].store(false);
  mapBase = nullptr;
}

FileMapping::~FileMapping() {
  Unmap();
}

FileMapping::FileMapping(FileMapping&& other) noexcept
    : mapBase(other.mapBase), mapLength(other.mapLength), skipped(other.skipped), slot(other.slot) {
  other.mapBase = nullptr;
}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    Unmap();
    mapBase = other.mapBase;
    mapLength = other.mapLength;
    skipped = other.skipped;
    slot = other.slot;
    other.mapBase = nullptr;
  }
  return *this;
}

bool FileMapping::Shrank() const {
  // An empty mapping has no slot to look at. Unmapping loses the answer, so ask while the mapping
  // still lives.
  return mapBase != nullptr && watchedMappings[slot].shrank.load();
}

void FileMapping::Release(std::size_t from, std::size_t to) const {
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (mapBase == nullptr || page_size <= 0) {
    return;
  }
  const auto page = static_cast<std::size_t>(page_size);
  // Rounded inwards to whole pages: with 4096-byte pages, 3520 skipped bytes and the range 1000 to
  // 20000, the offsets 4520 and 23520 become 8192 and 20480.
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
  // Leaves more than a chunk of room behind endPos, so small wants still read in large steps and
  // read() is never asked for 0 bytes, whose result would look like the end.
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
      // A file opened by name ends where its size said, unless it was cut meanwhile.
      if (ownsFd && regular && bytesRead < size) {
        throw InputError(Located(name, kFileShrankText));
      }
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
