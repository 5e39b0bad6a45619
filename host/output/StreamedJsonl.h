// JSON lines of a line decoded in pieces, printed while the later pieces still decode.
// Unlike the table, whose columns are as wide as the widest entry of the whole output,
// a piece's JSON lines need only the numbers of the records and packets before it: a
// piece is printed as soon as it and every piece before it are decoded, provided the
// cuts on both sides of it are clean (EndsClean). From the first piece that is not, the
// rest is left to WriteRecords, after the pieces joined across unclean cuts are decoded
// again. The piece that is next to be written, once the pieces before it are written,
// is written as it is rendered instead of being collected first.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "PieceDecode.h"
#include "RecordOutput.h"

namespace canfdhost {

class StreamedJsonl {
public:
  StreamedJsonl(std::size_t pieces, std::ostream& out, const OutputOptions& options);

  // The first-pass hook of DecodePieces: called on the decoding threads. Returns
  // whether the piece's records were printed.
  bool Decoded(std::size_t index, const DecodedPiece* piece);
  // The counting hook of DecodePieces: lets the pieces after this one be numbered
  // before its frames are checked.
  void Counted(std::size_t index, U64 records, U64 packets);
  // Once DecodePieces has returned: how many leading pieces were printed. Rethrows what
  // failed while printing.
  std::size_t Printed();

private:
  struct Piece {
    bool counted = false;
    bool known = false;
    bool ok = false;
    bool clean = false;
    U64 records = 0;
    U64 packets = 0;
  };
  // Records the piece as decoded and, when it may be printed now, takes its numbering
  // and a spare text to render it into; false when it is not to be printed. `direct`
  // when the piece is the next to be written and known to be printed: then it is
  // written as it is rendered, by this caller as the writer.
  bool Claim(std::size_t index, const DecodedPiece* piece, U64& first_record, U64& first_packet,
             LineText& text, bool& direct);
  // Stores the rendered text once the pieces before are known, if they all end clean;
  // false (the text kept as a spare) when it is thrown away.
  bool Keep(std::size_t index, LineText& text);
  // Writes the stored pieces that are next in order, unless another caller is writing;
  // `writer` when this caller is the writer already.
  void WriteReady(bool writer);
  void Count(std::size_t index, U64 records, U64 packets);

  std::ostream& out;
  const OutputOptions& options;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Piece> pieces;
  std::size_t counted = 0;      // pieces [0, counted) are counted
  std::size_t known = 0;        // pieces [0, known) are decoded and checked
  std::size_t cleanUpTo = 0;    // pieces [0, cleanUpTo) decoded and clean
  std::vector<U64> firstRecord; // of piece k, for k <= counted
  std::vector<U64> firstPacket;
  std::size_t stopAt; // the first piece not printed here
  std::map<std::size_t, LineText> ready;
  std::vector<LineText> spare;
  // The records' texts kept from piece to piece, one cache for each piece rendered at once.
  RecordTextCaches caches;
  std::size_t nextOut = 0;
  bool writing = false; // one caller at a time writes to `out`, pieces in order
  std::exception_ptr failure;
};

} // namespace canfdhost
