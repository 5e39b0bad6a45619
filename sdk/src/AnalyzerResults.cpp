#include "AnalyzerResults.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

namespace {

// Blocks let go by result stores, kept for the stores made after them: a decode in
// pieces makes a store per piece, and a block taken from here is memory already present,
// where a fresh one is new pages that the kernel must clear first. Up to kKeptBytes of
// each kind are kept; the pool lives until the process ends.
template <typename T, std::size_t BlockSize> class SpareBlocks {
public:
  static std::unique_ptr<T[]> Take() {
    Pool& pool = Shared();
    {
      std::lock_guard<std::mutex> lock(pool.mutex);
      if (!pool.blocks.empty()) {
        std::unique_ptr<T[]> block = std::move(pool.blocks.back());
        pool.blocks.pop_back();
        return block;
      }
    }
    return std::make_unique<T[]>(BlockSize);
  }

  static void Give(std::unique_ptr<T[]> block) {
    Pool& pool = Shared();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.blocks.size() < kKept) {
      pool.blocks.push_back(std::move(block));
    }
  }

private:
  static constexpr std::size_t kKeptBytes = std::size_t{32} << 20;
  static constexpr std::size_t kKept = kKeptBytes / (BlockSize * sizeof(T));
  struct Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<T[]>> blocks;
  };
  // Never destroyed, so that stores destroyed at exit can still give their blocks back.
  static Pool& Shared() {
    static Pool* const pool = new Pool();
    return *pool;
  }
};

// Append-only storage in fixed blocks: growing never moves what is stored, and at
// most one partly filled block is held beyond the elements themselves. The block
// pointers sit in directories of fixed size that never move either, and the count is
// published after the elements it covers: one writer may append while any number of
// readers read the elements below Size() without a lock.
template <typename T, std::size_t BlockSize> class ChunkedArray {
public:
  ChunkedArray() = default;
  ChunkedArray(const ChunkedArray&) = delete;
  ChunkedArray& operator=(const ChunkedArray&) = delete;
  // The blocks go to the spare ones, for the next store to fill.
  ~ChunkedArray() {
    for (auto& directory : directories) {
      if (!directory) {
        return; // directories are used in order
      }
      for (U64 k = 0; k < kBlocksPerDirectory && directory[k]; ++k) {
        Spare::Give(std::move(directory[k]));
      }
    }
  }

  U64 Size() const { return count.load(std::memory_order_acquire); }

  const T& operator[](U64 index) const { return BlockAt(index / BlockSize)[index % BlockSize]; }

  template <typename Iterator> void Append(Iterator first, Iterator last) {
    U64 size = count.load(std::memory_order_relaxed);
    while (first != last) {
      const std::size_t offset = static_cast<std::size_t>(size % BlockSize);
      if (offset == 0) {
        AddBlock(size / BlockSize);
      }
      const std::size_t room = BlockSize - offset;
      const std::size_t available = static_cast<std::size_t>(last - first);
      const std::size_t n = std::min(room, available);
      std::copy(first, first + static_cast<std::ptrdiff_t>(n), BlockAt(size / BlockSize) + offset);
      first += static_cast<std::ptrdiff_t>(n);
      size += n;
      count.store(size, std::memory_order_release);
    }
  }

  void CopyOut(U64 first, U64 n, T* out) const {
    while (n > 0) {
      const std::size_t offset = static_cast<std::size_t>(first % BlockSize);
      const std::size_t chunk =
          static_cast<std::size_t>(std::min<U64>(n, static_cast<U64>(BlockSize - offset)));
      const T* source = BlockAt(first / BlockSize) + offset;
      std::copy(source, source + chunk, out);
      out += chunk;
      first += chunk;
      n -= chunk;
    }
  }

  // The elements from `first` on that lie in its block, up to Size(): where they are and
  // how many (none past the end).
  const T* Run(U64 first, U64& n) const {
    const U64 size = Size();
    if (first >= size) {
      n = 0;
      return nullptr;
    }
    const U64 offset = first % BlockSize;
    n = std::min<U64>(size - first, BlockSize - offset);
    return BlockAt(first / BlockSize) + offset;
  }

  U64 BytesHeld() const {
    const U64 blocks = (Size() + BlockSize - 1) / BlockSize;
    const U64 used_directories = (blocks + kBlocksPerDirectory - 1) / kBlocksPerDirectory;
    return blocks * BlockSize * sizeof(T) +
           used_directories * kBlocksPerDirectory * sizeof(std::unique_ptr<T[]>);
  }

private:
  // 256 directories of 1024 blocks: room for 2^28 blocks' worth of elements
  // (a trillion records of 4096 to a block).
  static constexpr U64 kBlocksPerDirectory = 1024;
  static constexpr U64 kDirectories = 256;
  using Spare = SpareBlocks<T, BlockSize>;
  using Directory = std::unique_ptr<T[]>[];

  T* BlockAt(U64 block) const {
    return directories[block / kBlocksPerDirectory][block % kBlocksPerDirectory].get();
  }
  void AddBlock(U64 block) {
    const U64 directory = block / kBlocksPerDirectory;
    if (directory >= kDirectories) {
      throw std::length_error("result store full");
    }
    if (!directories[directory]) {
      directories[directory] = std::make_unique<Directory>(kBlocksPerDirectory);
    }
    directories[directory][block % kBlocksPerDirectory] = Spare::Take();
  }

  std::unique_ptr<std::unique_ptr<T[]>[]> directories[kDirectories];
  std::atomic<U64> count{0};
};

