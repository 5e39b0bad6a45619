// VCD scopes: a signal is named by its scope path, and signals share their scopes, so
// a file of deeply nested scopes costs memory by its size, not by its depth squared.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Capture.h"
#include "HostError.h"
#include "HostFixtures.h"

using namespace hostfixtures;

namespace {

TEST(DeepScopes, SignalsAreNamedAndChosenByTheirScopePath) {
  TempDir scratch;
  const std::string path = scratch.Path("scopes.vcd");
  WriteFile(path, "$timescale 1 ns $end\n"
                  "$scope module top $end\n"
                  "$scope module phy $end\n$var wire 1 ! rx $end\n$upscope $end\n"
                  "$scope module ctl $end\n$var wire 1 \" rx $end\n$upscope $end\n"
                  "$var wire 1 # tx $end\n"
                  "$upscope $end\n"
                  "$var wire 1 $ rx $end\n"
                  "$enddefinitions $end\n#0\n1!\n1\"\n1#\n1$\n#10\n");
  const auto reader = canfdhost::OpenCapture(path, canfdhost::CaptureFormat::Vcd);
  std::vector<std::string> names;
  for (const canfdhost::CaptureSignal& signal : reader->Signals()) {
    names.push_back(signal.Name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"top.phy.rx", "top.ctl.rx", "top.tx", "rx"}));
  EXPECT_EQ(canfdhost::SelectSignal(*reader, "top.phy.rx"), 0u);
  EXPECT_EQ(canfdhost::SelectSignal(*reader, "top.ctl.rx"), 1u);
  EXPECT_EQ(canfdhost::SelectSignal(*reader, "tx"), 2u);
  EXPECT_EQ(canfdhost::SelectSignal(*reader, "rx"), 3u) << "the full name before short ones";
  for (const char* none : {"phy.rx", "op.phy.rx", "top.phy", "xtop.phy.rx", ".rx", "top.ctl..rx"}) {
    EXPECT_THROW(canfdhost::SelectSignal(*reader, none), canfdhost::InputError) << none;
  }
}

// 20,000 scopes, one inside the other, and a variable in each: every full name is
// 100 kB or more, 1.8 GB for them all if each signal held its own. Read under a
// 1 GB address-space limit.
TEST(DeepScopes, NestedScopesAreReadInMemoryOfTheirOwnSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes reserve more address space than the limit";
#endif
  if (Shell("command -v prlimit").status != 0) {
    GTEST_SKIP() << "prlimit is not installed (Debian package util-linux)";
  }
  constexpr int kDepth = 20000;
  std::string text = "$timescale 10 ns $end\n";
  for (int i = 0; i < kDepth; ++i) {
    text += "$scope module m" + std::to_string(i) + " $end\n";
    text += "$var wire 1 i" + std::to_string(i) + " v" + std::to_string(i) + " $end\n";
  }
  for (int i = 0; i < kDepth; ++i) {
    text += "$upscope $end\n";
  }
  text += "$enddefinitions $end\n#0\n1i0\n#100\n0i0\n#200\n";
  TempDir scratch;
  WriteFile(scratch.Path("deep.vcd"), text);
  const RunResult run =
      Shell("cd '" + scratch.Path("") + "' && prlimit --as=1000000000 '" + CanfdProgramPath() +
            "' decode deep.vcd --channel v0 --header-rate 1M --no-progress");
  EXPECT_EQ(run.status, 0) << run.err.substr(0, 300);
}

} // namespace
