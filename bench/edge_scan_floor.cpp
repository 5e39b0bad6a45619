// The least work a decode of a VCD file cannot avoid, to measure canfd against: one
// pass on one thread over the file that parses every time stamp and value change and
// stores the sample number of each level change of one 1-bit signal, 8 bytes an edge,
// in memory not touched before. Nothing is decoded, checked or printed but the edge
// count, the last edge, their sum and a checksum of all of them (so that no store can be
// left out).
//   edge_scan_floor FILE.vcd [--signal NAME] [--sample-rate HZ]
// The signal is the first 1-bit variable unless named (by its reference, CAN_RX, or
// with its scopes, canfd.CAN_RX); samples are at the file's own time step unless a rate
// is given, rounded to the nearest sample as canfd does.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <numeric>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

__extension__ typedef unsigned __int128 Wide;

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "edge_scan_floor: %s\n", message.c_str());
  std::exit(1);
}

// Blanks and the other control characters, which no word of a VCD file holds.
bool Blank(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

// The pieces the file is read in, and room beyond them for a word cut at a piece's end.
constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::size_t kCarry = std::size_t{64} << 10;

// Reads the header's words one at a time.
class Words {
public:
  Words(const char* begin, const char* end) : at(begin), stop(end) {}
  bool Next(std::string_view& word) {
    while (at < stop && Blank(*at)) {
      ++at;
    }
    const char* start = at;
    while (at < stop && !Blank(*at)) {
      ++at;
    }
    word = std::string_view(start, static_cast<std::size_t>(at - start));
    return at > start;
  }
  const char* Position() const { return at; }

private:
  const char* at;
  const char* stop;
};

struct Header {
  std::string id;            // the chosen signal's identifier code
  std::uint64_t tickNum = 1; // a tick lasts tickNum / tickDen seconds
  std::uint64_t tickDen = 1;
  const char* body = nullptr; // just after $enddefinitions $end
};

std::uint64_t Power10(int exponent) {
  std::uint64_t value = 1;
  for (int i = 0; i < exponent; ++i) {
    value *= 10;
  }
  return value;
}

// "$timescale 10 ns $end", the number and unit apart or not.
void ReadTimescale(Words& words, Header& header) {
  std::string text;
  std::string_view word;
  while (words.Next(word) && word != "$end") {
    text += word;
  }
  const std::size_t digits = text.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string::npos) {
    Fail("timescale '" + text + "' is not understood");
  }
  const std::string unit = text.substr(digits);
  static const std::pair<const char*, int> kUnits[] = {{"s", 0},  {"ms", 3},  {"us", 6},
                                                       {"ns", 9}, {"ps", 12}, {"fs", 15}};
  const auto found = std::find_if(std::begin(kUnits), std::end(kUnits),
                                  [&](const auto& u) { return unit == u.first; });
  if (found == std::end(kUnits)) {
    Fail("timescale unit '" + unit + "' is not understood");
  }
  header.tickNum = std::stoull(text.substr(0, digits));
  header.tickDen = Power10(found->second);
}

// The header up to $enddefinitions: the time scale and the chosen signal's code.
Header ReadHeader(const char* begin, const char* end, const std::string& wanted) {
  Header header;
  Words words(begin, end);
  std::vector<std::string> scopes;
  std::string_view word;
  while (words.Next(word)) {
    if (word == "$timescale") {
      ReadTimescale(words, header);
      continue;
    }
    if (word == "$enddefinitions") {
      while (words.Next(word) && word != "$end") {
      }
      header.body = words.Position();
      break;
    }
    std::vector<std::string> fields;
    const bool scope = word == "$scope";
    const bool var = word == "$var";
    const bool upscope = word == "$upscope";
    while (words.Next(word) && word != "$end") {
      fields.emplace_back(word);
    }
    if (scope && fields.size() >= 2) {
      scopes.push_back(fields[1]);
    } else if (upscope && !scopes.empty()) {
      scopes.pop_back();
    } else if (var && fields.size() >= 4 && fields[1] == "1" && header.id.empty()) {
      std::string full;
      for (const std::string& s : scopes) {
        full += s + ".";
      }
      full += fields[3];
      if (wanted.empty() || wanted == fields[3] || wanted == full) {
        header.id = fields[2];
      }
    }
  }
  if (header.body == nullptr) {
    return header; // read more of the file
  }
  if (header.id.empty()) {
    Fail(wanted.empty() ? "no 1-bit signal" : "no 1-bit signal " + wanted);
  }
  return header;
}