struct PacketRange {
  U64 first;
  U64 last;
};

// Markers of one channel, about 3 bytes each: in blocks of a fixed count, a block
// holds the sample of its first marker, then for each marker the distance from the
// one before in 16 bits and its type in 8. A distance that does not fit (or a marker
// before the previous one) is written as an escape and its sample kept in full.
using PendingMarker = AnalyzerResults::MarkerEntry;

class CompactMarkers {
public:
  static constexpr std::size_t kBlock = 1024;
  static constexpr U16 kEscape = 0xFFFF;

  U64 Size() const { return count; }

  void Append(const PendingMarker* pending, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      const std::size_t offset = static_cast<std::size_t>(count % kBlock);
      if (offset == 0) {
        blocks.emplace_back();
        Block& fresh = blocks.back();
        fresh.deltas = std::make_unique<U16[]>(kBlock);
        fresh.types = std::make_unique<MarkerType[]>(kBlock);
        fresh.first = pending[i].sample;
        previous = pending[i].sample;
      }
      Block& block = blocks.back();
      U16* deltas = block.deltas.get() + offset;
      MarkerType* types = block.types.get() + offset;
      const std::size_t room = std::min(kBlock - offset, n - i);
      const PendingMarker* from = pending + i;
      // The distances without a branch; escapes are rare, and their samples are kept in a
      // second pass, in order, only when there is one.
      U64 last = previous;
      U32 escaped = 0;
      for (std::size_t k = 0; k < room; ++k) {
        const U64 sample = from[k].sample;
        const U64 distance = sample - last;
        const bool fits = sample >= last && distance < kEscape;
        deltas[k] = fits ? static_cast<U16>(distance) : kEscape;
        escaped |= fits ? 0u : 1u;
        last = sample;
      }
      for (std::size_t k = 0; k < room; ++k) {
        types[k] = static_cast<MarkerType>(from[k].type);
      }
      if (escaped != 0) {
        for (std::size_t k = 0; k < room; ++k) {
          if (deltas[k] == kEscape) {
            block.wide.push_back(from[k].sample);
          }
        }
      }
      previous = last;
      count += room;
      i += room;
    }
  }

  void CopyOut(U64 first, U64 n, U64* samples, MarkerType* types) const {
    U64 index = first - first % kBlock;
    while (n > 0) {
      const Block& block = blocks[static_cast<std::size_t>(index / kBlock)];
      const std::size_t in_block = static_cast<std::size_t>(std::min<U64>(kBlock, count - index));
      U64 sample = block.first;
      std::size_t wide = 0;
      for (std::size_t i = 0; i < in_block && n > 0; ++i, ++index) {
        const U16 delta = block.deltas[i];
        sample = delta == kEscape ? block.wide[wide++] : sample + delta;
        if (index >= first) {
          if (samples != nullptr) {
            *samples++ = sample;
          }
          if (types != nullptr) {
            *types++ = block.types[i];
          }
          --n;
        }
      }
    }
  }

  U64 BytesHeld() const {
    U64 bytes = static_cast<U64>(blocks.capacity()) * sizeof(Block);
    for (const Block& block : blocks) {
      bytes += kBlock * (sizeof(U16) + sizeof(MarkerType)) + block.wide.capacity() * sizeof(U64);
    }
    return bytes;
  }

