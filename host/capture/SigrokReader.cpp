// sigrok session reader: a zip archive with an INI-style `metadata` entry (sample rate,
// bytes per sample, probe names) and the logic data in chunks logic-1-1, logic-1-2, ...
// in which probe N is bit N - 1 of each little-endian sample.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zip.h>

#include "CaptureFormats.h"
#include "HostError.h"
#include "LoadedLibrary.h"
#include "Text.h"

namespace canfdhost {

namespace {

// libzip's functions this reader calls, from the library opened when the first session
// is read (it is not linked, so that other runs need not load it).
struct ZipCalls {
  // decltype doesn't evaluate its operand, so each pointer takes its exact signature from zip.h
  // without creating a reference the linker would have to resolve.
  decltype(&::zip_discard) discard = nullptr;
  decltype(&::zip_error_fini) error_fini = nullptr;
  decltype(&::zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&::zip_error_strerror) error_strerror = nullptr;
  decltype(&::zip_fclose) fclose = nullptr;
  decltype(&::zip_file_strerror) file_strerror = nullptr;
  decltype(&::zip_fopen) fopen = nullptr;
  decltype(&::zip_fopen_index) fopen_index = nullptr;
  decltype(&::zip_fread) fread = nullptr;
  decltype(&::zip_get_name) get_name = nullptr;
  decltype(&::zip_get_num_entries) get_num_entries = nullptr;
  decltype(&::zip_open) open = nullptr;
  decltype(&::zip_stat) stat = nullptr;
  decltype(&::zip_stat_index) stat_index = nullptr;
  decltype(&::zip_stat_init) stat_init = nullptr;
  decltype(&::zip_strerror) strerror = nullptr;
};

// The function-local static is built by the first call and kept for the rest of the run, so a
// failed load isn't tried again: its `problem` text stays for each later caller.
const LoadedCalls<ZipCalls>& LoadZip() {
  static const LoadedCalls<ZipCalls> loaded =
      LoadCalls<ZipCalls>(CANFD_LIBZIP_SONAME, [](FunctionBinder& bind, ZipCalls& calls) {
        // Each name has to match the member beside it, as the text is what gets looked up while
        // the type comes from the member.
        bind("zip_discard", calls.discard);
        bind("zip_error_fini", calls.error_fini);
        bind("zip_error_init_with_code", calls.error_init_with_code);
        bind("zip_error_strerror", calls.error_strerror);
        bind("zip_fclose", calls.fclose);
        bind("zip_file_strerror", calls.file_strerror);
        bind("zip_fopen", calls.fopen);
        bind("zip_fopen_index", calls.fopen_index);
        bind("zip_fread", calls.fread);
        bind("zip_get_name", calls.get_name);
        bind("zip_get_num_entries", calls.get_num_entries);
        bind("zip_open", calls.open);
        bind("zip_stat", calls.stat);
        bind("zip_stat_index", calls.stat_index);
        bind("zip_stat_init", calls.stat_init);
        bind("zip_strerror", calls.strerror);
      });
  return loaded;
}

// The calls, once a reader has made sure that they could be bound.
const ZipCalls& Zip() {
  return LoadZip().calls;
}

// The archive and its entries close on every way out of a read, exceptions included.
struct ZipCloser {
  // Discarding closes the archive without writing anything back. Entries are held in locals of the
  // member functions, so they close before the reader's archive member does.
  void operator()(zip_t* archive) const { Zip().discard(archive); }
  void operator()(zip_file_t* entry) const { Zip().fclose(entry); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;
using ZipEntry = std::unique_ptr<zip_file_t, ZipCloser>;

// Bounds the uncompressed size, because Entry() allocates the whole of it before reading.
constexpr zip_uint64_t kMaxMetadata = 1 << 20;
constexpr std::size_t kBlock = std::size_t{1} << 20;

// Takes digits only, so signs, blanks and an empty text fail, while leading zeros pass ("007"
// gives 7). `value` may already hold a partial result when this returns false, so callers must not
// use it then.
bool ParseWhole(const std::string& text, U64 limit, U64& value) {
  if (text.empty() || text.size() > 20) {
    return false;
  }
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<U64>(c - '0');
    // Checked after each digit, so a long number stops early: with a limit of 64, "650" fails at
    // 65 without looking at the 0.
    if (value > limit) {
      return false;
    }
  }
  return true;
}

// "100 MHz", "250kHz", "1 GHz" or a plain number of hertz.
bool ParseSampleRate(const std::string& text, U64& rate) {
  // Decimal digits with an optional fraction only: strtod alone would also take
  // "0x10" (16), "1e6", "inf" and leading blanks.
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  if (digits == 0) {
    return false;
  }
  if (digits < text.size() && text[digits] == '.') {
    const std::size_t fraction = ++digits;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      ++digits;
    }
    if (digits == fraction) {
      return false;
    }
  }
  const std::string decimal = text.substr(0, digits);
  const char* start = decimal.c_str();
  char* end = nullptr;
  errno = 0;
  const double number = std::strtod(start, &end);
  // Requires the whole decimal to be consumed, refuses a range error such as one from hundreds of
  // digits, and refuses zero. `rate` is written only on success.
  if (end != start + decimal.size() || errno != 0 || !(number > 0)) {
    return false;
  }
  // Trimming makes "100 MHz" and "100MHz" equal; the unit itself is matched with its case, so
  // "mhz" is refused.
  const std::string unit(Trim(std::string_view(text).substr(digits)));
  double factor = 0;
  if (unit.empty() || unit == "Hz") {
    factor = 1;
  } else if (unit == "kHz") {
    factor = 1e3;
  } else if (unit == "MHz") {
    factor = 1e6;
  } else if (unit == "GHz") {
    factor = 1e9;
  } else {
    return false;
  }
  // Rounds because a fraction times the factor can land just below the whole number, where the
  // cast alone would lose one hertz. "0.5" becomes 1 Hz, while "0.4" becomes 0 and is refused
  // below.
  const double hertz = std::round(number * factor);
  if (!(hertz >= 1) || hertz > static_cast<double>(kMaxSampleRate)) {
    return false;
  }
  rate = static_cast<U64>(hertz);
  return true;
}

// Serves a failed open, which leaves only a code and no archive to ask for its message. The text
// is copied into a string before error_fini releases what the error object holds.
std::string ZipMessage(int code) {
  zip_error_t error;
  Zip().error_init_with_code(&error, code);
  std::string message = Zip().error_strerror(&error);
  Zip().error_fini(&error);
  return message;
}

// The chosen probe's levels, taken from the logic data block by block; a sample split
// between two blocks is carried over to the next.
struct SampleScan {
  // Probe bit 10, for example, gives byte offset 1 and mask 4 (bit 2 of that byte). The block has
  // room for a full read of kBlock bytes behind the carried ones, which are always fewer than one
  // unit.
  SampleScan(std::size_t unit_size, U64 probe_bit)
      : unit(unit_size), byteOffset(static_cast<std::size_t>(probe_bit / 8)),
        mask(1u << (probe_bit % 8)), block(kBlock + unit_size) {}