// The whole number of the digits at `at`, which is moved past them. Eight bytes are
// looked at a time: the digits among them found and turned into a number at once.
std::uint64_t Decimal(const char*& at, const char* end) {
  constexpr std::uint64_t kZeros = 0x3030303030303030u;
  static constexpr std::uint64_t kPowers[9] = {1,      10,      100,      1000,     10000,
                                               100000, 1000000, 10000000, 100000000};
  std::uint64_t value = 0;
  while (end - at >= 8) {
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, at, 8);
    // The top bit of each byte above '9' (by the addition) or below '0' (the
    // subtraction); a carry or borrow runs only into the bytes after such a one.
    const std::uint64_t other =
        ((bytes + 0x4646464646464646u) | (bytes - kZeros)) & 0x8080808080808080u;
    const int digits = other == 0 ? 8 : __builtin_ctzll(other) / 8;
    if (digits == 0) {
      return value;
    }
    // The digits moved to the top, zeros before them, then added up in pairs, fours
    // and eights (the first digit is the lowest byte).
    std::uint64_t v = (bytes - kZeros) << (8 * (8 - digits));
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFu;
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFu;
    v = (v * 10000 + (v >> 32)) & 0xFFFFFFFFu;
    value = value * kPowers[digits] + v;
    at += digits;
    if (digits < 8) {
      return value;
    }
  }
  for (; at < end && static_cast<unsigned char>(*at - '0') <= 9; ++at) {
    value = value * 10 + static_cast<std::uint64_t>(*at - '0');
  }
  return value;
}

// x / d rounded down, by a multiplication for the x that allow it.
class Divider {
public:
  explicit Divider(std::uint64_t divisor)
      : d(divisor), magic(divisor > 1 ? ~std::uint64_t{0} / divisor + 1 : 0),
        limit(divisor > 1 ? ~std::uint64_t{0} / divisor : ~std::uint64_t{0}) {}
  std::uint64_t Divide(std::uint64_t x) const {
    if (d == 1) {
      return x;
    }
    if (x < limit) {
      return static_cast<std::uint64_t>((static_cast<Wide>(x) * magic) >> 64);
    }
    return x / d;
  }

private:
  std::uint64_t d;
  std::uint64_t magic;
  std::uint64_t limit;
};

// The edges, in room reserved once for as many as the file can hold and touched only
// where one is stored, in huge pages where the system gives them (as canfd's line).
class EdgeStore {
public:
  EdgeStore() = default;
  ~EdgeStore() {
    if (data != nullptr) {
      ::munmap(data, capacity * sizeof(std::uint64_t));
    }
  }
  EdgeStore(const EdgeStore&) = delete;
  EdgeStore& operator=(const EdgeStore&) = delete;

  void Reserve(std::size_t most) {
    void* room = ::mmap(nullptr, most * sizeof(std::uint64_t), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) {
      Fail("no room for the edges");
    }
    ::madvise(room, most * sizeof(std::uint64_t), MADV_HUGEPAGE);
    data = static_cast<std::uint64_t*>(room);
    capacity = most;
  }
  void Add(std::uint64_t sample) {
    if (count == capacity) {
      Fail("more edges than the file can hold");
    }
    data[count++] = sample;
  }
  std::size_t Size() const { return count; }
  std::uint64_t Last() const { return count == 0 ? 0 : data[count - 1]; }

private:
  std::uint64_t* data = nullptr;
  std::size_t capacity = 0;
  std::size_t count = 0;
};

// The body, fed in pieces that end between two words: time stamps, value changes
// (scalar and vector), keywords and comments. The level starts unknown; each change of
// the chosen signal to the other known level after its first known one is an edge.
class BodyScan {
public:
  BodyScan(const std::string& code, std::uint64_t multiplier, std::uint64_t divisor,
           std::size_t most_edges)
      : id(code), mul(multiplier), half(divisor / 2), divider(divisor) {
    edges.Reserve(most_edges);
  }

  void Feed(const char* at, const char* end) {
    while (at < end) {
      const char c = *at;
      if (Blank(c)) {
        ++at;
      } else if (c == '#' && !skipWord && !inComment) {
        time = Decimal(++at, end);
      } else if ((c == '0' || c == '1') && !skipWord && !inComment) {
        const char* code = ++at;
        while (at < end && !Blank(*at)) {
          ++at;
        }
        // Most files give their signals codes of one character.
        if (static_cast<std::size_t>(at - code) == id.size() && code[0] == id[0] &&
            (id.size() == 1 || std::memcmp(code + 1, id.data() + 1, id.size() - 1) == 0)) {
          Change(c - '0');
        }
      } else {
        const char* word = at;
        while (at < end && !Blank(*at)) {
          ++at;
        }
        Other(std::string_view(word, static_cast<std::size_t>(at - word)));
      }
    }
  }

  const EdgeStore& Edges() const { return edges; }
  std::uint64_t Checksum() const { return checksum; }
  std::uint64_t Sum() const { return sum; }

private:
  void Change(int now) {
    if (level >= 0 && now != level) {
      const std::uint64_t sample = divider.Divide(time * mul + half);
      edges.Add(sample);
      checksum = (checksum ^ sample) * 0x100000001b3u;
      sum += sample;
    }
    level = now;
  }

