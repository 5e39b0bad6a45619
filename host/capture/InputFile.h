// Buffered, forward-only reading of a file or of standard input, with the byte count
// that progress reports need; and the rest of a regular file mapped into memory, for a
// reader that parses it in ranges.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "AnalyzerTypes.h"
#include "Capture.h"

namespace canfdhost {

// The error of a file that was cut while it was read.
constexpr const char* kFileShrankText = "became shorter while it was read";

// Bytes of a file mapped into memory read-only, unmapped when destroyed. Empty when the
// file could not be mapped. Should the file become shorter while it is mapped, the bytes
// past its new end read as zeros instead of ending the program with SIGBUS, and
// Shrank() says so: a reader must then refuse what it parsed.
class FileMapping {
public:
  FileMapping() = default;
  FileMapping(void* base, std::size_t length, std::size_t skip, int watch_slot)
      : mapBase(base), mapLength(length), skipped(skip), slot(watch_slot) {}
  ~FileMapping();
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  explicit operator bool() const { return mapBase != nullptr; }
  const char* Data() const { return static_cast<const char*>(mapBase) + skipped; }
  std::size_t Size() const { return mapLength - skipped; }
  // Hands the memory of the whole pages within [from, to) (offsets into Data()) back;
  // the bytes stay readable and are read from the file again when touched. Keeps the
  // memory of a long sequential pass from growing with the file.
  void Release(std::size_t from, std::size_t to) const;
  // Whether a byte past the file's end was touched: the file became shorter.
  bool Shrank() const;

private:
  void Unmap();

  void* mapBase = nullptr;
  std::size_t mapLength = 0;
  std::size_t skipped = 0; // from the page boundary the mapping starts at to Data()
  int slot = -1;           // in the table the SIGBUS handler looks mappings up in
};

class InputFile {
public:
  // "-" reads standard input. Throws InputError when the file cannot be opened.
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& Name() const { return name; }
  U64 Size() const { return size; }
  U64 BytesRead() const { return bytesRead; }
  void SetProgress(ReadProgress callback) { progress = std::move(callback); }

  // Makes at least `want` unread bytes available unless the file ends first; returns
  // how many are available. Pointers from Data() are invalid after a Fill. Throws
  // InputError when a file opened by name ends before the size it had when opened.
  std::size_t Fill(std::size_t want);
  const char* Data() const { return buffer.data() + readPos; }
  std::size_t Available() const { return endPos - readPos; }
  void Consume(std::size_t count) { readPos += count; }
  bool Ended() const { return ended; }

  // The unread bytes, those Data() starts with included, up to the end of a regular
  // file that was opened by name, mapped into memory for reading in any order. Empty
  // for standard input and pipes, when the file grew since it was opened, when nothing
  // is left, or when the mapping fails; throws InputError when the file became shorter.
  // The read position does not move.
  FileMapping MapUnread() const;

private:
  std::string name;
  int fd;
  bool ownsFd;
  bool ended = false;
  bool regular = false;
  U64 size = 0;
  U64 bytesRead = 0;
  std::vector<char> buffer;
  std::size_t readPos = 0;
  std::size_t endPos = 0;
  ReadProgress progress;
};

} // namespace canfdhost
