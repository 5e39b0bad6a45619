// The result store: packets, what becomes visible when, markers, texts and memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SdkTestDoubles.h"

namespace {

// Derives the other fields from the two arguments, so a record read back can be checked from its
// index alone. The type is the low byte of word1.
Frame Record(U64 start, U64 word1) {
  Frame frame;
  frame.startSample = start;
  frame.endSample = start + 1;
  frame.word1 = word1;
  frame.type = static_cast<U8>(word1 & 0xFF);
  return frame;
}

// Records 0-2 in packet 0, records 3-4 cancelled, record 5 in packet 1, record 6 open.
class SdkPackets : public ::testing::Test {
protected:
  // Each call's return value is checked because the tests below rely on these exact record and
  // packet numbers.
  void SetUp() override {
    for (U64 i = 0; i < 3; ++i) {
      ASSERT_EQ(results.AddFrame(Record(10 * i, i)), i);
    }
    ASSERT_EQ(results.CommitPacketAndStartNewPacket(), 0u);
    results.AddFrame(Record(30, 3));
    results.AddFrame(Record(40, 4));
    // Cancelling keeps records 3 and 4 in the store and only leaves them without a packet, so the
    // next record gets index 5, not 3.
    results.CancelPacketAndStartNewPacket();
    ASSERT_EQ(results.AddFrame(Record(50, 5)), 5u);
    ASSERT_EQ(results.CommitPacketAndStartNewPacket(), 1u);
    ASSERT_EQ(results.AddFrame(Record(60, 6)), 6u);
    // Makes everything above visible to the reading calls, including record 6, whose packet is
    // still open.
    results.CommitResults();
  }