private:
  struct Block {
    U64 first = 0;
    std::unique_ptr<U16[]> deltas;
    std::unique_ptr<MarkerType[]> types;
    std::vector<U64> wide;
  };
  std::vector<Block> blocks;
  U64 count = 0;
  U64 previous = 0;
};

struct ChannelMarkers {
  Channel channel;
  CompactMarkers markers;
};

bool SameChannel(const Channel& a, const Channel& b) {
  return a.deviceId == b.deviceId && a.channelIndex == b.channelIndex && a.dataType == b.dataType;
}

// The worker's markers (or records) since the last commit. Appending is the hottest
// call of a decode, so growth is kept out of line and the common append is a bounds
// test and the element's stores.
template <typename T> class PendingBuffer {
public:
  T& Append() {
    if (used == capacity) {
      Grow();
    }
    return data[used++];
  }
  const T* Data() const { return data.get(); }
  T* Data() { return data.get(); }
  std::size_t Size() const { return used; }
  std::size_t Capacity() const { return capacity; }
  // How far the room after the last Append was filled in place.
  void SetSize(std::size_t size) { used = size; }
  bool Empty() const { return used == 0; }
  // Forgets the content; a buffer grown far beyond one commit's worth is released.
  void Clear() {
    used = 0;
    if (capacity > kKeep) {
      data.reset();
      capacity = 0;
    }
  }

private:
  static constexpr std::size_t kKeep = 1 << 16;
  __attribute__((noinline)) void Grow() {
    const std::size_t next = capacity == 0 ? 1024 : capacity * 2;
    auto bigger = std::make_unique<T[]>(next);
    std::copy(data.get(), data.get() + used, bigger.get());
    data = std::move(bigger);
    capacity = next;
  }
  std::unique_ptr<T[]> data;
  std::size_t used = 0;
  std::size_t capacity = 0;
};

using PendingMarkerBuffer = PendingBuffer<PendingMarker>;

struct PendingMarkers {
  Channel channel;
  PendingMarkerBuffer markers;
};

// Pending buffers that grew far beyond one commit's worth are released after the
// commit, so a single huge batch does not pin its memory for the rest of the run.
constexpr std::size_t kPendingKeep = 1 << 16;

template <typename T> void ClearPending(std::vector<T>& pending) {
  if (pending.capacity() > kPendingKeep) {
    std::vector<T>().swap(pending);
  } else {
    pending.clear();
  }
}

} // namespace

struct AnalyzerResults::Store {
  // Worker side, touched without the lock.
  PendingBuffer<Frame> pendingFrames;
  std::vector<PacketRange> pendingPackets;
  std::vector<PendingMarkers> pendingMarkers;
  PendingMarkers* lastPending = nullptr; // the channel markers were last added to

