#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "Cli.h"
#include "OutputStream.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // A standard descriptor that is closed gets a read-only /dev/null: writes to it fail
  // as they should, and no file opened later takes its number (and with it the output).
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      ::open("/dev/null", O_RDONLY);
    }
  }
  // The analyzers of a long capture fill their result stores in small steps on many
  // threads at once. Heaps that grow 64 MiB at a time spare a system call per step,
  // each of which takes the kernel's lock on the address space that all threads share.
  ::mallopt(M_TOP_PAD, 64 << 20);
  canfdhost::CliEnvironment environment;
  environment.stderrIsTerminal = ::isatty(STDERR_FILENO) == 1;
  // Standard output through a buffer that keeps the reason of a failed write.
  canfdhost::FdOutputBuffer output(STDOUT_FILENO);
  std::ostream out(&output);
  return canfdhost::RunCanfd(argc, argv, out, std::cerr, environment);
}
