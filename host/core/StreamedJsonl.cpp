/*
 * Turns separately decoded pieces into JSON lines on several threads, while the stream receives
 * them in piece order with continuous record and packet numbers. Decoded registers a piece, waits
 * until the counts of all earlier ones are known, prints its text outside the lock and passes it
 * to WriteReady. A piece that cannot be printed lowers `stopAt`, which releases waiting threads
 * and turns later pieces away.
 */
#include "StreamedJsonl.h"

namespace canfdhost {

// One entry more than there are pieces, as these are running sums: pieces of 10 and 5 records give
// 0, 10, 15.
StreamedJsonl::StreamedJsonl(std::size_t count, std::ostream& stream, const OutputOptions& output)
    : out(stream), options(output), pieces(count), firstRecord(count + 1, 0),
      firstPacket(count + 1, 0), stopAt(count) {}

bool StreamedJsonl::Decoded(std::size_t index, const DecodedPiece* piece) {
  U64 first_record = 0;
  U64 first_packet = 0;
  std::string text;
  {
    std::unique_lock<std::mutex> lock(mutex);
    Piece& entry = pieces[index];
    entry.known = true;
    entry.ok = piece != nullptr;
    if (piece != nullptr) {
      entry.clean = EndsClean(*piece);
      entry.records = piece->results->GetNumFrames();
      entry.packets = piece->results->GetNumPackets();
    }
    while (known < pieces.size() && pieces[known].known) {
      firstRecord[known + 1] = firstRecord[known] + pieces[known].records;
      firstPacket[known + 1] = firstPacket[known] + pieces[known].packets;
      ++known;
    }
    while (cleanUpTo < known && pieces[cleanUpTo].ok && pieces[cleanUpTo].clean) {
      ++cleanUpTo;
    }
    changed.notify_all();
    // The pieces before this one were taken before it and are decoded by now or soon.
    changed.wait(lock, [&] { return known > index || stopAt <= index; });
    // All earlier pieces must have ended clean; this one must too, unless it is the last, which
    // has no successor.
    const bool printable = piece != nullptr && stopAt > index && cleanUpTo >= index &&
                           (entry.clean || index + 1 == pieces.size()) && !failure;
    if (!printable) {
      stopAt = std::min(stopAt, index);
      changed.notify_all();
      return false;
    }
    first_record = firstRecord[index];
    first_packet = firstPacket[index];
    if (!spare.empty()) {
      text = std::move(spare.back());
      spare.pop_back();
    }
  }
  try {
    AppendJsonLines(text, RecordSegment{piece->results, &piece->verdicts}, first_record,
                    first_packet, options);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!failure) {
      failure = std::current_exception();
    }
    stopAt = std::min(stopAt, index);
    changed.notify_all();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    ready.emplace(index, std::move(text));
  }
  WriteReady();
  return true;
}

// Writes the printed pieces that are next in order; whoever stored the next one writes.
void StreamedJsonl::WriteReady() {
  // Held for the whole loop to keep the writes in order, and taken before `mutex`, which is
  // released during the write so that other threads can go on.
  std::lock_guard<std::mutex> write_lock(writing);
  for (;;) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const auto next = ready.find(nextOut);
      if (next == ready.end()) {
        return;
      }
      text = std::move(next->second);
      ready.erase(next);
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    text.clear();
    std::lock_guard<std::mutex> lock(mutex);
    ++nextOut;
    // Returns the emptied string so that Decoded can reuse its storage.
    spare.push_back(std::move(text));
  }
}

std::size_t StreamedJsonl::Printed() {
  WriteReady();
  std::lock_guard<std::mutex> lock(mutex);
  if (failure) {
    std::rethrow_exception(failure);
  }
  return nextOut;
}

} // namespace canfdhost
