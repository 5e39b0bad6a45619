// Seeds of the randomized tests. Without CANFD_TEST_SEED every test draws from its own
// fixed seed, so that each run, CI's included, sees the same cases;
// CANFD_TEST_SEED=random draws a fresh seed, CANFD_TEST_SEED=<number> replays a run.
// The seed is printed either way.
#pragma once

#include <cstdint>
#include <string>

namespace testseed {

// The seed for the named test; throws std::invalid_argument when CANFD_TEST_SEED is
// neither "random" nor a whole number.
std::uint64_t Seed(const std::string& test, std::uint64_t fixed);

} // namespace testseed
