// A capture file that a second process cuts short while it is read: a clean error
// naming the file, never SIGBUS from the mapped body and never a capture silently cut.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Capture.h"
#include "HostError.h"
#include "HostFixtures.h"
#include "InputFile.h"

using namespace hostfixtures;

namespace {

void CutByAnotherProcess(const std::string& path, std::size_t size) {
  ASSERT_EQ(Shell("truncate -s " + std::to_string(size) + " '" + path + "'").status, 0);
}

TEST(ShrinkingFile, MappedBytesPastTheNewEndReadAsZerosAndAreReported) {
  TempDir scratch;
  const std::string path = scratch.Path("body");
  constexpr std::size_t kPage = 4096;
  WriteFile(path, std::string(64 * kPage, 'x'));
  canfdhost::InputFile file(path);
  const canfdhost::FileMapping whole = file.MapUnread();
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole.Size(), 64 * kPage);
  EXPECT_EQ(whole.Data()[0], 'x');
  EXPECT_FALSE(whole.Shrank());

  CutByAnotherProcess(path, kPage + 10);
  std::size_t kept = 0;
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < whole.Size(); ++i) {
    kept += whole.Data()[i] == 'x' ? 1 : 0;
    zeros += whole.Data()[i] == '\0' ? 1 : 0;
  }
  EXPECT_TRUE(whole.Shrank());
  EXPECT_EQ(kept, kPage + 10) << "the bytes still in the file";
  EXPECT_EQ(zeros, 63 * kPage - 10);
}

TEST(ShrinkingFile, FileCutBeforeItsBodyIsMappedIsRefused) {
  TempDir scratch;
  const std::string path = scratch.Path("body");
  WriteFile(path, std::string(1 << 16, 'x'));
  canfdhost::InputFile file(path);
  file.Fill(100);
  CutByAnotherProcess(path, 50);
  try {
    file.MapUnread();
    ADD_FAILURE() << "mapped a file that became shorter";
  } catch (const canfdhost::InputError& error) {
    EXPECT_EQ(std::string(error.what()), path + ": became shorter while it was read");
  }
}

// A VCD body that splits into two ranges of very different lengths: the body's only
// late line that starts with '#' sits 2 MiB before its end, so the short range is
// parsed long before the long one, and the first progress report of the ranges comes
// while the long one is still being parsed.
std::string UnevenBody() {
  std::string text = "$timescale 1 ns $end\n$scope module top $end\n$var wire 1 ! a $end\n"
                     "$upscope $end\n$enddefinitions $end\n#100\n1!\n";
  const std::string toggles = "0!\n1!\n";
  for (std::size_t i = 0; i < (64u << 20) / toggles.size(); ++i) {
    text += toggles;
  }
  text += "#200\n0!\n";
  for (std::size_t i = 0; i < (2u << 20) / toggles.size(); ++i) {
    text += toggles;
  }
  return text + "#300\n";
}

// The file is cut in the middle of its body at the first progress report: in the
// one-pass parse after the first chunk read, in ranges when the short range is done
// and the long one is being parsed from the mapping.
TEST(ShrinkingFile, VcdCutWhileReadGivesACleanError) {
  TempDir scratch;
  const std::string path = scratch.Path("cut.vcd");
  const std::string text = UnevenBody();
  const std::size_t cut = text.find('\n', text.size() / 2) + 1;
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    WriteFile(path, text);
    std::string error;
    std::size_t ranges = 0;
    try {
      auto reader = canfdhost::OpenCapture(path, canfdhost::CaptureFormat::Vcd);
      canfdhost::ReadOptions options;
      options.threads = threads;
      // One thread: the one-pass parse (a single range could be done before the cut).
      options.onePass = threads == 1;
      bool cut_done = false;
      options.progress = [&](U64, U64) {
        // Cut at once: a second process would start too late for the long range.
        if (!cut_done) {
          EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
          cut_done = true;
        }
      };
      ranges = reader->Read(0, options).bodyRanges;
    } catch (const canfdhost::InputError& caught) {
      error = caught.what();
    }
    EXPECT_EQ(error, path + ": became shorter while it was read") << ranges << " ranges";
  }
}

} // namespace