  PlainResults results;
};

TEST_F(SdkPackets, PacketsCoverTheRecordsSinceTheLastCommitOrCancel) {
  ASSERT_EQ(results.GetNumPackets(), 2u);
  EXPECT_EQ(results.GetNumFrames(), 7u);
  struct Range {
    U64 packet;
    U64 first;
    U64 last;
  };
  // Packets 2 and ~0 do not exist and give the empty range 1 to 0, where first is above last, so a
  // loop from first to last runs zero times.
  for (const Range& r : {Range{0, 0, 2}, Range{1, 5, 5}, Range{2, 1, 0}, Range{~U64{0}, 1, 0}}) {
    // The starting value 77 is not an expected answer, so an output left unwritten is noticed.
    U64 first = 77;
    U64 last = 77;
    results.GetFramesContainedInPacket(r.packet, &first, &last);
    EXPECT_EQ(first, r.first) << "packet " << r.packet;
    EXPECT_EQ(last, r.last) << "packet " << r.packet;
  }
}

TEST_F(SdkPackets, EachRecordIsFoundInItsPacketOrInNone) {
  const U64 none = AnalyzerResults::kNoPacket;
  // Records 3 and 4 were cancelled, 6 is in the open packet and 7 does not exist; the three cases
  // give the same answer.
  const U64 expected[] = {0, 0, 0, none, none, 1, none, none};
  for (U64 record = 0; record < 8; ++record) {
    EXPECT_EQ(results.GetPacketContainingFrame(record), expected[record]) << "record " << record;
  }
}

TEST_F(SdkPackets, CommitWithNoNewRecordMakesNoPacket) {
  ASSERT_EQ(results.CommitPacketAndStartNewPacket(), 2u) << "record 6 was still open";
  // An empty commit uses up no packet number: after it and the one below, the next real packet is
  // still number 3.
  EXPECT_EQ(results.CommitPacketAndStartNewPacket(), AnalyzerResults::kNoPacket);
  results.AddFrame(Record(70, 7));
  // Record 7 leaves the open packet but keeps its index, so the next record is number 8.
  results.CancelPacketAndStartNewPacket();
  EXPECT_EQ(results.CommitPacketAndStartNewPacket(), AnalyzerResults::kNoPacket);
  EXPECT_EQ(results.AddFrame(Record(80, 8)), 8u);
  EXPECT_EQ(results.CommitPacketAndStartNewPacket(), 3u);
  results.CommitResults();
  EXPECT_EQ(results.GetNumPackets(), 4u);
  EXPECT_EQ(results.GetPacketContainingFrame(8), 3u);
}

TEST(SdkResults, NothingIsVisibleBeforeTheCommit) {
  PlainResults results;
  Channel line(1, 2, DigitalChannel);
  results.AddFrame(Record(5, 9));
  // Closing a packet is not enough to show it; only CommitResults publishes records, packets and
  // markers.
  results.CommitPacketAndStartNewPacket();
  results.AddMarker(5, BitDot, line);

  EXPECT_EQ(results.GetNumFrames(), 0u);
  EXPECT_EQ(results.GetNumPackets(), 0u);
  EXPECT_EQ(results.GetNumMarkers(line), 0u);
  // Asking for a record that is not visible yet gives a zeroed one, not the stored values 5 and 9.
  const Frame missing = results.GetFrame(0);
  EXPECT_EQ(missing.startSample, 0u);
  EXPECT_EQ(missing.word1, 0u);
  EXPECT_EQ(results.GetPacketContainingFrame(0), AnalyzerResults::kNoPacket);

  results.CommitResults();
  EXPECT_EQ(results.GetNumFrames(), 1u);
  EXPECT_EQ(results.GetFrame(0).word1, 9u);
  EXPECT_EQ(results.GetNumPackets(), 1u);
  EXPECT_EQ(results.GetNumMarkers(line), 1u);
}

TEST(SdkResults, ManyRecordsAndPacketsComeBackExactly) {
  PlainResults results;
  // Several storage blocks; commits of up to 999 records, and between them one of 70,000,
  // which outgrows the pending records several times and is then let go.
  constexpr U64 kRecords = 100000;
  for (U64 i = 0; i < kRecords; ++i) {
    Frame frame = Record(3 * i, i * 7919);
    frame.word2 = ~i;
    frame.flags = static_cast<U8>(i % 3);
    ASSERT_EQ(results.AddFrame(frame), i);
    if (i % 5 == 4) {
      results.CommitPacketAndStartNewPacket(); // packets of five records
    }
    if (i % 999 == 0 && (i < 20000 || i >= 90000)) {
      results.CommitResults();
    }
  }
  results.CommitResults();
  ASSERT_EQ(results.GetNumFrames(), kRecords);
  ASSERT_EQ(results.GetNumPackets(), kRecords / 5);
  for (U64 i = 0; i < kRecords; ++i) {
    const Frame frame = results.GetFrame(i);
    ASSERT_EQ(frame.startSample, 3 * i);
    ASSERT_EQ(frame.endSample, 3 * i + 1);
    ASSERT_EQ(frame.word1, i * 7919);
    ASSERT_EQ(frame.word2, ~i);
    ASSERT_EQ(frame.type, static_cast<U8>((i * 7919) & 0xFF));
    ASSERT_EQ(frame.flags, i % 3);
    ASSERT_EQ(results.GetPacketContainingFrame(i), i / 5);
  }
  // Batch reads across block boundaries, cut at the end, and past it.
  std::vector<Frame> batch(5000);
  ASSERT_EQ(results.GetFrames(4000, 5000, batch.data()), 5000u);
  for (U64 k = 0; k < 5000; ++k) {
    ASSERT_EQ(batch[k].word1, (4000 + k) * 7919);
  }
  ASSERT_EQ(results.GetFrames(kRecords - 2, 5000, batch.data()), 2u);
  EXPECT_EQ(batch[1].word2, ~(kRecords - 1));
  EXPECT_EQ(results.GetFrames(kRecords, 5, batch.data()), 0u);
  // Read in place: stretches that together hold every record once, in order, from any
  // starting record; none past the end.
  for (const U64 start : {U64{0}, U64{4095}, U64{5000}, kRecords - 1}) {
    U64 next = start;
    while (next < kRecords) {
      U64 count = 0;
      const Frame* run = results.GetCommittedFrames(next, &count);
      ASSERT_NE(run, nullptr);
      ASSERT_GT(count, 0u);
      ASSERT_LE(next + count, kRecords);
      for (U64 k = 0; k < count; ++k) {
        ASSERT_EQ(run[k].word1, (next + k) * 7919);
        ASSERT_EQ(run[k].word2, ~(next + k));
      }
      next += count;
    }
  }
  U64 past = 1;
  EXPECT_EQ(results.GetCommittedFrames(kRecords, &past), nullptr);
  EXPECT_EQ(past, 0u);
}

TEST(SdkResults, MarkersAreKeptPerChannelInOrder) {
  PlainResults results;
  Channel a(1, 0, DigitalChannel);
  Channel b(1, 1, DigitalChannel);
  constexpr U64 kMarkers = 20000;
  for (U64 i = 0; i < kMarkers; ++i) {
    results.AddMarker(2 * i, (i % 3 == 0) ? HighlightedBit : BitDot, a);
    // Channel b gets a marker at every fourth i, so its marker number k is at sample 4 * k, 5000
    // in all. The checks on the window below use this.
    if (i % 4 == 0) {
      results.AddMarker(i, ErrorDot, b);
    }
    if (i % 1000 == 999) {
      results.CommitResults();
    }
  }
  results.CommitResults();
  ASSERT_EQ(results.GetNumMarkers(a), kMarkers);
  ASSERT_EQ(results.GetNumMarkers(b), kMarkers / 4);
  // Same device and index as b but another channel type, which makes it a different channel with
  // no markers.
  EXPECT_EQ(results.GetNumMarkers(Channel(1, 1, AnalogChannel)), 0u);

  std::vector<U64> samples(kMarkers);
  std::vector<MarkerType> types(kMarkers);
  ASSERT_EQ(results.GetMarkers(a, 0, kMarkers, samples.data(), types.data()), kMarkers);
  for (U64 i = 0; i < kMarkers; ++i) {
    ASSERT_EQ(samples[i], 2 * i);
    ASSERT_EQ(types[i], (i % 3 == 0) ? HighlightedBit : BitDot);
  }
  // A window that starts inside one block and ends in the next, cut at the end.
  U64 window[5] = {};
  // Starts at marker 4997 of 5000, so three come back, the first at sample 19988 and the last at
  // 19996. The null argument means the types are not wanted.
  ASSERT_EQ(results.GetMarkers(b, kMarkers / 4 - 3, 5, window, nullptr), 3u);
  EXPECT_EQ(window[0], 4 * (kMarkers / 4 - 3));
  EXPECT_EQ(window[2], 4 * (kMarkers / 4 - 1));
  EXPECT_EQ(results.GetMarkers(b, kMarkers, 5, window, nullptr), 0u);
}

// A store made after another is let go fills the blocks that one gave back: it must show
// its own records and packets only, none of the earlier store's.
TEST(SdkResults, StoreAfterAnotherShowsOnlyItsOwnRecords) {
  constexpr U64 kFirst = 10000; // three blocks and part of a fourth
  constexpr U64 kSecond = 5000;
  {
    PlainResults first;
    for (U64 i = 0; i < kFirst; ++i) {
      first.AddFrame(Record(7 * i, 0xAA));
      first.CommitPacketAndStartNewPacket();
    }
    first.CommitResults();
    ASSERT_EQ(first.GetNumFrames(), kFirst);
  }
  PlainResults second;
  for (U64 i = 0; i < kSecond; ++i) {
    second.AddFrame(Record(3 * i, i & 0x7F));
    if (i % 2 == 1) {
      second.CommitPacketAndStartNewPacket();
    }
  }
  second.CommitResults();
  ASSERT_EQ(second.GetNumFrames(), kSecond);
  ASSERT_EQ(second.GetNumPackets(), kSecond / 2);
  std::vector<Frame> frames(kFirst);
  ASSERT_EQ(second.GetFrames(0, kFirst, frames.data()), kSecond);
  for (U64 i = 0; i < kSecond; ++i) {
    ASSERT_EQ(frames[i].startSample, 3 * i) << i;
    ASSERT_EQ(frames[i].word1, i & 0x7F) << i;
  }
  EXPECT_EQ(second.GetFrame(kSecond).startSample, 0u);
  EXPECT_EQ(second.GetFrame(kSecond).word1, 0u);
  U64 first_record = 0;
  U64 last_record = 0;
  second.GetFramesContainedInPacket(kSecond / 2 - 1, &first_record, &last_record);
  EXPECT_EQ(first_record, kSecond - 2);
  EXPECT_EQ(last_record, kSecond - 1);
  EXPECT_EQ(second.GetPacketContainingFrame(kSecond + 10), AnalyzerResults::kNoPacket);
}

// An observer is shown each commit's records and the markers of its channel before the
// store holds them, and nothing once it is removed.
TEST(SdkResults, CommitObserverSeesEachCommitOfItsChannelBeforeTheStore) {
  struct Seen {
    std::vector<U64> recordWords;
    std::vector<U64> markerSamples;
    std::vector<MarkerType> markerTypes;
    U64 storedBefore; // records the store held during the call
  };
  class Recorder : public AnalyzerResults::CommitObserver {
  public:
    explicit Recorder(const AnalyzerResults& r) : results(r) {}
    void Committing(const Frame* frames, U64 frame_count,
                    const AnalyzerResults::MarkerEntry* markers, U64 marker_count) override {
      Seen one{{}, {}, {}, results.GetNumFrames()};
      for (U64 i = 0; i < frame_count; ++i) {
        one.recordWords.push_back(frames[i].word1);
      }
      for (U64 i = 0; i < marker_count; ++i) {
        one.markerSamples.push_back(markers[i].sample);
        one.markerTypes.push_back(static_cast<MarkerType>(markers[i].type));
      }
      seen.push_back(one);
    }
    const AnalyzerResults& results;
    std::vector<Seen> seen;
  };
  PlainResults results;
  Channel watched(1, 0, DigitalChannel);
  Channel other(1, 1, DigitalChannel);
  Recorder recorder(results);
  results.SetCommitObserver(watched, &recorder);

  results.AddFrame(Record(0, 1));
  results.AddMarker(5, BitDot, watched);
  results.AddMarker(3, ErrorDot, other);
  results.AddFrame(Record(10, 2));
  results.AddMarker(9, HighlightedBit, watched);
  results.CommitResults();
  results.AddMarker(20, ErrorDot, other); // a commit without the watched channel's markers
  results.CommitResults();
  results.AddFrame(Record(30, 3));
  results.AddMarker(31, BitDot, watched);
  results.CommitResults();
  results.SetCommitObserver(watched, nullptr);
  results.AddFrame(Record(40, 4));
  results.AddMarker(41, BitDot, watched);
  results.CommitResults();

  ASSERT_EQ(recorder.seen.size(), 3u);
  EXPECT_EQ(recorder.seen[0].recordWords, (std::vector<U64>{1, 2}));
  EXPECT_EQ(recorder.seen[0].markerSamples, (std::vector<U64>{5, 9}));
  EXPECT_EQ(recorder.seen[0].markerTypes, (std::vector<MarkerType>{BitDot, HighlightedBit}));
  EXPECT_EQ(recorder.seen[0].storedBefore, 0u);
  EXPECT_TRUE(recorder.seen[1].recordWords.empty());
  EXPECT_TRUE(recorder.seen[1].markerSamples.empty());
  EXPECT_EQ(recorder.seen[2].recordWords, (std::vector<U64>{3}));
  EXPECT_EQ(recorder.seen[2].markerSamples, (std::vector<U64>{31}));
  EXPECT_EQ(recorder.seen[2].storedBefore, 2u);
  // The store holds everything, observed or not.
  EXPECT_EQ(results.GetNumFrames(), 4u);
  EXPECT_EQ(results.GetNumMarkers(watched), 4u);
  EXPECT_EQ(results.GetNumMarkers(other), 2u);
}

// A store told not to keep markers still shows them to the observer, keeps the records,
// and holds no markers of any channel, also across many commits that outgrow the
// pending block.
TEST(SdkResults, MarkersNotKeptAreShownButNotStored) {
  class Counter : public AnalyzerResults::CommitObserver {
  public:
    void Committing(const Frame*, U64, const AnalyzerResults::MarkerEntry* markers,
                    U64 marker_count) override {
      for (U64 i = 0; i < marker_count; ++i) {
        lastSample = markers[i].sample;
      }
      seen += marker_count;
    }
    U64 seen = 0;
    U64 lastSample = 0;
  };
  PlainResults results;
  Channel watched(1, 0, DigitalChannel);
  Channel other(1, 1, DigitalChannel);
  Counter counter;
  results.SetCommitObserver(watched, &counter);
  results.SetMarkersKept(false);
  constexpr U64 kPerCommit = 3000;
  for (U64 commit = 0; commit < 3; ++commit) {
    results.AddFrame(Record(commit * kPerCommit, commit));
    for (U64 i = 0; i < kPerCommit; ++i) {
      results.AddMarker(commit * kPerCommit + i, BitDot, watched);
    }
    results.AddMarker(commit, ErrorDot, other);
    results.CommitResults();
  }
  EXPECT_EQ(counter.seen, 3 * kPerCommit);
  EXPECT_EQ(counter.lastSample, 3 * kPerCommit - 1);
  EXPECT_EQ(results.GetNumFrames(), 3u);
  EXPECT_EQ(results.GetNumMarkers(watched), 0u);
  EXPECT_EQ(results.GetNumMarkers(other), 0u);
  U64 sample = 0;
  MarkerType type = BitDot;
  EXPECT_EQ(results.GetMarkers(watched, 0, 1, &sample, &type), 0u);
}

// Markers added in place between two commits must all be kept when they outgrow the
// pending block several times over and switch channel on the way.
TEST(SdkResults, ManyMarkersOfOneCommitAreAllKept) {
  PlainResults results;
  Channel a(2, 0, DigitalChannel);
  Channel b(2, 1, DigitalChannel);
  constexpr U64 kPerCommit = 5000;
  for (U64 commit = 0; commit < 2; ++commit) {
    for (U64 i = 0; i < kPerCommit; ++i) {
      const U64 n = commit * kPerCommit + i;
      results.AddMarker(n, n % 5 == 0 ? HighlightedBit : BitDot, a);
      if (i % 7 == 0) {
        results.AddMarker(n, ErrorDot, b);
      }
    }
    results.CommitResults();
  }
  const U64 count_a = results.GetNumMarkers(a);
  ASSERT_EQ(count_a, 2 * kPerCommit);
  std::vector<U64> samples(count_a);
  std::vector<MarkerType> types(count_a);
  ASSERT_EQ(results.GetMarkers(a, 0, count_a, samples.data(), types.data()), count_a);
  for (U64 n = 0; n < count_a; ++n) {
    ASSERT_EQ(samples[n], n);
    ASSERT_EQ(types[n], n % 5 == 0 ? HighlightedBit : BitDot) << n;
  }
  const U64 per_commit_b = (kPerCommit + 6) / 7;
  ASSERT_EQ(results.GetNumMarkers(b), 2 * per_commit_b);
  ASSERT_EQ(results.GetMarkers(b, per_commit_b, 1, samples.data(), types.data()), 1u);
  EXPECT_EQ(samples[0], kPerCommit);
  EXPECT_EQ(types[0], ErrorDot);
}

// A reader running alongside the writer only ever sees whole commits: seven records,
// one packet and three markers each, whose contents name their commit.
TEST(SdkResults, ConcurrentReaderSeesOnlyWholeCommits) {
  PlainResults results;
  Channel line(1, 0, DigitalChannel);
  constexpr U64 kCommits = 3000;
  std::atomic<bool> done{false};
  std::atomic<U64> observations{0};
  // Written only by the reader thread and read by the main thread after the join, so it needs no
  // lock.
  std::string failure;

  std::thread reader([&] {
    while (!done) {
      // The record count has to be read before the packet count. A commit landing in between can
      // then only make the packets more than frames / 7, which is accepted below; in the other
      // order a correct store could seem to lack a packet.
      const U64 frames = results.GetNumFrames();
      const U64 markers = results.GetNumMarkers(line);
      const U64 packets = results.GetNumPackets();
      std::string problem;
      // Each count is checked by itself, because the two may come from different commits.
      if (frames % 7 != 0 || markers % 3 != 0) {
        problem = "partial commit: " + std::to_string(frames) + " records, " +
                  std::to_string(markers) + " markers";
      } else if (frames > 0) {
        const Frame last = results.GetFrame(frames - 1);
        U64 first = 0;
        U64 end = 0;
        results.GetFramesContainedInPacket(frames / 7 - 1, &first, &end);
        // Has room for one record more than a commit holds, since a later commit can add to what
        // the read returns.
        Frame batch[8];
        // A later commit may have landed since the count was read: then 8 come back.
        const U64 got = results.GetFrames(frames - 7, 8, batch);
        bool batch_ok = got >= 7;
        for (U64 k = 0; batch_ok && k < 7; ++k) {
          // The writer puts the commit number in word1 and the place within the commit in word2.
          // With 21 records visible the last commit is number 2, at records 14 to 20.
          batch_ok = batch[k].word1 == frames / 7 - 1 && batch[k].word2 == k;
        }
        if (last.word1 != frames / 7 - 1 || last.word2 != 6) {
          problem = "last visible record is not the end of its commit";
        } else if (!batch_ok) {
          problem = "a batch read of the last commit gave other records";
        } else if (packets < frames / 7 || first != frames - 7 || end != frames - 1) {
          problem = "the packet of a visible commit is missing or wrong";
        }
      }
      // Keeps the first problem seen, so later passes do not overwrite it.
      if (failure.empty()) {
        failure = problem;
      }
      ++observations;
    }
  });

  for (U64 commit = 0; commit < kCommits; ++commit) {
    if (commit % 300 == 0) {
      // Let the reader look in between, so reads really overlap the writing.
      const U64 seen = observations.load();
      // Waits for two more passes because the one running when the count was read may have begun
      // earlier; the second starts and ends while the writer stands still.
      while (observations.load() < seen + 2) {
        std::this_thread::yield();
      }
    }
    for (U64 k = 0; k < 7; ++k) {
      Frame frame;
      frame.word1 = commit;
      frame.word2 = k;
      results.AddFrame(frame);
    }
    // The packet is closed before CommitResults, so it becomes visible together with its seven
    // records.
    results.CommitPacketAndStartNewPacket();
    for (U64 k = 0; k < 3; ++k) {
      results.AddMarker(commit, BitDot, line);
    }
    results.CommitResults();
  }
  done = true;
  // The join must come before failure is read; it ends the reader's writes to the string.
  reader.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(results.GetNumFrames(), 7 * kCommits);
}

TEST(SdkResults, StoreMemoryStaysCloseToWhatIsStored) {
  PlainResults results;
  Channel line(1, 0, DigitalChannel);
  // What an empty store uses is subtracted later, so the limits apply only to what the records and
  // markers add.
  const U64 empty = results.GetMemoryUsage();
  constexpr U64 kRecords = 100000;
  for (U64 i = 0; i < kRecords; ++i) {
    results.AddFrame(Record(i, i));
    results.AddMarker(i, BitDot, line);
    if (i % 100 == 99) {
      results.CommitResults();
    }
  }
  results.CommitResults();
  const U64 used = results.GetMemoryUsage() - empty;
  // Markers close to each other cost a 16-bit distance and a type byte.
  const U64 payload = kRecords * sizeof(Frame) + kRecords * 3;
  EXPECT_GE(used, payload);
  // The upper limit allows a tenth over the payload and 256 KiB for blocks that are partly filled.
  EXPECT_LE(used, payload + payload / 10 + 256 * 1024) << "more than one spare block per array";
}

TEST(SdkResults, ResultStringsJoinPiecesUpToTheFirstMissingOne) {
  PlainResults results;
  results.AddResultString("Id: ", "0x07B");
  results.AddResultString("a", "b", "c", "d", "e", "f");
  // The null ends the text, so "c" is not joined even though it follows.
  results.AddResultString("a", nullptr, "c");
  EXPECT_EQ(results.GetResultStrings(), (std::vector<std::string>{"Id: 0x07B", "abcdef", "a"}));
  results.ClearResultStrings();
  EXPECT_TRUE(results.GetResultStrings().empty());

  results.AddTabularText("CRC: ", "0x1234", nullptr, "ignored");
  EXPECT_EQ(results.GetTabularText(), (std::vector<std::string>{"CRC: 0x1234"}));
  results.ClearTabularText();
  EXPECT_TRUE(results.GetTabularText().empty());

  // Cleared strings are reused for their memory: a new text holds only its own pieces,
  // long or short, and neither list sees the other's.
  results.AddResultString("a long label that no short string could hold");
  results.AddTabularText("long table text, longer than any small-string buffer");
  results.AddTabularText("x");
  results.ClearResultStrings();
  results.ClearTabularText();
  results.AddTabularText("y");
  results.AddResultString("b", "c");
  // An empty text is still an entry of its own; only a null piece ends the joining.
  results.AddTabularText("");
  EXPECT_EQ(results.GetTabularText(), (std::vector<std::string>{"y", ""}));
  EXPECT_EQ(results.GetResultStrings(), (std::vector<std::string>{"bc"}));
}

TEST(SdkResults, ExportProgressAsksTheHostWhenItListens) {
  PlainResults results;
  // Without a callback there is nobody to ask, so the export is never told to stop.
  EXPECT_FALSE(results.UpdateExportProgressAndCheckForCancel(1, 10));
  std::vector<std::pair<U64, U64>> calls;
  results.SetExportProgressCallback([&](U64 done, U64 total) {
    calls.emplace_back(done, total);
    // The callback's return value is passed on as the cancel answer: false at 2 of 10, true at 3
    // of 10.
    return done >= 3;
  });
  EXPECT_FALSE(results.UpdateExportProgressAndCheckForCancel(2, 10));
  EXPECT_TRUE(results.UpdateExportProgressAndCheckForCancel(3, 10));
  EXPECT_EQ(calls, (std::vector<std::pair<U64, U64>>{{2, 10}, {3, 10}}));
}

TEST(SdkResults, BubbleChannelsAreListedOnce) {
  PlainResults results;
  results.AddChannelBubblesWillAppearOn(Channel(1, 0, DigitalChannel));
  results.AddChannelBubblesWillAppearOn(Channel(1, 1, DigitalChannel));
  // Equal to the first channel, so it adds nothing, and the list keeps the order of first adding.
  results.AddChannelBubblesWillAppearOn(Channel(1, 0, DigitalChannel));
  EXPECT_EQ(results.GetBubbleChannels(),
            (std::vector<Channel>{Channel(1, 0, DigitalChannel), Channel(1, 1, DigitalChannel)}));
}

} // namespace

