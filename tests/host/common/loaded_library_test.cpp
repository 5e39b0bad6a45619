// Libraries opened when first needed: a function found by name works as the linked one,
// and a missing library or function is reported with the loader's reason, not as a
// null call.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "LoadedLibrary.h"

namespace {

using canfdhost::BindFunction;
using canfdhost::FunctionBinder;
using canfdhost::LoadCalls;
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

// A library's calls bound together: usable only when every one of them is bound, so
// that one missing from the library, or left out of the binding, is a reason and not a
// call through null.
TEST(LoadedLibrary, CallsAreUsableOnlyWhenAllAreBound) {
  struct MathCalls {
    double (*cosine)(double) = nullptr;
    double (*sine)(double) = nullptr;
  };
  const auto all = LoadCalls<MathCalls>("libm.so.6", [](FunctionBinder& bind, MathCalls& calls) {
    bind("cos", calls.cosine);
    bind("sin", calls.sine);
  });
  EXPECT_TRUE(all.problem.empty()) << all.problem;
  ASSERT_NE(all.calls.sine, nullptr);
  EXPECT_DOUBLE_EQ(all.calls.sine(1.0), std::sin(1.0));

  const auto missing =
      LoadCalls<MathCalls>("libm.so.6", [](FunctionBinder& bind, MathCalls& calls) {
        bind("cos", calls.cosine);
        bind("canfd_no_such_function", calls.sine);
      });
  EXPECT_NE(missing.problem.find("canfd_no_such_function"), std::string::npos) << missing.problem;

  const auto left_out = LoadCalls<MathCalls>(
      "libm.so.6", [](FunctionBinder& bind, MathCalls& calls) { bind("cos", calls.cosine); });
  EXPECT_NE(left_out.problem.find("not every function"), std::string::npos) << left_out.problem;

  const auto no_library = LoadCalls<MathCalls>(
      "libcanfd-no-such-library.so.9",
      [](FunctionBinder& bind, MathCalls& calls) { bind("cos", calls.cosine); });
  EXPECT_NE(no_library.problem.find("libcanfd-no-such-library.so.9"), std::string::npos)
      << no_library.problem;
}

} // namespace