  // Kept out of line: a decode adds all its markers to one channel.
  __attribute__((noinline)) PendingMarkers* FindOrAddPending(const Channel& channel) {
    for (PendingMarkers& entry : pendingMarkers) {
      if (SameChannel(entry.channel, channel)) {
        lastPending = &entry;
        return lastPending;
      }
    }
    pendingMarkers.push_back(PendingMarkers{channel, {}});
    lastPending = &pendingMarkers.back();
    return lastPending;
  }
  U64 packetsAdded = 0;
  U64 openPacketStart = 0;
  CommitObserver* observer = nullptr;
  Channel observedChannel;
  bool markersKept = true;

  void ShowObserver() {
    const PendingMarker* observed = nullptr;
    std::size_t observed_count = 0;
    for (const PendingMarkers& entry : pendingMarkers) {
      if (SameChannel(entry.channel, observedChannel)) {
        observed = entry.markers.Data();
        observed_count = entry.markers.Size();
        break;
      }
    }
    observer->Committing(pendingFrames.Data(), pendingFrames.Size(), observed, observed_count);
  }

  // Committed side, behind the lock.
  mutable std::mutex mutex;
  ChunkedArray<Frame, 4096> frames;
  ChunkedArray<PacketRange, 4096> packets;
  U64 committedOpenPacketStart = 0;
  std::vector<ChannelMarkers> markers;
  std::vector<Channel> bubbleChannels;

  const ChannelMarkers* FindMarkers(const Channel& channel) const {
    for (const ChannelMarkers& entry : markers) {
      if (entry.channel == channel) {
        return &entry;
      }
    }
    return nullptr;
  }
};

AnalyzerResults::AnalyzerResults() : store(std::make_unique<Store>()) {}

AnalyzerResults::~AnalyzerResults() = default;

// Taken when the room is full or closed, or the channel is another: the marker is
// appended to its channel's pending block and the room after it opened to AddMarker.
void AnalyzerResults::AddMarkerOutOfLine(U64 sample_number, MarkerType marker_type,
                                         const Channel& channel) {
  CloseMarkerRoom();
  PendingMarkers* pending = store->lastPending;
  if (pending == nullptr || !SameChannel(pending->channel, channel)) {
    pending = store->FindOrAddPending(channel);
  }
  PendingMarker& marker = pending->markers.Append();
  marker.sample = sample_number;
  marker.type = marker_type;
  markerNext = pending->markers.Data() + pending->markers.Size();
  markerEnd = pending->markers.Data() + pending->markers.Capacity();
  markerChannel = channel;
}

// The room is always in the block of lastPending: it is opened there and lastPending
// changes only after it was closed.
void AnalyzerResults::CloseMarkerRoom() {
  if (markerNext != nullptr) {
    PendingMarkerBuffer& markers = store->lastPending->markers;
    markers.SetSize(static_cast<std::size_t>(markerNext - markers.Data()));
  }
  markerNext = nullptr;
  markerEnd = nullptr;
}

// Taken when the room is full or closed: the record is appended to the pending ones and
// the room after it opened to AddFrame.
U64 AnalyzerResults::AddFrameOutOfLine(const Frame& frame) {
  CloseFrameRoom();
  PendingBuffer<Frame>& pending = store->pendingFrames;
  pending.Append() = frame;
  frameNext = pending.Data() + pending.Size();
  frameEnd = pending.Data() + pending.Capacity();
  return framesAdded++;
}

void AnalyzerResults::CloseFrameRoom() {
  if (frameNext != nullptr) {
    PendingBuffer<Frame>& pending = store->pendingFrames;
    pending.SetSize(static_cast<std::size_t>(frameNext - pending.Data()));
  }
  frameNext = nullptr;
  frameEnd = nullptr;
}

U64 AnalyzerResults::CommitPacketAndStartNewPacket() {
  if (framesAdded == store->openPacketStart) {
    return kNoPacket;
  }
  store->pendingPackets.push_back(PacketRange{store->openPacketStart, framesAdded - 1});
  store->openPacketStart = framesAdded;
  return store->packetsAdded++;
}

void AnalyzerResults::CancelPacketAndStartNewPacket() {
  store->openPacketStart = framesAdded;
}

