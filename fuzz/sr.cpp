// Fuzz target: the sigrok session reader. A session is a zip archive, which random
// bytes seldom are, so the input usually describes the archive's entries and the
// target builds it; an input whose second byte has bit 0 set is taken as the
// archive's own bytes instead.
//
// Layout after the options byte of ReaderTarget.h: a mode byte (bit 0 raw archive,
// bits 1-2 number of logic chunks, bit 3 deflate instead of store, bit 4 one chunk
// named "logic-1" instead of "logic-1-1", ...), then the metadata entry and each
// chunk as a 2-byte little-endian length followed by that many bytes.
#include <zip.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ReaderTarget.h"

namespace {

struct Entry {
  std::string name;
  const uint8_t* data;
  std::size_t size;
};

std::vector<Entry> Entries(const uint8_t* data, std::size_t size, U32 mode) {
  std::size_t at = 0;
  auto next = [&](const std::string& name) {
    std::size_t length = 0;
    if (at + 2 <= size) {
      length = data[at] | (std::size_t{data[at + 1]} << 8);
      at += 2;
    } else {
      at = size;
    }
    length = std::min(length, size - at);
    Entry entry{name, data + at, length};
    at += length;
    return entry;
  };
  std::vector<Entry> entries;
  entries.push_back(next("metadata"));
  const U32 chunks = (mode >> 1) & 3;
  for (U32 i = 0; i < chunks; ++i) {
    const bool single = (mode & 0x10) != 0 && chunks == 1;
    entries.push_back(next(single ? "logic-1" : "logic-1-" + std::to_string(i + 1)));
  }
  return entries;
}

void WriteArchive(const std::string& path, const std::vector<Entry>& entries, bool deflate) {
  std::remove(path.c_str());
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    reader_target::Violation("cannot create " + path);
  }
  for (const Entry& entry : entries) {
    zip_source_t* source = zip_source_buffer(archive, entry.data, entry.size, 0);
    if (source == nullptr) {
      reader_target::Violation("zip_source_buffer failed");
    }
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      reader_target::Violation("zip_file_add failed");
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    reader_target::Violation("cannot write " + path);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const U32 options = data[0];
  const U32 mode = data[1];
  const std::string& path = reader_target::TempPath(".sr");
  if ((mode & 1) != 0) {
    reader_target::WriteFile(path, data + 2, size - 2);
  } else {
    WriteArchive(path, Entries(data + 2, size - 2, mode), (mode & 8) != 0);
  }
  reader_target::ReadAndCheck(path, canfdhost::CaptureFormat::Sigrok, options);
  return 0;
}
