/*
 * Unties the C++ streams from stdio before any output, then returns RunCanfd's result as exit
 * status.
 */
#include <iostream>
#include <unistd.h>

#include "Cli.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  canfdhost::CliEnvironment environment;
  environment.stderrIsTerminal = ::isatty(STDERR_FILENO) == 1;
  return canfdhost::RunCanfd(argc, argv, std::cout, std::cerr, environment);
}
