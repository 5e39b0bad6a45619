/*
 * Collects output in a 256 KiB buffer and writes it to the descriptor when room runs out, on a
 * flush and at destruction. These paths go through Drain, which hands the waiting bytes to
 * WriteAll. The first failed write is kept in writeError, from which OutputFailure makes its
 * message.
 */
#include "OutputStream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

namespace canfdhost {

namespace {
constexpr std::size_t kBufferBytes = std::size_t{1} << 18;
}

FdOutputBuffer::FdOutputBuffer(int file_descriptor) : fd(file_descriptor), buffer(kBufferBytes) {
  setp(buffer.data(), buffer.data() + buffer.size());
}

FdOutputBuffer::~FdOutputBuffer() {
  Drain();
}

bool FdOutputBuffer::WriteAll(const char* data, std::size_t count) {
  // After one failure nothing more is written, so the errno of the first one stays.
  if (writeError != 0) {
    return false;
  }
  while (count > 0) {
    const ssize_t written = ::write(fd, data, count);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      writeError = errno;
      return false;
    }
    data += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

bool FdOutputBuffer::Drain() {
  const auto pending = static_cast<std::size_t>(pptr() - pbase());
  // Emptied before the write, so the bytes of a failed drain are not sent again by a later one.
  setp(buffer.data(), buffer.data() + buffer.size());
  return WriteAll(buffer.data(), pending);
}

FdOutputBuffer::int_type FdOutputBuffer::overflow(int_type c) {
  if (!Drain()) {
    return traits_type::eof();
  }
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  // When c is eof there is no character to store; not_eof keeps that success from reading as a
  // failure.
  return traits_type::not_eof(c);
}

std::streamsize FdOutputBuffer::xsputn(const char* data, std::streamsize count) {
  const auto wanted = static_cast<std::size_t>(count);
  if (wanted <= static_cast<std::size_t>(epptr() - pptr())) {
    std::memcpy(pptr(), data, wanted);
    // The count fits an int, as the room is at most 262144 bytes.
    pbump(static_cast<int>(count));
    return count;
  }
  // Longer than the room left: what waits goes first, then the text itself.
  if (!Drain() || !WriteAll(data, wanted)) {
    return 0;
  }
  return count;
}

int FdOutputBuffer::sync() {
  return Drain() ? 0 : -1;
}

std::string OutputFailure(const std::ostream& out) {
  const auto* buffer = dynamic_cast<const FdOutputBuffer*>(out.rdbuf());
  if (buffer == nullptr || buffer->WriteError() == 0) {
    return "cannot write the output";
  }
  return std::string("cannot write the output: ") + std::strerror(buffer->WriteError());
}

} // namespace canfdhost