  // The `got` bytes read into `block` after the carried ones.
  void Take(std::size_t got) {
    // With 2-byte samples, 1 carried byte and 4 new ones make 5: two whole samples are scanned and
    // 1 byte is carried on.
    const std::size_t total = carried + got;
    const std::size_t whole = total / unit;
    // Points at the one byte of each sample that holds the probe. byteOffset must be below `unit`,
    // which Read() ensures by refusing unusable signals.
    const unsigned char* at = block.data() + byteOffset;
    for (std::size_t i = 0; i < whole; ++i, at += unit) {
      const bool high = (*at & mask) != 0;
      // Only changes of level reach the line builder, except that the very first sample is set
      // whatever its level, since `level` starts as false without having been seen.
      if (high != level || samples + i == 0) {
        line.Set(samples + i, high ? HighLevel : LowLevel);
        level = high;
      }
    }
    // Runs on across blocks and chunks, so positions given to the line builder count from the
    // start of the whole capture.
    samples += whole;
    carried = total - whole * unit;
    // The remainder moves to the front, where the next read continues it. memmove is needed since
    // source and target can overlap, as when a short read completes no sample at all.
    std::memmove(block.data(), block.data() + whole * unit, carried);
    // Counts only the new bytes; the carried ones were counted by the read that brought them.
    done += static_cast<U64>(got);
  }

