// Buffered, forward-only reading of a file or of standard input, with the byte count
// that progress reports need.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "AnalyzerTypes.h"
#include "Capture.h"

namespace canfdhost {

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
  // how many are available. Pointers from Data() are invalid after a Fill.
  std::size_t Fill(std::size_t want);
  const char* Data() const { return buffer.data() + readPos; }
  std::size_t Available() const { return endPos - readPos; }
  void Consume(std::size_t count) { readPos += count; }
  bool Ended() const { return ended; }

private:
  std::string name;
  int fd;
  bool ownsFd;
  bool ended = false;
  U64 size = 0;
  U64 bytesRead = 0;
  std::vector<char> buffer;
  std::size_t readPos = 0;
  std::size_t endPos = 0;
  ReadProgress progress;
};

} // namespace canfdhost
