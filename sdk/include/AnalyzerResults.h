// The host's result store for one analyzer: records, packets and markers added by
// the worker thread, and the string lists that rendering fills for the host.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AnalyzerTypes.h"

// Everything added since the last CommitResults is invisible to readers: rendering
// and export see only committed records, packets and markers. Adding is meant for
// one worker thread; reading may happen at the same time from another thread.
class SDK_API AnalyzerResults {
public:
  static constexpr U64 kNoPacket = ~U64{0};

  // Host side: one marker as a commit hands it over.
  // The type is a MarkerType held in four bytes: AddMarker's inline path would otherwise
  // store a single byte, which the compiler must assume may change any object, and a
  // caller's loop would load its own pointers (to this store, say) again for every marker.
  struct MarkerEntry {
    U64 sample;
    U32 type;
  };
  // Host side: told of each commit on the thread that commits, just before the records
  // and the markers of one channel added since the last commit go into the store. What
  // it is shown stays valid only during the call.
  class CommitObserver {
  public:
    virtual ~CommitObserver() = default;
    virtual void Committing(const Frame* frames, U64 frame_count, const MarkerEntry* markers,
                            U64 marker_count) = 0;
  };

  AnalyzerResults();
  virtual ~AnalyzerResults();
  AnalyzerResults(const AnalyzerResults&) = delete;
  AnalyzerResults& operator=(const AnalyzerResults&) = delete;

  // Rendering, implemented by the plug-in.
  virtual void BuildBubbleText(U64 frame_index, Channel& channel, DisplayBase display_base) = 0;
  virtual void WriteExportFile(const char* file, DisplayBase display_base,
                               U32 export_type_user_id) = 0;
  virtual void BuildFrameTabularText(U64 frame_index, DisplayBase display_base) = 0;
  virtual void BuildPacketTabularText(U64 packet_id, DisplayBase display_base) = 0;
  virtual void BuildTransactionTabularText(U64 transaction_id, DisplayBase display_base) = 0;

  // Adding (worker thread). A marker for the channel of the one before goes straight
  // into the room left in its pending block; the rest is out of line.
  void AddMarker(U64 sample_number, MarkerType marker_type, Channel& channel) {
    if (markerNext != markerEnd && channel.deviceId == markerChannel.deviceId &&
        channel.channelIndex == markerChannel.channelIndex &&
        channel.dataType == markerChannel.dataType) {
      markerNext->sample = sample_number;
      markerNext->type = marker_type;
      ++markerNext;
      return;
    }
    AddMarkerOutOfLine(sample_number, marker_type, channel);
  }
  // A record goes straight into the room left in the pending records; the rest is out of
  // line. Returns the record's index.
  U64 AddFrame(const Frame& frame) {
    if (frameNext != frameEnd) {
      *frameNext++ = frame;
      return framesAdded++;
    }
    return AddFrameOutOfLine(frame);
  }
  // Closes a packet holding the records added since the last commit or cancel of a
  // packet; returns its index, or kNoPacket when no record was added since.
  U64 CommitPacketAndStartNewPacket();
  // Abandons the open packet: its records stay, in no packet.
  void CancelPacketAndStartNewPacket();
  void CommitResults();
  void AddChannelBubblesWillAppearOn(const Channel& channel);
  // Host side: shows every later commit, with the markers of `channel`, to `observer`
  // (none when null). Set before the worker thread starts; the observer must outlive
  // the commits it is shown.
  void SetCommitObserver(const Channel& channel, CommitObserver* observer);
  // Host side: whether committed markers go into the store (they do unless told
  // otherwise). A host that wants only the records, and sees the markers through its
  // commit observer, saves storing them; GetNumMarkers then counts none. Set before the
  // worker thread starts.
  void SetMarkersKept(bool kept);

  // Reading (any thread). GetFrame of an index not committed gives an empty Frame.
  // Records are read without a lock: the records of a commit under way may be seen a
  // moment before its packets and markers; the counts below change a commit at a time.
  Frame GetFrame(U64 frame_index) const;
  // Host side: copies up to max_count committed frames from first_index on; returns how
  // many.
  U64 GetFrames(U64 first_index, U64 max_count, Frame* frames) const;
  // Host side: the committed frames from first_index on that lie side by side in the
  // store, read in place: their count goes to `count` (0, and null returned, from the
  // committed count on). Committed records never move, so the pointer stays valid for
  // as long as the store lives.
  const Frame* GetCommittedFrames(U64 first_index, U64* count) const;
  U64 GetNumFrames() const;
  U64 GetNumPackets() const;
  // An unknown packet gives first > last (1 and 0).
  void GetFramesContainedInPacket(U64 packet_id, U64* first_frame_id, U64* last_frame_id) const;
  U64 GetPacketContainingFrame(U64 frame_index) const; // kNoPacket when in none
  // Host side: the first record of the packet still open at the last commit of results.
  // The records from it on are in no packet yet; a later commit of a packet would take
  // them in, a cancel would leave them out. GetNumFrames() when it holds none.
  U64 GetOpenPacketStart() const;
  U64 GetNumMarkers(const Channel& channel) const;
  // Copies up to max_count committed markers of the channel from first_index on.
  U64 GetMarkers(const Channel& channel, U64 first_index, U64 max_count, U64* samples,
                 MarkerType* types) const;
  std::vector<Channel> GetBubbleChannels() const;

  // Result strings (bubble labels) and tabular text. Each Add joins up to six pieces.
  void ClearResultStrings();
  void AddResultString(const char* str1, const char* str2 = nullptr, const char* str3 = nullptr,
                       const char* str4 = nullptr, const char* str5 = nullptr,
                       const char* str6 = nullptr);
  void ClearTabularText();
  void AddTabularText(const char* str1, const char* str2 = nullptr, const char* str3 = nullptr,
                      const char* str4 = nullptr, const char* str5 = nullptr,
                      const char* str6 = nullptr);
  const std::vector<std::string>& GetResultStrings() const { return resultStrings; }
  const std::vector<std::string>& GetTabularText() const { return tabularText; }

  // Export: progress, and whether the user cancelled. The host installs the callback.
  bool UpdateExportProgressAndCheckForCancel(U64 completed, U64 total);
  void SetExportProgressCallback(std::function<bool(U64 completed, U64 total)> callback);

  // Approximate bytes held by the store (records, packets, markers).
  U64 GetMemoryUsage() const;

private:
  void AddMarkerOutOfLine(U64 sample_number, MarkerType marker_type, const Channel& channel);
  // Writes back how far AddMarker filled the pending block and closes it to AddMarker.
  void CloseMarkerRoom();
  U64 AddFrameOutOfLine(const Frame& frame);
  // Writes back how far AddFrame filled the pending records and closes them to it.
  void CloseFrameRoom();

  struct Store;
  std::unique_ptr<Store> store;
  // The room AddMarker may fill, [markerNext, markerEnd), in the pending block of the
  // markers of markerChannel; empty when closed.
  MarkerEntry* markerNext = nullptr;
  MarkerEntry* markerEnd = nullptr;
  Channel markerChannel;
  // The room AddFrame may fill, [frameNext, frameEnd), in the pending records; empty when
  // closed. framesAdded counts the records added, committed or not.
  Frame* frameNext = nullptr;
  Frame* frameEnd = nullptr;
  U64 framesAdded = 0;
  std::vector<std::string> resultStrings;
  std::vector<std::string> tabularText;
  // Strings cleared away, kept for their memory: the host asks for millions of texts
  // in a row, and each Add fills one of these instead of allocating a new string.
  std::vector<std::string> spareStrings;
  std::function<bool(U64, U64)> exportProgress;
};
