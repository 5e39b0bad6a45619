// Standard output as canfd writes it: a stream buffer over a file descriptor that keeps
// the reason of the first failed write, so that "cannot write the output" can say why
// (a full disk, a closed descriptor).
#pragma once

#include <streambuf>
#include <string>
#include <vector>

namespace canfdhost {

class FdOutputBuffer : public std::streambuf {
public:
  explicit FdOutputBuffer(int fd);
  ~FdOutputBuffer() override;
  FdOutputBuffer(const FdOutputBuffer&) = delete;
  FdOutputBuffer& operator=(const FdOutputBuffer&) = delete;

  // errno of the first write that failed, 0 while none has.
  int WriteError() const { return writeError; }

protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize count) override;
  int sync() override;

private:
  bool WriteAll(const char* data, std::size_t count);
  bool Drain();

  int fd;
  int writeError = 0;
  std::vector<char> buffer;
};

// "cannot write the output", with the reason when the stream writes through an
// FdOutputBuffer that knows it: "cannot write the output: No space left on device".
std::string OutputFailure(const std::ostream& out);

} // namespace canfdhost
