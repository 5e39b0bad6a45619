/*
 * Opens a capture file, picks the signal to decode, and builds the line of level changes that the
 * decoder walks. OpenCapture settles the format from the caller's choice, else the file name's
 * ending, else the first bytes, and hands the file to that format's opener. SelectSignal then
 * turns a user's name into an index into the reader's Signals(), the number CheckReadable tests.
 * The line builders gather edge positions, and their Finish cuts those past the last sample and
 * leaves the builder without edges.
 */
#include "Capture.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "CaptureFormats.h"
#include "HostError.h"

namespace canfdhost {

CaptureReader::~CaptureReader() = default;

// A reader serves one read: once the flag is set, any signal is refused, even a valid one. The
// index counts from 0, so a signal equal to the count is already out of range.
void CaptureReader::CheckReadable(std::size_t signal) const {
  if (read) {
    throw InputError(Located(fileName, "the capture was already read"));
  }
  if (signal >= signals.size()) {
    throw InputError(Located(fileName, "has no signal number " + std::to_string(signal) +
                                           " (it has " + std::to_string(signals.size()) + ")"));
  }
}

void LineBuilder::Reserve(U64 edges, U64 most) {
  // Never more than half the machine's memory, so that the reservation itself can be had,
  // and by default never more than kMaxReservedEdges: the estimate comes from sizes a
  // file claims (a zip entry's header may claim terabytes), and an allocation of many
  // gigabytes is refused outright under address-space limits and memory checkers. A
  // line with more edges than that grows the vector as it needs.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // Half the memory in bytes, divided by the 8 bytes of an edge, is memory / 16: with 16 GiB the
  // cap is 2^30 edges, which take 8 GiB. If sysconf cannot tell, it returns -1 and the cap becomes
  // 0, so nothing is reserved.
  const U64 limit = std::min<U64>(
      most,
      pages > 0 && page_size > 0 ? static_cast<U64>(pages) * static_cast<U64>(page_size) / 16 : 0);
  ReserveExactly(std::min(edges, limit));
}

void LineBuilder::ReserveExactly(U64 edges) {
  try {
    transitions.reserve(static_cast<std::size_t>(edges));
  } catch (const std::exception&) {
    // The vector grows as it needs instead.
    return;
  }
  // A reservation of many megabytes is filled in one sweep: in pages of 2 MiB the
  // filling takes one fault per 2 MiB instead of one per 4 KiB.
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<std::uintptr_t>(transitions.data());
  const std::uintptr_t end = begin + transitions.capacity() * sizeof(U64);
  // Rounds the start up and the end down, so that only huge pages lying wholly inside the
  // allocation are advised. A buffer from 0x300000 to 0x900000 gives 0x400000 to 0x800000, two
  // pages.
  const std::uintptr_t from = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t to = end & ~(kHugePage - 1);
  // A small buffer may hold no whole huge page and leave the end below the start; the unsigned
  // length would then wrap round to a huge number.
  if (to > from) {
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
}

// Needs the toggles in ascending order, since each is compared only with the last one kept. An
// even number of toggles at one sample cancels out and an odd number leaves one edge. From a low
// level, {0, 5, 5, 9, 9, 9} gives a high initial level and the single edge 9.
ChannelCapture LineBuilder::FromToggles(BitState initial, std::vector<U64> toggles,
                                        U64 last_sample) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < toggles.size(); ++i) {
    const U64 sample = toggles[i];
    // Compacts in place: kept never passes i, so no unread toggle is overwritten. Dropping the
    // last kept edge uncovers an earlier sample, so a third toggle at the same position is kept
    // again.
    if (kept > 0 && toggles[kept - 1] == sample) {
      --kept;
    } else if (kept == 0 && sample == 0) {
      // A change at sample 0 has no level before it, so it goes into the initial state instead of
      // becoming an edge.
      initial = InvertBitState(initial);
    } else {
      toggles[kept++] = sample;
    }
  }
  toggles.resize(kept);
  LineBuilder builder;
  builder.known = true;
  builder.initial = initial;
  builder.transitions = std::move(toggles);
  return builder.Finish(last_sample);
}

ChannelCapture StoredLineBuilder::Finish(U64 last_sample) {
  // An edge exactly on the last sample stays; only later ones go.
  while (!transitions.empty() && transitions.back() > last_sample) {
    transitions.pop_back();
  }
  auto store = std::make_shared<EdgeStore>(std::move(transitions));
  transitions = EdgeStore();
  // The pointer and count are taken before the store is moved into the call: arguments have no
  // fixed order of evaluation, and a moved-from shared_ptr is null. The store goes along with the
  // view of its edges.
  const U64* edges = store->data();
  const std::size_t count = store->size();
  return ChannelCapture::View(std::move(store), edges, count, initial, last_sample);
}

