#include "StreamedJsonl.h"

namespace canfdhost {

namespace {

// A little over the longest usual JSON line with its check object (classic frames'
// lines average about 270 bytes, CAN FD frames' about 340).
constexpr std::size_t kLineBytesGuess = 384;

} // namespace

StreamedJsonl::StreamedJsonl(std::size_t count, std::ostream& stream, const OutputOptions& output)
    : out(stream), options(output), pieces(count), firstRecord(count + 1, 0),
      firstPacket(count + 1, 0), stopAt(count) {}

void StreamedJsonl::Counted(std::size_t index, U64 records, U64 packets) {
  std::lock_guard<std::mutex> lock(mutex);
  Count(index, records, packets);
}

// With the lock held.
void StreamedJsonl::Count(std::size_t index, U64 records, U64 packets) {
  Piece& entry = pieces[index];
  if (entry.counted) {
    return;
  }
  entry.counted = true;
  entry.records = records;
  entry.packets = packets;
  while (counted < pieces.size() && pieces[counted].counted) {
    firstRecord[counted + 1] = firstRecord[counted] + pieces[counted].records;
    firstPacket[counted + 1] = firstPacket[counted] + pieces[counted].packets;
    ++counted;
  }
  changed.notify_all();
}

bool StreamedJsonl::Claim(std::size_t index, const DecodedPiece* piece, U64& first_record,
                          U64& first_packet, LineText& text, bool& direct) {
  std::unique_lock<std::mutex> lock(mutex);
  Piece& entry = pieces[index];
  entry.known = true;
  entry.ok = piece != nullptr;
  if (piece != nullptr) {
    entry.clean = piece->clean;
    Count(index, piece->records, piece->packets);
  } else {
    // A piece that failed is printed by no one, nor is any piece after it.
    stopAt = std::min(stopAt, index);
    Count(index, 0, 0);
  }
  while (known < pieces.size() && pieces[known].known) {
    ++known;
  }
  while (cleanUpTo < known && pieces[cleanUpTo].ok && pieces[cleanUpTo].clean) {
    ++cleanUpTo;
  }
  changed.notify_all();
  // The pieces before this one were taken before it and are counted by now or soon:
  // their counts number this piece's records and packets.
  changed.wait(lock, [&] { return counted > index || stopAt <= index; });
  // Nor is a piece printed after one that is known not to end clean.
  const bool unclean_before = cleanUpTo < index && cleanUpTo < known;
  if (piece == nullptr || stopAt <= index || failure || unclean_before) {
    stopAt = std::min(stopAt, index);
    changed.notify_all();
    return false;
  }
  first_record = firstRecord[index];
  first_packet = firstPacket[index];
  // The pieces before are written, so they were all decoded and clean: if this one ends
  // clean too, it is printed.
  direct = !writing && nextOut == index && cleanUpTo >= index &&
           (entry.clean || index + 1 == pieces.size());
  if (direct) {
    writing = true;
    return true;
  }
  if (!spare.empty()) {
    text = std::move(spare.back());
    spare.pop_back();
  }
  return true;
}

bool StreamedJsonl::Keep(std::size_t index, LineText& text) {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [&] { return known > index || stopAt <= index; });
  const bool printable = stopAt > index && cleanUpTo >= index &&
                         (pieces[index].clean || index + 1 == pieces.size()) && !failure;
  if (!printable) {
    stopAt = std::min(stopAt, index);
    changed.notify_all();
    text.Clear();
    spare.push_back(std::move(text));
    return false;
  }
  ready.emplace(index, std::move(text));
  return true;
}

bool StreamedJsonl::Decoded(std::size_t index, const DecodedPiece* piece) {
  U64 first_record = 0;
  U64 first_packet = 0;
  LineText text;
  bool direct = false;
  if (!Claim(index, piece, first_record, first_packet, text, direct)) {
    return false;
  }
  // Rendered while the pieces before may still be checked: if one of them turns out
  // not to end clean, the text is thrown away.
  RecordTextCache kept = caches.Take();
  try {
    const RecordSegment segment{piece->results, &piece->verdicts};
    if (direct) {
      WriteJsonLines(out, segment, first_record, first_packet, options, &kept);
    } else {
      // Room for the piece's lines at once: grown by doubling, the text would be copied
      // into new pages a dozen times over.
      text.Reserve(static_cast<std::size_t>(piece->results->GetNumFrames()) * kLineBytesGuess);
      AppendJsonLines(text, segment, first_record, first_packet, options, &kept);
    }
    caches.Give(std::move(kept));
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!failure) {
      failure = std::current_exception();
    }
    stopAt = std::min(stopAt, index);
    if (direct) {
      // Part of the piece may be written; nothing after it is, since it stays the next.
      writing = false;
    }
    changed.notify_all();
    return false;
  }
  if (direct) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++nextOut;
    }
  } else if (!Keep(index, text)) {
    return false;
  }
  WriteReady(direct);
  return true;
}

void StreamedJsonl::WriteReady(bool writer) {
  std::unique_lock<std::mutex> lock(mutex);
  if (!writer) {
    if (writing) {
      return; // the writer writes what this caller stored, once it is next
    }
    writing = true;
  }
  for (;;) {
    const auto next = ready.find(nextOut);
    if (next == ready.end()) {
      writing = false;
      return;
    }
    LineText text = std::move(next->second);
    ready.erase(next);
    lock.unlock();
    try {
      out.write(text.Data(), static_cast<std::streamsize>(text.Size()));
    } catch (...) {
      lock.lock();
      writing = false;
      throw;
    }
    text.Clear();
    lock.lock();
    ++nextOut;
    spare.push_back(std::move(text));
  }
}

std::size_t StreamedJsonl::Printed() {
  WriteReady(false);
  std::lock_guard<std::mutex> lock(mutex);
  if (failure) {
    std::rethrow_exception(failure);
  }
  return nextOut;
}

} // namespace canfdhost
