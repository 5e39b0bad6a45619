// Libraries opened when first needed: a function found by name works as the linked one,
// and a missing library or function is reported with the loader's reason, not as a
// null call.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "LoadedLibrary.h"

namespace {

using canfdhost::BindFunction;
using canfdhost::OpenLibrary;

TEST(LoadedLibrary, FunctionFoundByNameIsTheLibrarysOwn) {
  std::string problem;
  void* const libm = OpenLibrary("libm.so.6", problem);
  ASSERT_NE(libm, nullptr) << problem;
  double (*cosine)(double) = nullptr;
  ASSERT_TRUE(BindFunction(libm, "cos", cosine, problem)) << problem;
  EXPECT_DOUBLE_EQ(cosine(0.5), std::cos(0.5));
  EXPECT_TRUE(problem.empty());
}

TEST(LoadedLibrary, MissingLibraryOrFunctionIsReportedWithTheReason) {
  std::string problem;
  EXPECT_EQ(OpenLibrary("libcanfd-no-such-library.so.9", problem), nullptr);
  EXPECT_NE(problem.find("libcanfd-no-such-library.so.9"), std::string::npos) << problem;

  problem.clear();
  void* const libm = OpenLibrary("libm.so.6", problem);
  ASSERT_NE(libm, nullptr) << problem;
  void (*missing)() = nullptr;
  EXPECT_FALSE(BindFunction(libm, "canfd_no_such_function", missing, problem));
  EXPECT_EQ(missing, nullptr);
  EXPECT_NE(problem.find("canfd_no_such_function"), std::string::npos) << problem;
}

} // namespace