ChannelCapture LineBuilder::Finish(U64 last_sample) {
  ChannelCapture capture;
  capture.initialState = initial;
  while (!transitions.empty() && transitions.back() > last_sample) {
    transitions.pop_back();
  }
  capture.transitions = std::move(transitions);
  capture.lastSample = last_sample;
  // A moved-from vector has no specified content, so it is emptied explicitly.
  transitions.clear();
  return capture;
}

// The returned index finds the scope in both vectors, so they must grow together. A parent of
// kNone ends the walks in Name and NameIs.
std::size_t ScopeTree::Add(std::size_t parent, std::string name) {
  parents.push_back(parent);
  names.push_back(std::move(name));
  return names.size() - 1;
}

// Walks from the innermost scope outwards, then joins the parts in reverse. Signal rx in scope can
// within top collects can, top and gives "top.can.rx". Without a scope tree the short name stands
// alone.
std::string CaptureSignal::Name() const {
  std::vector<std::size_t> path;
  std::size_t length = shortName.size();
  for (std::size_t at = scope; scopes && at != ScopeTree::kNone; at = scopes->parents[at]) {
    path.push_back(at);
    length += scopes->names[at].size() + 1;
  }
  std::string name;
  name.reserve(length);
  for (auto at = path.rbegin(); at != path.rend(); ++at) {
    name += scopes->names[*at];
    name += '.';
  }
  return name + shortName;
}

// Gives the same answer as comparing with Name(), without building the string: "top.can.rx"
// shrinks to "top.can.", then "top.", then nothing.
bool CaptureSignal::NameIs(std::string_view name) const {
  // From the end, so that most signals differ at their own short name already.
  if (name.size() < shortName.size() || name.substr(name.size() - shortName.size()) != shortName) {
    return false;
  }
  name.remove_suffix(shortName.size());
  for (std::size_t at = scope; scopes && at != ScopeTree::kNone; at = scopes->parents[at]) {
    const std::string& part = scopes->names[at];
    // The length test comes first because back() on an empty view is undefined and the start of
    // substr would wrap below zero.
    if (name.size() < part.size() + 1 || name.back() != '.' ||
        name.substr(name.size() - 1 - part.size(), part.size()) != part) {
      return false;
    }
    name.remove_suffix(part.size() + 1);
  }
  // Anything left over means the given name has more scopes than the signal.
  return name.empty();
}

namespace {

std::string Lower(std::string text) {
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char may hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string SignalList(const CaptureReader& reader) {
  // A file may hold thousands of signals; a message names the first few.
  constexpr std::size_t kListed = 10;
  const std::vector<CaptureSignal>& signals = reader.Signals();
  std::string list;
  for (const CaptureSignal& signal : signals) {
    // The pointer difference is the signal's index: of 13 signals, ten are listed, followed by "
    // and 3 more".
    if (&signal - signals.data() == static_cast<std::ptrdiff_t>(kListed)) {
      list += " and " + std::to_string(signals.size() - kListed) + " more";
      break;
    }
    if (!list.empty()) {
      list += ", ";
    }
    list += "'" + signal.Name() + "'";
    if (!signal.unusable.empty()) {
      list += " (" + signal.unusable + ")";
    }
  }
  return list.empty() ? std::string("none") : list;
}

CaptureFormat SniffFormat(InputFile& file) {
  const std::size_t have = file.Fill(4);
  const char* data = file.Data();
  if (have >= 4 && std::memcmp(data, "PK\x03\x04", 4) == 0) {
    return CaptureFormat::Sigrok;
  }
  // A VCD file opens with a $keyword after optional white space; a CSV with its header.
  std::size_t at = 0;
  while (true) {
    const std::size_t available = file.Fill(at + 1);
    // The file ended with nothing but white space, or was empty; it counts as CSV.
    if (at >= available) {
      return CaptureFormat::Csv;
    }
    const char c = file.Data()[at];
    if (c == '$') {
      return CaptureFormat::Vcd;
    }
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return CaptureFormat::Csv;
    }
    ++at;
  }
}

} // namespace