void AnalyzerResults::CommitResults() {
  CloseMarkerRoom(); // the pending blocks are cleared below
  CloseFrameRoom();
  Store& s = *store;
  if (s.observer != nullptr) {
    s.ShowObserver();
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.frames.Append(s.pendingFrames.Data(), s.pendingFrames.Data() + s.pendingFrames.Size());
    s.packets.Append(s.pendingPackets.begin(), s.pendingPackets.end());
    s.committedOpenPacketStart = s.openPacketStart;
    for (PendingMarkers& pending : s.pendingMarkers) {
      if (pending.markers.Empty() || !s.markersKept) {
        continue;
      }
      ChannelMarkers* target = nullptr;
      for (ChannelMarkers& entry : s.markers) {
        if (entry.channel == pending.channel) {
          target = &entry;
          break;
        }
      }
      if (target == nullptr) {
        s.markers.emplace_back();
        target = &s.markers.back();
        target->channel = pending.channel;
      }
      target->markers.Append(pending.markers.Data(), pending.markers.Size());
    }
  }
  s.pendingFrames.Clear();
  ClearPending(s.pendingPackets);
  for (PendingMarkers& pending : s.pendingMarkers) {
    pending.markers.Clear();
  }
}

void AnalyzerResults::AddChannelBubblesWillAppearOn(const Channel& channel) {
  std::lock_guard<std::mutex> lock(store->mutex);
  std::vector<Channel>& channels = store->bubbleChannels;
  if (std::find(channels.begin(), channels.end(), channel) == channels.end()) {
    channels.push_back(channel);
  }
}

void AnalyzerResults::SetCommitObserver(const Channel& channel, CommitObserver* observer) {
  store->observedChannel = channel;
  store->observer = observer;
}

void AnalyzerResults::SetMarkersKept(bool kept) {
  store->markersKept = kept;
}

// Committed records never move and their count is published after them: records are
// read without the lock, which the host would otherwise take once per record shown.
Frame AnalyzerResults::GetFrame(U64 frame_index) const {
  if (frame_index >= store->frames.Size()) {
    return Frame();
  }
  return store->frames[frame_index];
}

U64 AnalyzerResults::GetFrames(U64 first_index, U64 max_count, Frame* frames) const {
  const U64 size = store->frames.Size();
  if (first_index >= size) {
    return 0;
  }
  const U64 n = std::min(max_count, size - first_index);
  store->frames.CopyOut(first_index, n, frames);
  return n;
}

const Frame* AnalyzerResults::GetCommittedFrames(U64 first_index, U64* count) const {
  U64 n = 0;
  const Frame* run = store->frames.Run(first_index, n);
  *count = n;
  return run;
}

U64 AnalyzerResults::GetNumFrames() const {
  std::lock_guard<std::mutex> lock(store->mutex);
  return store->frames.Size();
}

U64 AnalyzerResults::GetOpenPacketStart() const {
  std::lock_guard<std::mutex> lock(store->mutex);
  return std::min<U64>(store->committedOpenPacketStart, store->frames.Size());
}

U64 AnalyzerResults::GetNumPackets() const {
  std::lock_guard<std::mutex> lock(store->mutex);
  return store->packets.Size();
}

void AnalyzerResults::GetFramesContainedInPacket(U64 packet_id, U64* first_frame_id,
                                                 U64* last_frame_id) const {
  U64 first = 1;
  U64 last = 0;
  {
    std::lock_guard<std::mutex> lock(store->mutex);
    if (packet_id < store->packets.Size()) {
      first = store->packets[packet_id].first;
      last = store->packets[packet_id].last;
    }
  }
  if (first_frame_id != nullptr) {
    *first_frame_id = first;
  }
  if (last_frame_id != nullptr) {
    *last_frame_id = last;
  }
}