  const std::size_t unit;
  const std::size_t byteOffset;
  const unsigned mask;
  std::vector<unsigned char> block;
  std::size_t carried = 0; // bytes of a sample split between two reads
  U64 samples = 0;
  U64 done = 0; // bytes read
  LineBuilder line;
  bool level = false;
};

// Construction opens the archive, reads the metadata and lists the chunks, so the signals are
// known before any logic data is unpacked. Read() then streams the chunks in order through one
// SampleScan, which keeps a single probe's level changes rather than the samples.
class SigrokReader : public CaptureReader {
public:
  explicit SigrokReader(const std::string& path) : CaptureReader(path) {
    struct stat info {};
    // Asked first so that a missing file or a directory gets the system's own reason instead of a
    // zip error.
    if (::stat(path.c_str(), &info) != 0) {
      throw InputError(Located(fileName, std::strerror(errno)));
    }
    if (S_ISDIR(info.st_mode)) {
      throw InputError(Located(fileName, "is a directory"));
    }
    // Has to come before the first use of Zip(), whose pointers may be unbound when loading
    // failed.
    if (!LoadZip().problem.empty()) {
      throw InputError(Located(fileName, "cannot read sigrok sessions: " + LoadZip().problem));
    }
    int code = 0;
    archive.reset(Zip().open(path.c_str(), ZIP_RDONLY, &code));
    if (!archive) {
      throw InputError(
          Located(fileName, "not a readable sigrok session (zip): " + ZipMessage(code)));
    }
    // The order matters: the metadata may name another capture file, and FindChunks() builds the
    // entry names from it.
    ReadMetadata();
    FindChunks();
  }

  Capture Read(std::size_t signal, const ReadOptions& options) override;

private:
  std::string Entry(const char* name, zip_uint64_t limit);
  // Reads one logic chunk into `scan`.
  void ReadChunk(zip_uint64_t index, SampleScan& scan, const ReadProgress& progress);
  void ReadMetadata();
  // One key=value line of the device section.
  void MetadataValue(const std::string& key, const std::string& value,
                     std::map<U64, std::string>& probes, U64 line_number);
  // The probes as signals, numbered in order; probe N is bit N - 1 of a sample.
  void AddProbes(const std::map<U64, std::string>& probes);
  void FindChunks();

