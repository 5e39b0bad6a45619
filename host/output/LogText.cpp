/*
 * Gathers log text in memory and writes it out in blocks, turning a failed open, write, seek or
 * close into an OutputError through Fail. Overwrite patches bytes already written. Close must come
 * last, since the destructor neither flushes the buffer nor reports errors.
 */
#include "LogText.h"

#include <cerrno>
#include <cstring>

#include "HostError.h"

namespace canfdhost::logtext {

LogFile::LogFile(const std::string& path_, const char* what_) : path(path_), what(what_) {
  errno = 0;
  file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    Fail(errno);
  }
  buffer.reserve(kFlushAt + 4096);
}

LogFile::~LogFile() {
  if (file != nullptr) {
    std::fclose(file);
  }
}

void LogFile::Fail(int error) const {
  throw OutputError(Located(path, std::string("cannot write the ") + what + ": " +
                                      (error != 0 ? std::strerror(error) : "write error")));
}

void LogFile::Flush() {
  if (!buffer.empty()) {
    errno = 0;
    if (std::fwrite(buffer.data(), 1, buffer.size(), file) != buffer.size()) {
      Fail(errno);
    }
    written += buffer.size();
    buffer.clear();
  }
}

void LogFile::Overwrite(U64 offset, const std::string& bytes) {
  Flush();
  errno = 0;
  // Returns to the end so later flushes append; `written` stays as it is because bytes are
  // replaced, not added.
  if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0 ||
      std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
      std::fseek(file, 0, SEEK_END) != 0) {
    Fail(errno);
  }
}

void LogFile::Close() {
  Flush();
  std::FILE* closing = file;
  // Cleared before anything below can throw, so the destructor won't close the stream twice.
  file = nullptr;
  errno = 0;
  const bool failed = std::ferror(closing) != 0;
  if (std::fclose(closing) != 0 || failed) {
    Fail(errno);
  }
}

} // namespace canfdhost::logtext