  // A vector's value (its code follows as a word of its own), a comment's words up to
  // $end, x and z, and keywords such as $dumpvars, which change no level.
  void Other(std::string_view word) {
    if (inComment) {
      inComment = word != "$end";
    } else if (skipWord) {
      skipWord = false;
    } else if (word[0] == 'b' || word[0] == 'B' || word[0] == 'r' || word[0] == 'R') {
      skipWord = true;
    } else if (word == "$comment") {
      inComment = true;
    }
  }

  const std::string id;
  const std::uint64_t mul;
  const std::uint64_t half;
  const Divider divider;
  EdgeStore edges;
  std::uint64_t checksum = 0;
  std::uint64_t sum = 0;
  std::uint64_t time = 0;
  int level = -1;
  bool skipWord = false;
  bool inComment = false;
};

// The file read in pieces into one buffer, which costs less than mapping it.
class Pieces {
public:
  explicit Pieces(const std::string& file_path) : path(file_path), buffer(kChunk + kCarry) {
    fd = ::open(path.c_str(), O_RDONLY);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
      Fail("cannot read " + path);
    }
    size = static_cast<std::size_t>(info.st_size);
  }
  ~Pieces() { ::close(fd); }
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;

  // Reads on after what is held; false at the end of the file.
  bool Fill() {
    const ssize_t got = ::read(fd, buffer.data() + held, buffer.size() - held);
    if (got < 0) {
      Fail("cannot read " + path);
    }
    held += static_cast<std::size_t>(got);
    total += static_cast<std::size_t>(got);
    return got > 0;
  }
  // Keeps what is held from `from` on, at the front.
  void KeepFrom(const char* from) {
    const auto rest = static_cast<std::size_t>(Data() + held - from);
    std::memmove(buffer.data(), from, rest);
    held = rest;
  }
  void Grow() { buffer.resize(buffer.size() * 2); }
  const char* Data() const { return buffer.data(); }
  std::size_t Held() const { return held; }
  bool Full() const { return held == buffer.size(); }
  std::size_t Size() const { return size; }
  std::size_t Total() const { return total; }

private:
  std::string path;
  std::vector<char> buffer;
  int fd = -1;
  std::size_t size = 0;
  std::size_t held = 0;
  std::size_t total = 0;
};

struct Arguments {
  std::string path;
  std::string signal;
  std::uint64_t rate = 0;
};

Arguments ParseArguments(int argc, char** argv) {
  Arguments args;
  const char* const usage = "usage: edge_scan_floor FILE.vcd [--signal NAME] [--sample-rate HZ]";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--signal" && i + 1 < argc) {
      args.signal = argv[++i];
    } else if (arg == "--sample-rate" && i + 1 < argc) {
      args.rate = std::stoull(argv[++i]);
    } else if (args.path.empty() && arg.rfind("--", 0) != 0) {
      args.path = arg;
    } else {
      Fail(usage);
    }
  }
  if (args.path.empty()) {
    Fail(usage);
  }
  return args;
}

// Ticks to samples: ticks * tickNum * rate / tickDen, reduced; without a rate one sample
// a tick.
std::pair<std::uint64_t, std::uint64_t> SampleRatio(const Header& header, std::uint64_t rate) {
  if (rate == 0) {
    return {1, 1};
  }
  const std::uint64_t mul = header.tickNum * rate;
  const std::uint64_t common = std::gcd(mul, header.tickDen);
  return {mul / common, header.tickDen / common};
}

} // namespace

int main(int argc, char** argv) {
  const Arguments args = ParseArguments(argc, argv);
  const auto started = std::chrono::steady_clock::now();
  Pieces file(args.path);
  bool more = file.Fill();
  Header header;
  while ((header = ReadHeader(file.Data(), file.Data() + file.Held(), args.signal)).body ==
         nullptr) {
    if (!more) {
      Fail("no $enddefinitions");
    }
    file.Grow();
    more = file.Fill();
  }
  const auto [mul, div] = SampleRatio(header, args.rate);
  // Each level change takes at least three bytes ("1!\n"): room for all is reserved,
  // and only what is stored is touched.
  BodyScan scan(header.id, mul, div, file.Size() / 3 + 1);
  const char* from = header.body;
  for (;;) {
    // Each piece is scanned up to its last blank, the rest kept for the next.
    const char* const stop = file.Data() + file.Held();
    const char* cut = stop;
    while (more && cut > from && !Blank(cut[-1])) {
      --cut;
    }
    if (more && cut == from && file.Full()) {
      Fail("a word longer than the buffer");
    }
    scan.Feed(from, cut);
    if (!more) {
      break;
    }
    file.KeepFrom(cut);
    more = file.Fill();
    from = file.Data();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const EdgeStore& edges = scan.Edges();
  std::printf("edges %zu last %llu sum %llu checksum %016llx bytes %zu seconds %.3f\n",
              edges.Size(), static_cast<unsigned long long>(edges.Last()),
              static_cast<unsigned long long>(scan.Sum()),
              static_cast<unsigned long long>(scan.Checksum()), file.Total(), seconds);
  return 0;
}