  ZipArchive archive;
  // 0 means that the metadata gave no rate; Read() then needs one from its options.
  U64 metadataRate = 0;
  // 0 until a unitsize line is read; ReadMetadata() refuses to finish with 0, so later divisions
  // by it are sound.
  U64 unitSize = 0;
  // Used unless the device section has a capturefile line.
  std::string captureFile = "logic-1";
  std::vector<U64> probeBits; // per signal
  // Archive indexes of the data entries, in the order their samples follow each other.
  std::vector<zip_uint64_t> chunks;
  // Sum of the sizes the archive declares; an estimate for progress and reservation, not a limit
  // on reading.
  U64 totalBytes = 0;
};

// Reads a whole small entry into memory. An entry that is absent, of undeclared size or larger
// than `limit` raises InputError before anything is allocated for it.
std::string SigrokReader::Entry(const char* name, zip_uint64_t limit) {
  zip_stat_t info;
  Zip().stat_init(&info);
  if (Zip().stat(archive.get(), name, 0, &info) != 0) {
    throw InputError(
        Located(fileName, std::string("no '") + name + "' entry: not a sigrok session"));
  }
  if ((info.valid & ZIP_STAT_SIZE) == 0 || info.size > limit) {
    throw InputError(Located(fileName, std::string("the '") + name + "' entry is too large"));
  }
  const ZipEntry entry(Zip().fopen(archive.get(), name, 0));
  if (!entry) {
    throw InputError(Located(fileName, std::string("cannot open '") + name +
                                           "': " + Zip().strerror(archive.get())));
  }
  std::string content(static_cast<std::size_t>(info.size), '\0');
  const zip_int64_t got =
      content.empty() ? 0 : Zip().fread(entry.get(), content.data(), content.size());
  const std::string problem = got < 0 ? Zip().file_strerror(entry.get()) : std::string();
  if (got < 0) {
    throw InputError(Located(fileName, std::string("cannot read '") + name + "': " + problem));
  }
  // The read may return fewer bytes than declared; cutting the string keeps the zero filling from
  // being parsed as text.
  content.resize(static_cast<std::size_t>(got));
  return content;
}

// Keys not handled here are passed over, and a repeated key replaces the earlier value. `fail`
// throws, so nothing after it in a branch runs.
void SigrokReader::MetadataValue(const std::string& key, const std::string& value,
                                 std::map<U64, std::string>& probes, U64 line_number) {
  auto fail = [&](const std::string& message) {
    throw InputError(Located(fileName + ":metadata", line_number, message));
  };
  if (key == "samplerate") {
    if (!ParseSampleRate(value, metadataRate)) {
      fail("bad samplerate '" + value.substr(0, 40) +
           "' (a number of Hz, kHz, MHz or GHz, above 0 and at most 4294967295 Hz)");
    }
  } else if (key == "unitsize") {
    if (!ParseWhole(value, 64, unitSize) || unitSize == 0) {
      fail("bad unitsize '" + value.substr(0, 40) + "' (1 to 64 bytes)");
    }
  } else if (key == "capturefile") {
    if (value.empty()) {
      fail("empty capturefile");
    }
    captureFile = value;
  } else if (key.rfind("probe", 0) == 0) {
    U64 number = 0;
    // 512 is the bit count of the largest unitsize, 64 bytes of 8 bits.
    if (!ParseWhole(key.substr(5), 512, number) || number == 0) {
      fail("bad probe key '" + key.substr(0, 40) + "'");
    }
    probes[number] = value;
  }
}

void SigrokReader::ReadMetadata() {
  const std::string text = Entry("metadata", kMaxMetadata);
  std::string section;
  std::string device; // the first device section holds the logic data
  std::map<U64, std::string> probes;
  U64 line_number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t feed = text.find('\n', at);
    // A last line without a newline ends at the end of the text; `at` then passes the size and the
    // loop stops.
    if (feed == std::string::npos) {
      feed = text.size();
    }
    const std::string line(Trim(text.substr(at, feed - at)));
    at = feed + 1;
    ++line_number;
    if (line.empty() || line.front() == '#' || line.front() == ';') {
      continue;
    }
    if (line.front() == '[') {
      // Also refuses a lone "[", so the line has at least two characters and the length minus 2
      // below cannot wrap.
      if (line.back() != ']') {
        throw InputError(Located(fileName + ":metadata", line_number,
                                 "bad section line '" + line.substr(0, 40) + "'"));
      }
      section = line.substr(1, line.size() - 2);
      // Only the first such section is remembered; keys of a later "[device 2]" are checked for an
      // equals sign but not used.
      if (device.empty() && section.rfind("device ", 0) == 0) {
        device = section;
      }
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      throw InputError(Located(fileName + ":metadata", line_number,
                               "expected key=value, found '" + line.substr(0, 40) + "'"));
    }
    // Before any section line both names are empty and would compare equal, hence the second test.
    if (section == device && !device.empty()) {
      MetadataValue(std::string(Trim(line.substr(0, equals))),
                    std::string(Trim(line.substr(equals + 1))), probes, line_number);
    }
  }
  if (device.empty()) {
    throw InputError(Located(fileName + ":metadata", "has no [device] section"));
  }
  if (unitSize == 0) {
    throw InputError(Located(fileName + ":metadata", "has no unitsize"));
  }
  // Follows the unitsize check because AddProbes() measures each probe against it; a probe line
  // may come before the unitsize line.
  AddProbes(probes);
}

void SigrokReader::AddProbes(const std::map<U64, std::string>& probes) {
  // The map iterates by number, so probe 2 comes before probe 10 whatever the order of the lines.
  for (const auto& [number, name] : probes) {
    CaptureSignal signal;
    signal.shortName = name;
    // With 1-byte samples probe 9 has no bit. It is still listed, so that the other signals keep
    // their numbers, and Read() refuses it with this text.
    if (number > unitSize * 8) {
      signal.unusable = "probe " + std::to_string(number) + " lies beyond the " +
                        std::to_string(unitSize) + "-byte samples";
    }
    signals.push_back(signal);
    // Pushed together with the signal, which keeps both vectors on the same index.
    probeBits.push_back(number - 1);
  }
}

void SigrokReader::FindChunks() {
  const zip_int64_t entries = Zip().get_num_entries(archive.get(), 0);
  std::vector<std::pair<U64, zip_uint64_t>> numbered;
  const std::string prefix = captureFile + "-";
  bool single = false;
  zip_uint64_t single_index = 0;
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* raw = Zip().get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
    if (raw == nullptr) {
      continue;
    }
    const std::string name = raw;
    U64 number = 0;
    // The rest of the name must be a number: "logic-1-12" yields 12, while "logic-1-old" is
    // ignored.
    if (name.rfind(prefix, 0) == 0 &&
        ParseWhole(name.substr(prefix.size()), ~U64{0} / 10, number)) {
      numbered.emplace_back(number, static_cast<zip_uint64_t>(i));
    } else if (name == captureFile) {
      single = true;
      single_index = static_cast<zip_uint64_t>(i);
    }
  }
  // Sorts by chunk number, not by name or archive order, since "logic-1-10" would sort before
  // "logic-1-2" as text and scramble the samples.
  std::sort(numbered.begin(), numbered.end());
  for (const auto& chunk : numbered) {
    chunks.push_back(chunk.second);
  }
  // An entry with the bare capture name counts only when there are no numbered chunks, so the data
  // is never read twice.
  if (chunks.empty() && single) {
    chunks.push_back(single_index);
  }
  if (chunks.empty()) {
    throw InputError(Located(fileName, "holds no logic data ('" + captureFile + "-1', ...)"));
  }
  for (zip_uint64_t index : chunks) {
    zip_stat_t info;
    Zip().stat_init(&info);
    // Entries of unknown size add nothing, so the total may fall short of what is read.
    if (Zip().stat_index(archive.get(), index, 0, &info) == 0 &&
        (info.valid & ZIP_STAT_SIZE) != 0) {
      totalBytes += info.size;
    }
  }
}