std::unique_ptr<CaptureReader> OpenCapture(const std::string& path, CaptureFormat format) {
  if (format == CaptureFormat::Auto) {
    const std::string lower = Lower(path);
    if (EndsWith(lower, ".vcd")) {
      format = CaptureFormat::Vcd;
    } else if (EndsWith(lower, ".csv")) {
      format = CaptureFormat::Csv;
    } else if (EndsWith(lower, ".sr")) {
      format = CaptureFormat::Sigrok;
    }
  }
  // Tested before an InputFile is made, as the session reader takes the path and opens the archive
  // itself.
  if (format == CaptureFormat::Sigrok) {
    if (path == "-") {
      throw InputError("<stdin>: sigrok session files must be read from a file, not a pipe");
    }
    return OpenSigrokSession(path);
  }
  auto file = std::make_unique<InputFile>(path);
  if (format == CaptureFormat::Auto) {
    // Reached only when neither the caller nor the file name told the format, as with "-" for
    // standard input.
    format = SniffFormat(*file);
    if (format == CaptureFormat::Sigrok) {
      if (path == "-") {
        throw InputError("<stdin>: sigrok session files must be read from a file, not a pipe");
      }
      file.reset();
      return OpenSigrokSession(path);
    }
  }
  if (format == CaptureFormat::Vcd) {
    return OpenVcd(std::move(file));
  }
  return OpenCsv(std::move(file));
}

namespace {

// With no name given: the only signal that can be decoded.
std::size_t OnlyDecodableSignal(const CaptureReader& reader) {
  const std::vector<CaptureSignal>& signals = reader.Signals();
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < signals.size(); ++i) {
    if (signals[i].unusable.empty()) {
      matches.push_back(i);
    }
  }
  // Exactly one candidate is needed; none and several get different messages, both listing the
  // signals.
  if (matches.size() == 1) {
    return matches.front();
  }
  throw InputError(Located(
      reader.FileName(),
      matches.empty() ? "no signal that can be decoded; signals: " + SignalList(reader)
                      : "holds several signals; choose one with --channel: " + SignalList(reader)));
}

// The signals the name stands for: those of that full name, else of that short name,
// else "#N", the N-th signal, for names that several signals share.
std::vector<std::size_t> SignalsNamed(const CaptureReader& reader, const std::string& name) {
  const std::vector<CaptureSignal>& signals = reader.Signals();
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < signals.size(); ++i) {
    if (signals[i].NameIs(name)) {
      matches.push_back(i);
    }
  }
  // Short names count only if no full name matches, so a signal "rx" outside any scope wins over
  // "top.rx".
  if (matches.empty()) {
    for (std::size_t i = 0; i < signals.size(); ++i) {
      if (signals[i].shortName == name) {
        matches.push_back(i);
      }
    }
  }
  // Tried last, so a signal really named "#3" is still found by name. The length limit allows ten
  // digits at most, which a 64-bit unsigned long holds, so stoul does not throw there.
  if (matches.empty() && name.size() > 1 && name.front() == '#' &&
      name.find_first_not_of("0123456789", 1) == std::string::npos && name.size() < 12) {
    const std::size_t number = std::stoul(name.substr(1));
    if (number < 1 || number > signals.size()) {
      throw InputError(Located(reader.FileName(), "no signal " + name +
                                                      "; the signals are #1 to #" +
                                                      std::to_string(signals.size())));
    }
    // Users count from 1: "#3" is index 2, and "#0" was refused above.
    matches.push_back(number - 1);
  }
  return matches;
}

// Several signals of the name: which they are, and how to choose one.
[[noreturn]] void Ambiguous(const CaptureReader& reader, const std::string& name,
                            const std::vector<std::size_t>& matches) {
  // The matches are either all by full name or all by short name, so the first one tells which.
  // Signals sharing a full name can only be told apart by number.
  const bool same_full_name = reader.Signals()[matches[0]].NameIs(name);
  std::string numbers;
  for (std::size_t i = 0; i < matches.size() && i < 10; ++i) {
    numbers += (i == 0 ? "#" : ", #") + std::to_string(matches[i] + 1);
  }
  throw InputError(Located(reader.FileName(),
                           "several signals are named '" + name + "' (" + numbers +
                               (matches.size() > 10 ? ", ..." : "") + "); " +
                               (same_full_name ? "choose one by its number, as --channel '#" +
                                                     std::to_string(matches[0] + 1) + "'"
                                               : "give the full name: " + SignalList(reader))));
}

} // namespace

std::size_t SelectSignal(const CaptureReader& reader, const std::string& name) {
  if (name.empty()) {
    return OnlyDecodableSignal(reader);
  }
  const std::vector<std::size_t> matches = SignalsNamed(reader, name);
  if (matches.empty()) {
    throw InputError(Located(reader.FileName(),
                             "no signal named '" + name + "'; signals: " + SignalList(reader)));
  }
  if (matches.size() > 1) {
    Ambiguous(reader, name, matches);
  }
  const CaptureSignal& chosen = reader.Signals()[matches.front()];
  // Checked after the name is resolved, so the message can say why this signal fails. Undecodable
  // signals still count as matches above, so they can make a name ambiguous.
  if (!chosen.unusable.empty()) {
    throw InputError(Located(reader.FileName(), "signal '" + chosen.Name() +
                                                    "' cannot be decoded: " + chosen.unusable));
  }
  return matches.front();
}

} // namespace canfdhost