// The compact marker store must give back every sample exactly, whatever the spacing:
// close neighbours, distances at and beyond 16 bits, markers out of order, huge
// sample numbers, and windows that start and end inside blocks.
TEST(SdkResults, MarkerSamplesSurviveEverySpacing) {
  PlainResults results;
  Channel line(1, 0, DigitalChannel);
  std::vector<U64> sent;
  U64 sample = 0;
  // 65535 is the largest distance that fits in 16 bits and 65536 the first that does not; 0 puts
  // two markers on the same sample.
  const U64 steps[] = {1, 0, 10, 65534, 65535, 65536, 1000000, 3};
  for (U64 i = 0; i < 5000; ++i) {
    sample += steps[i % 8];
    if (i % 997 == 0) {
      // The min stops the subtraction from going below 0, as at i = 0, where the sample is only 1.
      // At i = 1994 the step is 10, so the marker ends up 490 samples before its neighbour.
      sample -= std::min<U64>(sample, 500); // one out of order now and then
    }
    if (i == 4000) {
      // The following steps add up to more than the 100000 left, so at i = 4004 the unsigned sum
      // wraps to 31078. The store then has to keep a very large step backward as well.
      sample = ~U64{0} - 100000; // near the end of the sample range
    }
    sent.push_back(sample);
    results.AddMarker(sample, (i % 5 == 0) ? HighlightedBit : BitDot, line);
    if (i % 333 == 0) {
      results.CommitResults();
    }
  }
  results.CommitResults();
  ASSERT_EQ(results.GetNumMarkers(line), sent.size());
  // The starts lie on both sides of multiples of 1024 and of the jump at marker 4000. The last
  // window asks for 100 markers where 10 are left.
  const std::pair<U64, U64> windows[] = {{0, 5000},    {1, 1},    {1023, 2},  {1024, 1024},
                                         {2047, 1500}, {3999, 3}, {4990, 100}};
  for (const auto& [first, count] : windows) {
    std::vector<U64> samples(count);
    std::vector<MarkerType> types(count);
    const U64 n = results.GetMarkers(line, first, count, samples.data(), types.data());
    ASSERT_EQ(n, std::min<U64>(count, sent.size() - first)) << first;
    for (U64 i = 0; i < n; ++i) {
      ASSERT_EQ(samples[i], sent[first + i]) << "window " << first << " marker " << i;
      // The type pattern depends on the marker's number in the whole channel, so the window's
      // start is added before the test.
      ASSERT_EQ(types[i], ((first + i) % 5 == 0) ? HighlightedBit : BitDot);
    }
  }
}
