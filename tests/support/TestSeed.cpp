/*
 * Picks a test's seed from the environment or the fixed value and prints it in a form that can be
 * replayed.
 */
#include "TestSeed.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <random>
#include <stdexcept>

namespace testseed {

std::uint64_t Seed(const std::string& test, std::uint64_t fixed) {
  const char* text = std::getenv("CANFD_TEST_SEED");
  std::uint64_t seed = fixed;
  const char* how = "fixed";
  if (text != nullptr && std::string(text) == "random") {
    std::random_device device;
    seed = (std::uint64_t{device()} << 32) ^ device();
    // An empty variable counts as unset.
    how = "fresh";
  } else if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it. Base 0 also accepts hex and octal, so
    // 0x10 is 16.
    errno = 0;
    seed = std::strtoull(text, &end, 0);
    // A leading minus is refused because strtoull would wrap it to a large value.
    if (*end != '\0' || errno != 0 || *text == '-') {
      throw std::invalid_argument(
          std::string("CANFD_TEST_SEED must be 'random' or a number, not '") + text + "'");
    }
    how = "given";
  }
  std::cout << test << ": " << how << " seed " << seed << " (CANFD_TEST_SEED=" << seed
            << " replays it)" << std::endl;
  return seed;
}

} // namespace testseed