U64 AnalyzerResults::GetPacketContainingFrame(U64 frame_index) const {
  std::lock_guard<std::mutex> lock(store->mutex);
  const auto& packets = store->packets;
  // Packets are made in record order and never overlap: find the last one that
  // starts at or before the record, then check that it reaches it.
  U64 low = 0;
  U64 high = packets.Size();
  while (low < high) {
    const U64 mid = low + (high - low) / 2;
    if (packets[mid].first <= frame_index) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == 0 || packets[low - 1].last < frame_index) {
    return kNoPacket;
  }
  return low - 1;
}

U64 AnalyzerResults::GetNumMarkers(const Channel& channel) const {
  std::lock_guard<std::mutex> lock(store->mutex);
  const ChannelMarkers* entry = store->FindMarkers(channel);
  return entry == nullptr ? 0 : entry->markers.Size();
}

U64 AnalyzerResults::GetMarkers(const Channel& channel, U64 first_index, U64 max_count,
                                U64* samples, MarkerType* types) const {
  std::lock_guard<std::mutex> lock(store->mutex);
  const ChannelMarkers* entry = store->FindMarkers(channel);
  if (entry == nullptr || first_index >= entry->markers.Size()) {
    return 0;
  }
  const U64 n = std::min(max_count, entry->markers.Size() - first_index);
  entry->markers.CopyOut(first_index, n, samples, types);
  return n;
}

std::vector<Channel> AnalyzerResults::GetBubbleChannels() const {
  std::lock_guard<std::mutex> lock(store->mutex);
  return store->bubbleChannels;
}

namespace {

// Moves the strings of `texts` to `spare`, leaving `texts` empty.
void SetAside(std::vector<std::string>& texts, std::vector<std::string>& spare) {
  for (std::string& text : texts) {
    spare.push_back(std::move(text));
  }
  texts.clear();
}

// Appends to `texts` the pieces joined, in a spare string when there is one.
void AddJoined(std::vector<std::string>& texts, std::vector<std::string>& spare,
               const char* const (&pieces)[6]) {
  std::string joined;
  if (!spare.empty()) {
    joined = std::move(spare.back());
    spare.pop_back();
    joined.clear();
  }
  for (const char* piece : pieces) {
    if (piece == nullptr) {
      break;
    }
    joined += piece;
  }
  texts.push_back(std::move(joined));
}

} // namespace

void AnalyzerResults::ClearResultStrings() {
  SetAside(resultStrings, spareStrings);
}

void AnalyzerResults::AddResultString(const char* str1, const char* str2, const char* str3,
                                      const char* str4, const char* str5, const char* str6) {
  const char* const pieces[6] = {str1, str2, str3, str4, str5, str6};
  AddJoined(resultStrings, spareStrings, pieces);
}

void AnalyzerResults::ClearTabularText() {
  SetAside(tabularText, spareStrings);
}

void AnalyzerResults::AddTabularText(const char* str1, const char* str2, const char* str3,
                                     const char* str4, const char* str5, const char* str6) {
  const char* const pieces[6] = {str1, str2, str3, str4, str5, str6};
  AddJoined(tabularText, spareStrings, pieces);
}

bool AnalyzerResults::UpdateExportProgressAndCheckForCancel(U64 completed, U64 total) {
  return exportProgress ? exportProgress(completed, total) : false;
}

void AnalyzerResults::SetExportProgressCallback(std::function<bool(U64, U64)> callback) {
  exportProgress = std::move(callback);
}

U64 AnalyzerResults::GetMemoryUsage() const {
  std::lock_guard<std::mutex> lock(store->mutex);
  const Store& s = *store;
  U64 bytes = sizeof(Store) + s.frames.BytesHeld() + s.packets.BytesHeld();
  bytes += static_cast<U64>(s.markers.capacity()) * sizeof(ChannelMarkers);
  for (const ChannelMarkers& entry : s.markers) {
    bytes += entry.markers.BytesHeld();
  }
  // The pending side belongs to the worker; its sizes are read without its
  // cooperation, so they are left out rather than raced on.
  bytes += static_cast<U64>(s.bubbleChannels.capacity()) * sizeof(Channel);
  return bytes;
}