void SigrokReader::ReadChunk(zip_uint64_t index, SampleScan& scan, const ReadProgress& progress) {
  const ZipEntry chunk(Zip().fopen_index(archive.get(), index, 0));
  if (!chunk) {
    throw InputError(Located(fileName, std::string("cannot open '") +
                                           Zip().get_name(archive.get(), index, 0) +
                                           "': " + Zip().strerror(archive.get())));
  }
  for (;;) {
    // Reads behind the carried bytes. These survive the end of an entry too, so a sample split
    // between two chunks is joined.
    const zip_int64_t got = Zip().fread(chunk.get(), scan.block.data() + scan.carried, kBlock);
    if (got < 0) {
      const std::string problem = Zip().file_strerror(chunk.get());
      const std::string name = Zip().get_name(archive.get(), index, 0);
      throw InputError(Located(fileName, "cannot read '" + name + "': " + problem));
    }
    if (got == 0) {
      return;
    }
    scan.Take(static_cast<std::size_t>(got));
    if (progress) {
      // The archive's sizes are what its directory says; an entry can hold more (or
      // one's size be unknown), and the total shown never falls below what was read.
      progress(scan.done, std::max<U64>(totalBytes, scan.done));
    }
  }
}

Capture SigrokReader::Read(std::size_t signal, const ReadOptions& options) {
  CheckReadable(signal);
  // A probe the samples have no bit for cannot be read: its bit would lie past
  // each sample's bytes.
  if (!signals[signal].unusable.empty()) {
    throw InputError(
        Located(fileName, "signal " + signals[signal].Name() + " " + signals[signal].unusable));
  }
  read = true;
  Capture capture;
  capture.signalName = signals[signal].Name();
  // A rate given by the caller wins over the metadata.
  if (options.sampleRate) {
    capture.sampleRate = *options.sampleRate;
  } else if (metadataRate != 0) {
    capture.sampleRate = static_cast<U32>(metadataRate);
  } else {
    throw InputError(Located(fileName, "the metadata gives no samplerate; give the sample rate "
                                       "with --sample-rate"));
  }

  // One scan serves all the chunks, as it holds the sample count, the last level and the carried
  // bytes between them.
  SampleScan scan(static_cast<std::size_t>(unitSize), probeBits[signal]);
  scan.line.Reserve(totalBytes / scan.unit);
  for (zip_uint64_t index : chunks) {
    ReadChunk(index, scan, options.progress);
  }
  const U64 samples = scan.samples;
  const std::size_t carried = scan.carried;
  LineBuilder& line = scan.line;
  // Needed before Finish(), where 0 - 1 would wrap to a huge sample index.
  if (samples == 0) {
    throw InputError(Located(fileName, "holds no samples"));
  }
  // Leftover bytes after the last chunk don't fail the read: the whole samples are kept and the
  // caller gets a warning.
  if (carried != 0) {
    capture.warnings.push_back(Located(fileName, "the logic data ends with " +
                                                     std::to_string(carried) +
                                                     " bytes of an incomplete sample"));
  }
  // Takes the index of the last sample, counted from 0.
  capture.line = line.Finish(samples - 1);
  return capture;
}

} // namespace

// The constructor does the opening and parsing, so a bad session raises InputError here and not
// first in Read().
std::unique_ptr<CaptureReader> OpenSigrokSession(const std::string& path) {
  return std::make_unique<SigrokReader>(path);
}

} // namespace canfdhost
