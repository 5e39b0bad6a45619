// The built plug-in as the host sees it: loaded with dlopen, three plain entry points,
// nothing else exported; and the analyzer object's small operations.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "CAN_FDAnalyzer.h"
#include "DecodeHarness.h"

using namespace decode_harness;

namespace {

using GetNameFn = const char* (*)();
using CreateFn = Analyzer* (*)();
using DestroyFn = void (*)(Analyzer*);

TEST(PluginLibrary, LoadsAndExportsOnlyTheEntryPoints) {
  // RTLD_NOW resolves the undefined symbols during the load, so one that cannot be found fails
  // here with a dlerror text instead of at a later call. RTLD_LOCAL keeps the library's symbols
  // out of the lookup of libraries loaded afterwards.
  void* library = dlopen(CANFD_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto get_name = reinterpret_cast<GetNameFn>(dlsym(library, "GetAnalyzerName"));
  auto create = reinterpret_cast<CreateFn>(dlsym(library, "CreateAnalyzer"));
  auto destroy = reinterpret_cast<DestroyFn>(dlsym(library, "DestroyAnalyzer"));
  ASSERT_NE(get_name, nullptr);
  ASSERT_NE(create, nullptr);
  ASSERT_NE(destroy, nullptr);
  EXPECT_STREQ(get_name(), "CAN_FD");

  // Three rounds show that one loaded library can make analyzers repeatedly. Release goes through
  // the library's own function, which pairs with the one that allocated the object.
  for (int i = 0; i < 3; ++i) {
    Analyzer* analyzer = create();
    ASSERT_NE(analyzer, nullptr);
    EXPECT_STREQ(analyzer->GetAnalyzerName(), "CAN_FD");
    EXPECT_NE(analyzer->GetAnalyzerSettings(), nullptr);
    analyzer->SetupResults();
    EXPECT_NE(analyzer->GetAnalyzerResults(), nullptr);
    destroy(analyzer);
  }
  // A null pointer has to be accepted too; a crash here would end the whole test program.
  destroy(nullptr);
  // The three function pointers dangle once the library is unloaded, so no call through them may
  // follow. The symbol check below reads the file on disk and does not need it loaded.
  EXPECT_EQ(dlclose(library), 0);

  // Every symbol the library defines for others to use.
  const std::string command = std::string("nm -D --defined-only ") + CANFD_PLUGIN_PATH;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[1024];
  while (fgets(line, sizeof line, pipe.get()) != nullptr) {
    // The scan widths are one less than the buffers, leaving room for the terminating zero. A line
    // that does not split into address, kind and name is passed over.
    char address[64], kind[8], name[900];
    if (sscanf(line, "%63s %7s %899s", address, kind, name) == 3) {
      exported.insert(name);
    }
  }
  // Comparing whole sets catches a missing entry point as well as an additional export.
  EXPECT_EQ(exported,
            (std::set<std::string>{"CreateAnalyzer", "DestroyAnalyzer", "GetAnalyzerName"}));
}

// Reaches the analyzer's results object to see it replaced.
class AnalyzerUnderTest : public CAN_FDAnalyzer {
public:
  // The analyzer keeps ownership; the pointer is good until the next SetupResults.
  CAN_FDAnalyzerResults* OwnResults() { return results.get(); }
  CAN_FDAnalyzerSettings& Settings() { return *settings; }
};

TEST(AnalyzerObject, NameRerunAndMinimumSampleRate) {
  AnalyzerUnderTest analyzer;
  EXPECT_STREQ(analyzer.GetAnalyzerName(), "CAN_FD");
  EXPECT_FALSE(analyzer.NeedsRerun());
  struct Case {
    U32 header, data, minimum;
  } cases[] = {
      {1000000, 8000000, 32000000}, {1000000, 1000000, 4000000}, {500000, 2000000, 8000000}};
  // The minimum is four samples per data bit: 8000000 bit/s needs 32000000 Hz. The last case has
  // unequal rates and still gives 4 x 2000000, so the header rate does not decide it.
  for (const Case& c : cases) {
    analyzer.Settings().headerBitRate = c.header;
    analyzer.Settings().dataBitRate = c.data;
    EXPECT_EQ(analyzer.GetMinimumSampleRateHz(), c.minimum) << c.header << "/" << c.data;
  }
}

TEST(AnalyzerObject, SecondSetupResultsReplacesTheFirst) {
  AnalyzerUnderTest analyzer;
  // No results object exists until SetupResults is called.
  EXPECT_EQ(analyzer.OwnResults(), nullptr);
  ASSERT_TRUE(ApplySettings(analyzer.Settings(), TestChannel(), 1000000, 2000000, false));
  analyzer.SetupResults();
  AnalyzerResults* first = analyzer.GetAnalyzerResults();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, analyzer.OwnResults());
  ASSERT_EQ(first->GetBubbleChannels().size(), 1u);
  EXPECT_TRUE(first->GetBubbleChannels()[0] == TestChannel());

  // A record of the first run, and a new channel chosen before the second.
  Frame record;
  record.startSample = 10;
  record.endSample = 20;
  first->AddFrame(record);
  first->CommitPacketAndStartNewPacket();
  first->CommitResults();
  ASSERT_EQ(first->GetNumFrames(), 1u);
  const Channel second_channel(3, 0, DigitalChannel);
  ASSERT_TRUE(ApplySettings(analyzer.Settings(), second_channel, 1000000, 2000000, false));

  // After this call first may dangle, so the checks below use second alone. The two addresses are
  // not compared, because the allocator may hand out the same one again.
  analyzer.SetupResults();
  AnalyzerResults* second = analyzer.GetAnalyzerResults();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second, analyzer.OwnResults());
  EXPECT_EQ(second->GetNumFrames(), 0u);
  EXPECT_EQ(second->GetNumPackets(), 0u);
  ASSERT_EQ(second->GetBubbleChannels().size(), 1u);
  EXPECT_TRUE(second->GetBubbleChannels()[0] == second_channel);
  // The first object is gone: the sanitizer build reports a leak if it was not freed.
}

// Destroying an analyzer in the middle of a long decode stops its worker first.
TEST(AnalyzerObject, DestroyWhileTheWorkerRuns) {
  // An edge every 40 samples is one bit time at 1 Mbit/s and 40 MHz. Two million of them reach
  // past sample 80000000, two seconds of line, which keeps the worker busy.
  ChannelCapture capture;
  capture.initialState = HighLevel;
  for (U64 i = 0; i < 2000000; ++i) {
    capture.transitions.push_back(1000 + i * 40);
  }
  capture.lastSample = capture.transitions.back() + 1000;
  auto shared = std::make_shared<ChannelCapture>(capture);
  for (int i = 0; i < 5; ++i) {
    auto analyzer = std::make_unique<CAN_FDAnalyzer>();
    ASSERT_TRUE(
        ApplySettings(*static_cast<CAN_FDAnalyzerSettings*>(analyzer->GetAnalyzerSettings()),
                      TestChannel(), 1000000, 1000000, false));
    analyzer->SetupResults();
    analyzer->SetSampleRate(40000000);
    analyzer->SetChannelCapture(TestChannel(), shared);
    ASSERT_TRUE(analyzer->StartAnalysis());
    // The reset comes straight after the start, with no wait for the worker, so destruction meets
    // a running analysis. Five rounds vary the moment at which it does.
    analyzer.reset();
  }
}

} // namespace
