#include <malloc.h>
#include <unistd.h>

#include <iostream>

#include "Cli.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // The analyzers of a long capture fill their result stores in small steps on many
  // threads at once. Heaps that grow 64 MiB at a time spare a system call per step,
  // each of which takes the kernel's lock on the address space that all threads share.
  ::mallopt(M_TOP_PAD, 64 << 20);
  canfdhost::CliEnvironment environment;
  environment.stderrIsTerminal = ::isatty(STDERR_FILENO) == 1;
  return canfdhost::RunCanfd(argc, argv, std::cout, std::cerr, environment);
}
