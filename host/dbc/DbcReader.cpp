/*
 * Turns the text of a DBC file into a Database in one pass over tokens, then a closing pass over
 * the messages. The whole text is cut into tokens first. Each statement is then chosen by its
 * leading keyword and read by its own method, which stores into the database or skips ahead.
 * Statements that refer to a message or signal look it up at once, so its definition has to come
 * earlier in the file. What depends on a complete message, such as byte positions and multiplexer
 * links, waits for the closing pass. Malformed text throws DbcError, while unknown references,
 * duplicates and unknown sections add a warning and reading goes on.
 */
#include "DbcReader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace canfdhost::dbc {

// Binary search, so it relies on values being in ascending raw order with one entry per key, as
// ValueTable leaves them. The result points into values and is null when the raw value has no
// text.
const std::string* Signal::TextFor(std::int64_t raw) const {
  const auto found = std::lower_bound(values.begin(), values.end(), raw,
                                      [](const std::pair<std::int64_t, std::string>& entry,
                                         std::int64_t key) { return entry.first < key; });
  return found != values.end() && found->first == raw ? &found->second : nullptr;
}

// Linear search for an exact match; -1 means there is no such signal. Callers must test for that
// before they turn the index into an unsigned one.
int Message::SignalIndex(const std::string& signalName) const {
  for (std::size_t i = 0; i < signals.size(); ++i) {
    if (signals[i].name == signalName) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Takes the identifier without the DBC file's extended flag in bit 31, which goes in `extended`
// instead. Messages whose identifier exceeds 29 bits are not in byKey, so this never finds them.
// The pointer leads into messages and holds only as long as that vector is left alone.
const Message* Database::Find(std::uint32_t id, bool extended) const {
  const auto found = byKey.find(Key(id, extended));
  return found == byKey.end() ? nullptr : &messages[found->second];
}

namespace {

// Punctuation is the fallback for any byte that starts none of the other kinds, so an unexpected
// character is reported by the statement that meets it, not by the scanner.
enum class TokenKind { End, Identifier, Number, String, Punctuation };

// A view with its position, cheap to copy. The text points into the parsed input or into
// Parser::strings_, so a token must not outlive either.
struct Token {
  // With End as the default, a token that is never filled in already serves as the end marker.
  TokenKind kind = TokenKind::End;
  std::string_view text; // a string's text without its quotes and escapes resolved
  unsigned line = 0;
  bool lineStart = false; // first token of its line
  bool indented = false;  // first token of its line, after white space
};

// Words that begin a statement. Those the host does not need are skipped to their ';'.
const std::set<std::string_view> kSkippedSections = {
    "BA_DEF_",          "BA_DEF_DEF_",    "BA_",         "BA_DEF_REL_", "BA_REL_",
    "BA_DEF_DEF_REL_",  "BA_DEF_SGTYPE_", "BA_SGTYPE_",  "BO_TX_BU_",   "EV_",
    "ENVVAR_DATA_",     "SGTYPE_",        "SGTYPE_VAL_", "SIG_GROUP_",  "SIG_TYPE_REF_",
    "SIGTYPE_VALTYPE_", "CAT_DEF_",       "CAT_",        "FILTER",      "EV_DATA_",
    "NS_DESC_",         "BU_SG_REL_",     "BU_EV_REL_",  "BU_BO_REL_"};
// A section that Statement handles must be listed here or in kSkippedSections as well. Otherwise
// its keyword would not mark the end of an unfinished statement above it, and that statement would
// run on into it.
const std::set<std::string_view> kReadSections = {"VERSION",    "NS_",          "BS_",        "BU_",
                                                  "VAL_TABLE_", "BO_",          "SG_",        "CM_",
                                                  "VAL_",       "SIG_VALTYPE_", "SG_MUL_VAL_"};

bool IsKeyword(std::string_view word) {
  return kReadSections.count(word) != 0 || kSkippedSections.count(word) != 0;
}

// The end of the file, or a keyword at the start of a line: where the statement before
// it ends, with its ';' or without.
inline bool StartsNextStatement(const Token& token) {
  // The line start matters because keywords also occur inside statements: in `CM_ SG_ 100 Speed
  // "..."` the SG_ is an operand. Indentation does not matter here, so an indented SG_ line counts
  // as a new statement.
  return token.kind == TokenKind::End ||
         (token.lineStart && token.kind == TokenKind::Identifier && IsKeyword(token.text));
}

std::string Quoted(const Token& token) {
  switch (token.kind) {
  case TokenKind::End:
    return "the end of the file";
  case TokenKind::String:
    return "a string";
  default:
    return "'" + std::string(token.text) + "'";
  }
}

// Compares ASCII ranges directly, so the result does not depend on the locale and a negative char
// is no problem. A non-ASCII letter outside a string becomes punctuation.
bool IsIdentifierStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsIdentifierChar(char c) {
  return IsIdentifierStart(c) || IsDigit(c);
}

// Good for one Run, which moves the database out. The methods share a cursor into the token list
// and the index of the open message. Errors leave by exception, so no method has to undo partial
// work.
class Parser {
public:
  // Keeps a view of the text, not a copy, so the caller's text has to live until Run returns. The
  // file name is stored first because messages are built from it.
  Parser(std::string_view text, const std::string& file) : text_(text) { db_.file = file; }

  Database Run() {
    Tokenize();
    while (Peek().kind != TokenKind::End) {
      Statement();
    }
    // Has to follow the last statement: SG_MUL_VAL_ lines may come long after the signals they
    // describe, and a multiplexer may stand below the signals it selects.
    Finish();
    // The move is explicit because db_ is a member, which a plain return would copy.
    return std::move(db_);
  }

private:
  // ---- tokens ----

  [[noreturn]] void FailAt(unsigned line, const std::string& what) const {
    throw DbcError(Located(db_.file, line, what));
  }
  [[noreturn]] void Fail(const Token& token, const std::string& expected) const {
    FailAt(token.line, "expected " + expected + ", found " + Quoted(token));
  }
  // Parsing continues after a warning. The caller finds the texts in Database::warnings, in the
  // order they arose.
  void Warn(unsigned line, const std::string& what) {
    db_.warnings.push_back(Located(db_.file, line, what));
  }

  // Splits the text into tokens, noting for each its line and whether it starts one.
  void Tokenize() {
    std::size_t at = 0;
    unsigned line = 1;
    bool lineStart = true;
    bool indented = false;
    // The loop below moves on by at least one byte per round, as white space is stepped over and
    // ScanToken returns a position past its start, so it ends for any input.
    const std::size_t size = text_.size();
    while (at < size) {
      const char c = text_[at];
      if (c == '\n') {
        ++line;
        ++at;
        lineStart = true;
        indented = false;
        continue;
      }
      // Carriage returns count as white space, so files with CRLF line ends give the same tokens
      // as those with LF.
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        // Only white space before the first token of a line sets the flag; later blanks leave it
        // as it is. NS_ needs it to tell its list from the next section.
        indented = indented || lineStart;
        ++at;
        continue;
      }
      Token token;
      // Taken before ScanToken, which may advance `line` inside a string, so a string that spans
      // lines is reported where it opens.
      token.line = line;
      token.lineStart = lineStart;
      token.indented = lineStart && indented;
      // Stays false across line breaks inside a string: a token after the closing quote continues
      // the statement even though it stands on a later line.
      lineStart = false;
      at = ScanToken(at, token, line);
      tokens_.push_back(token);
    }
    // The end marker carries the last line number, so an error about a file that stops too early
    // points at its end.
    end_.line = line;
    end_.lineStart = true;
  }

  // Reads the token that begins at `begin` into `token` (its kind and text); returns
  // where the next one may begin. `line` counts the line breaks inside a string.
  std::size_t ScanToken(std::size_t begin, Token& token, unsigned& line) {
    const char c = text_[begin];
    std::size_t end = begin + 1;
    if (c == '"') {
      token.kind = TokenKind::String;
      return ScanString(begin, token, line);
    }
    // Identifiers are tested before numbers, but the two cannot collide, as no identifier begins
    // with a digit, sign or point.
    if (IsIdentifierStart(c)) {
      token.kind = TokenKind::Identifier;
      const std::size_t size = text_.size();
      while (end < size && IsIdentifierChar(text_[end])) {
        ++end;
      }
    } else if (StartsNumber(begin)) {
      token.kind = TokenKind::Number;
      end = NumberEnd(begin);
    } else {
      token.kind = TokenKind::Punctuation;
    }
    // Reached by every kind but strings, which return earlier with their own text. For punctuation
    // `end` is still begin + 1, so such a token is one byte long.
    token.text = text_.substr(begin, end - begin);
    return end;
  }

  // A string from its opening quote at `begin`: its text without the quotes, with \" and
  // \\ resolved (kept in strings_ when there were any).
  std::size_t ScanString(std::size_t begin, Token& token, unsigned& line) {
    const std::size_t size = text_.size();
    // The resolved text is built up for every string but used only when an escape was found;
    // otherwise the token views the input itself.
    std::string value;
    bool escaped = false;
    std::size_t at = begin + 1;
    while (at < size && text_[at] != '"') {
      // A backslash before any other character is kept as it is, so "C:\temp" stays unchanged.
      // Stepping over the backslash here also keeps the loop from taking an escaped quote for the
      // closing one.
      if (text_[at] == '\\' && at + 1 < size && (text_[at + 1] == '"' || text_[at + 1] == '\\')) {
        ++at;
        escaped = true;
      }
      // Counts into the caller's line number, so tokens after a string of several lines still
      // report the right line.
      if (text_[at] == '\n') {
        ++line;
      }
      value += text_[at++];
    }
    if (at >= size) {
      // Names the line of the opening quote, since an unclosed string is noticed only at the end
      // of the file.
      FailAt(token.line, "expected a closing '\"' for the string that starts here");
    }
    ++at;
    if (escaped) {
      // strings_ is a deque because adding at its end leaves the earlier elements where they are.
      // In a vector, growth would move the strings and break the views that tokens hold on them.
      strings_.push_back(std::move(value));
      token.text = strings_.back();
    } else {
      // `at` is already past the closing quote, so both quotes are taken off the length: for "ab"
      // at position 0, `at` is 4 and the text is 4 - 0 - 2 = 2 characters from position 1.
      token.text = text_.substr(begin + 1, at - begin - 2);
    }
    return at;
  }

  // A digit, or a sign or point followed by a digit (or a sign by a point and a digit).
  bool StartsNumber(std::size_t at) const {
    const std::size_t size = text_.size();
    const char c = text_[at];
    if (IsDigit(c)) {
      return true;
    }
    // A sign directly before a digit belongs to the number, while the sign in `@1+ (` or `@1- (`
    // stays punctuation because no digit follows it. The cost is that a range such as 3-5 becomes
    // two numbers, which MultiplexRanges puts back together.
    return (c == '-' || c == '+' || c == '.') && at + 1 < size &&
           (IsDigit(text_[at + 1]) ||
            (text_[at + 1] == '.' && at + 2 < size && IsDigit(text_[at + 2])));
  }

  // The end of the number that begins at `at`: a sign, digits and points, and an
  // exponent when digits follow its 'e'.
  std::size_t NumberEnd(std::size_t at) const {
    const std::size_t size = text_.size();
    if (text_[at] == '-' || text_[at] == '+') {
      ++at;
    }
    // Takes any number of points, so 1.2.3 is one token, which Real then refuses as a whole
    // instead of reading a part of it.
    while (at < size && (IsDigit(text_[at]) || text_[at] == '.')) {
      ++at;
    }
    if (at < size && (text_[at] == 'e' || text_[at] == 'E')) {
      // The exponent is looked at ahead and accepted only with a digit: 1E-05 is one token,
      // whereas 8e gives the number 8 and the identifier e.
      std::size_t exponent = at + 1;
      if (exponent < size && (text_[exponent] == '+' || text_[exponent] == '-')) {
        ++exponent;
      }
      if (exponent < size && IsDigit(text_[exponent])) {
        at = exponent;
        while (at < size && IsDigit(text_[at])) {
          ++at;
        }
      }
    }
    return at;
  }

  // Past the last token this returns the end marker, so callers can look ahead without a bounds
  // check. The references stay valid while statements are read, because tokens_ no longer changes
  // after Tokenize.
  const Token& Peek() const { return next_ < tokens_.size() ? tokens_[next_] : end_; }
  const Token& Take() {
    const Token& token = Peek();
    // At the end nothing advances, so repeated calls return the end marker again. Loops over
    // tokens therefore have to test for End themselves.
    if (next_ < tokens_.size()) {
      ++next_;
    }
    return token;
  }
  bool PeekIs(std::string_view punctuation) const {
    return Peek().kind == TokenKind::Punctuation && Peek().text == punctuation;
  }
  // The next token, on the statement's own line.
  bool PeekOnLine() const { return Peek().kind != TokenKind::End && !Peek().lineStart; }

  // `where` completes the error text, as in "expected ':' after the message name, found ...". The
  // token is consumed only when it matches.
  void Expect(std::string_view punctuation, const std::string& where) {
    if (!PeekIs(punctuation)) {
      Fail(Peek(), "'" + std::string(punctuation) + "' " + where);
    }
    Take();
  }
  std::string Identifier(const std::string& what) {
    if (Peek().kind != TokenKind::Identifier) {
      Fail(Peek(), what);
    }
    return std::string(Take().text);
  }
  std::string String(const std::string& what) {
    if (Peek().kind != TokenKind::String) {
      Fail(Peek(), what);
    }
    return std::string(Take().text);
  }
  double Real(const std::string& what) {
    const Token& token = Peek();
    if (token.kind != TokenKind::Number) {
      Fail(token, what);
    }
    // strtod needs a terminating null, which a view into the text does not have.
    const std::string digits(token.text);
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an older ERANGE
    // would otherwise make a good number fail.
    errno = 0;
    const double value = std::strtod(digits.c_str(), &end);
    // The end pointer must reach the last character, which refuses tokens such as 1.2.3 that
    // strtod would read in part.
    if (end != digits.c_str() + digits.size() || errno == ERANGE || !std::isfinite(value)) {
      Fail(token, what);
    }
    Take();
    return value;
  }
  // An integer in [low, high] (raw values of value tables may be negative).
  std::int64_t Integer(const std::string& what, std::int64_t low, std::int64_t high) {
    const Token& token = Peek();
    if (token.kind != TokenKind::Number) {
      Fail(token, what);
    }
    std::string_view digits = token.text;
    // from_chars accepts a leading minus for signed types but no plus, so the plus is taken off
    // first.
    if (!digits.empty() && digits.front() == '+') {
      digits.remove_prefix(1);
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value < low ||
        value > high) {
      Fail(token, what);
    }
    Take();
    return value;
  }
  std::uint64_t Unsigned(const std::string& what, std::uint64_t high) {
    const Token& token = Peek();
    std::uint64_t value = 0;
    // Converting before the kind is checked does no harm, as the result is used only when both are
    // right. For an unsigned type from_chars takes no sign at all, so -5 and +5 are both refused.
    // `high` itself is still allowed.
    const auto [end, error] =
        std::from_chars(token.text.data(), token.text.data() + token.text.size(), value);
    if (token.kind != TokenKind::Number || error != std::errc() ||
        end != token.text.data() + token.text.size() || value > high) {
      Fail(token, what);
    }
    Take();
    return value;
  }

  // Skips a statement to its closing ';'. A keyword at the start of a line before it
  // means the ';' is missing.
  void SkipStatement(const Token& keyword) {
    while (true) {
      const Token& token = Peek();
      // Tested before each token is taken, so the next section is never swallowed. It also stops
      // the loop at the end of the file, where Take would no longer advance.
      if (StartsNextStatement(token)) {
        FailAt(keyword.line, "expected ';' to end the " + std::string(keyword.text) +
                                 " statement that starts here");
      }
      Take();
      // The kind is compared as well, because a string whose text is just a semicolon must not end
      // the statement.
      if (token.kind == TokenKind::Punctuation && token.text == ";") {
        return;
      }
    }
  }

  // A section the host does not know: up to its ';', or to the next line that starts
  // with a keyword, whichever comes first.
  void SkipUnknown(const Token& keyword) {
    // insert reports whether the name is new, so a section that occurs a thousand times gives one
    // warning, at its first line.
    if (warnedUnknown_.insert(std::string(keyword.text)).second) {
      Warn(keyword.line, "skipped the unknown section " + std::string(keyword.text));
    }
    while (true) {
      const Token& token = Peek();
      if (StartsNextStatement(token)) {
        return;
      }
      Take();
      if (token.kind == TokenKind::Punctuation && token.text == ";") {
        return;
      }
    }
  }

  // ---- statements ----

  void Statement() {
    // A copy, so the line and text of the keyword stay at hand while the methods below move the
    // cursor on.
    const Token keyword = Take();
    if (keyword.kind != TokenKind::Identifier) {
      Fail(keyword, "a section keyword such as BO_, SG_, VAL_ or CM_");
    }
    const std::string_view word = keyword.text;
    if (word != "SG_") {
      // Any statement other than SG_ closes the open message. An SG_ line must therefore follow
      // its BO_ line directly or after other SG_ lines; with a CM_ in between it is an error. It
      // also means that a message's signals no longer grow once later statements refer to them.
      current_ = -1;
    }
    if (word == "VERSION") {
      db_.version = String("the version string after VERSION");
    } else if (word == "NS_") {
      // The listed words are mostly section keywords themselves, such as BA_DEF_, so they can be
      // told from real statements only by position: a word at the very start of a line ends the
      // list.
      Expect(":", "after NS_");
      // The list of new symbols: words on the same line or on indented lines below.
      while (Peek().kind == TokenKind::Identifier && (!Peek().lineStart || Peek().indented)) {
        Take();
      }
    } else if (word == "BS_") {
      Expect(":", "after BS_");
      while (PeekOnLine()) {
        Take();
      }
    } else if (word == "BU_") {
      Expect(":", "after BU_");
      while (PeekOnLine()) {
        db_.nodes.push_back(Identifier("a node name in BU_"));
      }
    } else if (word == "VAL_TABLE_") {
      // The table is read for its syntax and then dropped; signals get their texts from VAL_
      // statements.
      Identifier("the value table's name after VAL_TABLE_");
      ValueDescriptions(keyword);
    } else if (word == "BO_") {
      MessageLine(keyword);
    } else if (word == "SG_") {
      SignalLine(keyword);
    } else if (word == "CM_") {
      Comment(keyword);
    } else if (word == "VAL_") {
      ValueTable(keyword);
    } else if (word == "SIG_VALTYPE_") {
      ValueType(keyword);
    } else if (word == "SG_MUL_VAL_") {
      MultiplexRanges(keyword);
    } else if (kSkippedSections.count(word) != 0) {
      SkipStatement(keyword);
    } else {
      SkipUnknown(keyword);
    }
  }

  // BO_ ID NAME: LENGTH TRANSMITTER
  void MessageLine(const Token& keyword) {
    Message message;
    message.line = keyword.line;
    // The file packs the frame format into bit 31: 2147484672 is 0x80000400, so the message is
    // extended with identifier 0x400. Without the flag, a value above 0x7FF is still taken as
    // extended, because it does not fit 11 bits.
    const std::uint64_t raw = Unsigned("the message identifier after BO_", 0xFFFFFFFFu);
    message.extended = (raw & 0x80000000u) != 0 || (raw & 0x7FFFFFFFu) > 0x7FF;
    message.id = static_cast<std::uint32_t>(raw & 0x7FFFFFFFu);
    // A CAN identifier has at most 29 bits. A message above that is kept with its signals but left
    // out of the index; for example 0xC0000000 gives identifier 0x40000000.
    message.onBus = message.id <= 0x1FFFFFFF;
    message.name = Identifier("the message name after its identifier");
    Expect(":", "after the message name");
    message.length = static_cast<unsigned>(Unsigned("the message length in bytes", 0xFFFF));
    // The transmitter may be missing, and the line test keeps the keyword of the next line from
    // being taken for it.
    if (PeekOnLine() && Peek().kind == TokenKind::Identifier) {
      message.transmitter = std::string(Take().text);
    }
    if (message.onBus) {
      // size() is the index the message gets when it is appended below, so this has to come before
      // the push_back. emplace leaves an existing entry alone, so the first message with an
      // identifier stays the one that lookups find. The later one is still stored and receives the
      // SG_ lines that follow it.
      const auto [where, added] =
          db_.byKey.emplace(Database::Key(message.id, message.extended), db_.messages.size());
      if (!added) {
        Warn(keyword.line, "message " + message.name + " has the identifier of " +
                               db_.messages[where->second].name + " (line " +
                               std::to_string(db_.messages[where->second].line) +
                               "); that one is used");
      }
    }
    db_.messages.push_back(std::move(message));
    current_ = static_cast<int>(db_.messages.size() - 1);
  }

  // SG_ NAME [M|mN|mNM] : START|LENGTH@ORDER SIGN (FACTOR,OFFSET) [MIN|MAX] "UNIT" RECEIVERS
  void SignalLine(const Token& keyword) {
    if (current_ < 0) {
      FailAt(keyword.line, "expected a BO_ line before this SG_ line");
    }
    // The reference holds for the whole method, since no message is added while a signal is read.
    Message& message = db_.messages[static_cast<std::size_t>(current_)];
    Signal signal;
    signal.name = Identifier("the signal name after SG_");
    // A name before the colon can only be a multiplexer indicator; plain signals go straight on to
    // the colon.
    if (Peek().kind == TokenKind::Identifier) {
      const Token& mux = Take();
      MultiplexIndicator(signal, mux);
    }
    Expect(":", "after the signal name");
    signal.startBit = static_cast<unsigned>(Unsigned("the signal's start bit", 65535));
    Expect("|", "between the start bit and the length");
    const Token& lengthToken = Peek();
    signal.length = static_cast<unsigned>(Unsigned("the signal's length in bits", 65535));
    // Raw values are at most 64 bits wide. A length of 0 would also make Place compute a last bit
    // before the first one.
    if (signal.length < 1 || signal.length > 64) {
      FailAt(lengthToken.line,
             "expected a signal length of 1 to 64 bits, found " + std::string(lengthToken.text));
    }
    Expect("@", "between the length and the byte order");
    const Token& orderToken = Peek();
    // Compares the text, not the value, so spellings such as 01 are refused too.
    if (orderToken.kind != TokenKind::Number ||
        (orderToken.text != "0" && orderToken.text != "1")) {
      Fail(orderToken, "the byte order 0 (Motorola) or 1 (Intel) after '@'");
    }
    signal.order = Take().text == "1" ? ByteOrder::Intel : ByteOrder::Motorola;
    if (!PeekIs("+") && !PeekIs("-")) {
      Fail(Peek(), "'+' (unsigned) or '-' (signed) after the byte order");
    }
    signal.isSigned = Take().text == "-";
    Expect("(", "before the factor");
    signal.factor = Real("the signal's factor");
    Expect(",", "between the factor and the offset");
    signal.offset = Real("the signal's offset");
    Expect(")", "after the offset");
    Expect("[", "before the minimum");
    signal.minimum = Real("the signal's minimum");
    Expect("|", "between the minimum and the maximum");
    signal.maximum = Real("the signal's maximum");
    Expect("]", "after the maximum");
    signal.unit = String("the signal's unit in quotes");
    // Receivers may be separated by commas or by blanks alone, and there may be none. The list
    // ends with the line, as SG_ has no closing semicolon.
    while (PeekOnLine() && Peek().kind == TokenKind::Identifier) {
      signal.receivers.emplace_back(Take().text);
      if (PeekIs(",")) {
        Take();
      }
    }
    if (PeekOnLine()) {
      Fail(Peek(), "the receiving nodes or the end of the line after the unit");
    }
    // Checked only after the whole line has been read, so a duplicate with bad syntax is still an
    // error. The first signal keeps the name, which keeps lookups by name unambiguous within a
    // message.
    if (message.SignalIndex(signal.name) >= 0) {
      Warn(keyword.line,
           "message " + message.name + " has a second signal " + signal.name + "; it is left out");
      return;
    }
    // Stored before the move below, which may empty signal.name. Finish looks the line up by
    // message index and signal name for its errors.
    signalLines_[{current_, signal.name}] = keyword.line;
    message.signals.push_back(std::move(signal));
  }

  void MultiplexIndicator(Signal& signal, const Token& mux) {
    const std::string_view text = mux.text;
    if (text == "M") {
      signal.isMultiplexer = true;
      return;
    }
    // Counts from 1 to step over the leading letter and stops behind the last digit. For m12M it
    // ends at 3, which is size - 1 with an M behind it, so the signal has the value 12 and is a
    // multiplexer itself; for m12 it ends at the size, 3.
    std::size_t digits = 1;
    while (digits < text.size() && IsDigit(text[digits])) {
      ++digits;
    }
    const bool multiplexer = digits == text.size() - 1 && text.back() == 'M';
    // Refuses what the count alone lets through: m and mM have no digits, and M1 does not begin
    // with a lower-case m.
    if (text.size() < 2 || text[0] != 'm' || digits == 1 ||
        (digits != text.size() && !multiplexer)) {
      Fail(mux, "':' or a multiplexer indicator (M, mN or mNM) after the signal name");
    }
    const auto [end, error] =
        std::from_chars(text.data() + 1, text.data() + digits, signal.multiplexValue);
    if (error != std::errc() || end != text.data() + digits) {
      Fail(mux, "a multiplexer value that fits 64 bits");
    }
    signal.isMultiplexed = true;
    signal.isMultiplexer = multiplexer;
  }

  // Pairs of raw value and text up to the closing ';'.
  std::vector<std::pair<std::int64_t, std::string>> ValueDescriptions(const Token& keyword) {
    // Pairs are kept in file order, repeated keys included; ValueTable does the sorting. An empty
    // list is allowed.
    std::vector<std::pair<std::int64_t, std::string>> values;
    while (!PeekIs(";")) {
      // Without this test a missing semicolon would be reported at the next section's keyword, far
      // from the statement that lacks it.
      if (StartsNextStatement(Peek())) {
        FailAt(keyword.line, "expected ';' to end the " + std::string(keyword.text) +
                                 " statement that starts here");
      }
      // Read in a statement of its own because the order in which function arguments are evaluated
      // is not fixed, and the key has to be taken before its text.
      const std::int64_t raw = RawKey();
      values.emplace_back(raw, String("the text for the value " + std::to_string(raw)));
    }
    Take();
    return values;
  }
  // A value table's key: an integer, or a real number that is one (some writers add ".0").
  std::int64_t RawKey() {
    const Token& token = Peek();
    // Whole numbers avoid the detour through double, which has 53 bits of precision and would
    // round large keys.
    if (token.kind == TokenKind::Number &&
        token.text.find_first_of(".eE") == std::string_view::npos) {
      if (!token.text.empty() && token.text.front() != '-') {
        // Unsigned keys above 2^63 keep their 64 bits.
        std::uint64_t value = 0;
        const auto [end, error] =
            std::from_chars(token.text.data(), token.text.data() + token.text.size(), value);
        if (error == std::errc() && end == token.text.data() + token.text.size()) {
          Take();
          // The bit pattern is kept and the sign changes: 18446744073709551615 becomes -1, so a
          // lookup with the same 64 bits read as signed finds the text.
          return static_cast<std::int64_t>(value);
        }
      }
      // Reached by negative keys, by a leading plus, which the unsigned conversion refuses, and by
      // numbers beyond 64 bits, which fail here with the usual message.
      return Integer("a raw value or ';'", INT64_MIN, INT64_MAX);
    }
    const double value = Real("a raw value or ';'");
    // The limit lies just below 2^63, about 9.223e18, beyond which the cast would be undefined.
    // 3.0 and 1e3 pass as 3 and 1000, and 2.5 is refused.
    if (value != std::floor(value) || std::fabs(value) > 9.2e18) {
      FailAt(token.line, "expected a whole raw value, found " + std::string(token.text));
    }
    return static_cast<std::int64_t>(value);
  }

  // Splits the identifier by the same rule as MessageLine, so a reference written as in the BO_
  // line finds its message. With duplicates the first one is returned. The pointer is for use at
  // once, as a further message may move the vector's elements.
  Message* MessageFor(std::uint64_t raw) {
    const std::uint32_t id = static_cast<std::uint32_t>(raw & 0x7FFFFFFFu);
    const bool extended = (raw & 0x80000000u) != 0 || id > 0x7FF;
    const auto found = db_.byKey.find(Database::Key(id, extended));
    if (found != db_.byKey.end()) {
      return &db_.messages[found->second];
    }
    for (Message& message : db_.messages) { // identifiers no frame carries are not indexed
      if (!message.onBus && message.id == id) {
        return &message;
      }
    }
    return nullptr;
  }
  // Resolves a reference from another statement. Null means that a warning has been recorded, so
  // callers just skip their assignment.
  Signal* SignalFor(unsigned line, std::uint64_t raw, const std::string& name,
                    const char* section) {
    Message* message = MessageFor(raw);
    if (message == nullptr) {
      Warn(line, std::string(section) + " names message " + std::to_string(raw) +
                     ", which the file does not define; ignored");
      return nullptr;
    }
    const int index = message->SignalIndex(name);
    if (index < 0) {
      Warn(line, std::string(section) + " names signal " + name + ", which message " +
                     message->name + " does not have; ignored");
      return nullptr;
    }
    return &message->signals[static_cast<std::size_t>(index)];
  }

  // CM_ [BU_ NODE | BO_ ID | SG_ ID SIGNAL | EV_ NAME] "TEXT";
  void Comment(const Token& keyword) {
    if (Peek().kind == TokenKind::String) {
      // A comment without a target belongs to the whole file and is not kept.
      Take();
    } else {
      const std::string kind = Identifier("a string or BU_, BO_, SG_ or EV_ after CM_");
      if (kind == "BO_") {
        const std::uint64_t raw = Unsigned("the message identifier after CM_ BO_", 0xFFFFFFFFu);
        // The text is read before the message is looked up, so the cursor ends at the semicolon
        // even when the reference is unknown. A later comment for the same message replaces the
        // earlier one.
        const std::string text = String("the comment in quotes");
        if (Message* message = MessageFor(raw)) {
          message->comment = text;
        } else {
          Warn(keyword.line, "CM_ names message " + std::to_string(raw) +
                                 ", which the file does not define; ignored");
        }
      } else if (kind == "SG_") {
        const std::uint64_t raw = Unsigned("the message identifier after CM_ SG_", 0xFFFFFFFFu);
        const std::string name = Identifier("the signal name after the message identifier");
        const std::string text = String("the comment in quotes");
        if (Signal* signal = SignalFor(keyword.line, raw, name, "CM_")) {
          signal->comment = text;
        }
      } else if (kind == "BU_" || kind == "EV_") {
        // Node and environment variable comments are checked for their form and dropped.
        Identifier("the name after CM_ " + kind);
        String("the comment in quotes");
      } else {
        FailAt(keyword.line,
               "expected a string or BU_, BO_, SG_ or EV_ after CM_, found '" + kind + "'");
      }
    }
    Expect(";", "at the end of the comment");
  }

  // VAL_ ID SIGNAL (RAW "TEXT")* ;   (VAL_ NAME ... ; for environment variables)
  void ValueTable(const Token& keyword) {
    // A name in place of the identifier marks the form for environment variables.
    if (Peek().kind == TokenKind::Identifier) {
      SkipStatement(keyword);
      return;
    }
    const std::uint64_t raw = Unsigned("the message identifier after VAL_", 0xFFFFFFFFu);
    const std::string name = Identifier("the signal name after the message identifier");
    auto values = ValueDescriptions(keyword);
    if (Signal* signal = SignalFor(keyword.line, raw, name, "VAL_")) {
      // The stable sort keeps equal keys in file order, so that unique leaves the first text of
      // each: 1 "a", 0 "b", 1 "c" becomes 0 "b", 1 "a". Signal::TextFor depends on both the order
      // and the single keys.
      std::stable_sort(values.begin(), values.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      values.erase(std::unique(values.begin(), values.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   values.end());
      // Replaces the whole table, so a second VAL_ for the same signal is not merged with the
      // first.
      signal->values = std::move(values);
    }
  }

  // SIG_VALTYPE_ ID SIGNAL : 0|1|2 ;   (1 a 32-bit float, 2 a 64-bit one)
  void ValueType(const Token& keyword) {
    const std::uint64_t raw = Unsigned("the message identifier after SIG_VALTYPE_", 0xFFFFFFFFu);
    const std::string name = Identifier("the signal name after the message identifier");
    // The colon is optional here.
    if (PeekIs(":")) {
      Take();
    }
    const std::uint64_t type =
        Unsigned("the value type 0, 1 (32-bit float) or 2 (64-bit float)", 2);
    Expect(";", "after the value type");
    Signal* signal = SignalFor(keyword.line, raw, name, "SIG_VALTYPE_");
    if (signal == nullptr) {
      return;
    }
    signal->kind = type == 1   ? ValueKind::Float32
                   : type == 2 ? ValueKind::Float64
                               : ValueKind::Integer;
    // Used only for types 1 and 2. A float has to fill its format exactly, so type 1 on a 16-bit
    // signal is an error; type 0 leaves the length free.
    const unsigned bits = type == 1 ? 32 : 64;
    if (type != 0 && signal->length != bits) {
      FailAt(keyword.line, "expected a " + std::to_string(bits) + "-bit signal for value type " +
                               std::to_string(type) + ", but " + name + " has " +
                               std::to_string(signal->length) + " bits");
    }
  }

  // SG_MUL_VAL_ ID SIGNAL MULTIPLEXER LOW-HIGH[, LOW-HIGH]* ;
  void MultiplexRanges(const Token& keyword) {
    const std::uint64_t raw = Unsigned("the message identifier after SG_MUL_VAL_", 0xFFFFFFFFu);
    const std::string name = Identifier("the signal name after the message identifier");
    const std::string multiplexer = Identifier("the multiplexer's name after the signal name");
    std::vector<ValueRange> ranges;
    do {
      // In the first round there is no comma to take; later rounds are entered only when the loop
      // condition has seen one. So at least one range is always required.
      if (!ranges.empty()) {
        Take(); // the ','
      }
      ValueRange range{};
      range.low = Unsigned("a value range LOW-HIGH", UINT64_MAX);
      // "3-5" reads as the numbers 3 and -5.
      if (PeekIs("-")) {
        // The spaced form, as in 3 - 5, where the minus is a token of its own.
        Take();
        range.high = Unsigned("the upper end of the value range", UINT64_MAX);
      } else if (Peek().kind == TokenKind::Number && Peek().text.front() == '-') {
        const Token& high = Take();
        // Starts one character in to leave out the minus, which the scanner joined to the upper
        // end: 3-5 gives low 3 and high 5.
        const auto [end, error] =
            std::from_chars(high.text.data() + 1, high.text.data() + high.text.size(), range.high);
        if (error != std::errc() || end != high.text.data() + high.text.size()) {
          Fail(high, "the upper end of the value range");
        }
      } else {
        Fail(Peek(), "'-' and the upper end of the value range");
      }
      // Equal ends are fine and stand for a single value, as in 4-4.
      if (range.high < range.low) {
        FailAt(keyword.line, "expected a value range whose upper end is not below its lower end");
      }
      ranges.push_back(range);
    } while (PeekIs(","));
    Expect(";", "after the value ranges");
    if (Signal* signal = SignalFor(keyword.line, raw, name, "SG_MUL_VAL_")) {
      if (!signal->isMultiplexed) {
        FailAt(keyword.line,
               "expected a multiplexed signal (mN) in SG_MUL_VAL_, but " + name + " is not one");
      }
      signal->multiplexerName = multiplexer;
      // Appends, so several statements for one signal add up their ranges, while the multiplexer's
      // name is that of the last one.
      signal->selectors.insert(signal->selectors.end(), ranges.begin(), ranges.end());
      // The address serves as the key for Finish, which needs this line for its error.
      mulValLines_[signal] = keyword.line;
    }
  }

  // ---- after the last statement ----

  void Finish() {
    for (std::size_t m = 0; m < db_.messages.size(); ++m) {
      Message& message = db_.messages[m];
      int top = -1;
      for (std::size_t i = 0; i < message.signals.size(); ++i) {
        // The default multiplexer is the first one that is not multiplexed itself. It is searched
        // for before the signals are linked, because it may stand below them.
        if (message.signals[i].isMultiplexer && !message.signals[i].isMultiplexed) {
          top = top < 0 ? static_cast<int>(i) : top;
        }
      }
      for (Signal& signal : message.signals) {
        Place(signal);
        if (!signal.isMultiplexed) {
          continue;
        }
        const unsigned line = signalLines_[{static_cast<int>(m), signal.name}];
        if (!signal.multiplexerName.empty()) {
          // A name from SG_MUL_VAL_ takes precedence over the default and may point to a
          // multiplexer that is itself multiplexed, which is how nested levels arise.
          signal.multiplexer = message.SignalIndex(signal.multiplexerName);
          if (signal.multiplexer < 0 ||
              !message.signals[static_cast<std::size_t>(signal.multiplexer)].isMultiplexer) {
            FailAt(mulValLines_[&signal], "expected a multiplexer (M or mNM) of message " +
                                              message.name + ", found " + signal.multiplexerName);
          }
        } else {
          if (top < 0) {
            FailAt(line, "expected a multiplexer signal (M) in message " + message.name +
                             " for the multiplexed signal " + signal.name);
          }
          // Without SG_MUL_VAL_, the number in the indicator is the one selecting value: m3 gets
          // the range 3 to 3. Such signals thus have the same form as those with explicit ranges.
          signal.multiplexer = top;
          signal.selectors = {{signal.multiplexValue, signal.multiplexValue}};
        }
      }
      // A chain of multiplexers must end at one that is not multiplexed itself.
      for (std::size_t i = 0; i < message.signals.size(); ++i) {
        // Needs the links of all the message's signals, hence a second loop. From each signal it
        // follows the multiplexer indexes until one is negative. A path without a circle visits
        // each signal at most once, so more steps than there are signals prove a circle, as when A
        // selects B and B selects A.
        int at = static_cast<int>(i);
        for (std::size_t steps = 0; at >= 0; ++steps) {
          if (steps > message.signals.size() ||
              at == message.signals[static_cast<std::size_t>(at)].multiplexer) {
            FailAt(signalLines_[{static_cast<int>(m), message.signals[i].name}],
                   "expected multiplexers that do not select each other in message " +
                       message.name);
          }
          at = message.signals[static_cast<std::size_t>(at)].multiplexer;
        }
      }
    }
  }

  // The bytes a signal occupies. Intel signals count bits upwards from the least
  // significant bit of byte 0; Motorola ones start at their most significant bit and go
  // on into the next byte's most significant bit, which in big-endian order is simply
  // the next bit. As one big-endian run, bit b of byte n is bit 8n + 7 - b.
  static void Place(Signal& signal) {
    const unsigned length = signal.length;
    if (signal.order == ByteOrder::Intel) {
      // Example with start bit 12 and length 8: last is 19, so the signal begins in byte 1, covers
      // 2 bytes, is shifted by 4 and needs a payload of 3 bytes.
      const unsigned last = signal.startBit + length - 1;
      signal.firstByte = signal.startBit / 8;
      // Can reach 9, as when 64 bits do not start on a byte boundary: start bit 1 ends at bit 64,
      // in byte 8.
      signal.byteCount = last / 8 - signal.firstByte + 1;
      signal.shift = signal.startBit % 8;
      signal.bytesNeeded = last / 8 + 1;
    } else {
      // Example with start bit 3 and length 8: first is 0 + 7 - 3 = 4 and last is 11, so the
      // signal covers bytes 0 and 1.
      const unsigned first = signal.startBit / 8 * 8 + 7 - signal.startBit % 8;
      const unsigned last = first + length - 1;
      signal.firstByte = first / 8;
      signal.byteCount = last / 8 - signal.firstByte + 1;
      // Counts the unused bits below the signal in its last byte: with last at 11 it is 7 - 3 = 4.
      // For Intel signals the shift refers to the first byte instead, which holds their lowest
      // bits.
      signal.shift = 7 - last % 8;
      signal.bytesNeeded = last / 8 + 1;
    }
  }

  // Not owned; the tokens without escapes point into it.
  std::string_view text_;
  Database db_;
  std::vector<Token> tokens_;
  std::deque<std::string> strings_; // strings whose escapes were resolved
  Token end_;
  // Index of the next unread token; it only moves forward.
  std::size_t next_ = 0;
  // An index rather than a pointer, as messages may move when the vector grows; -1 means no
  // message is open.
  int current_ = -1; // the message the SG_ lines belong to
  std::set<std::string> warnedUnknown_;
  std::map<std::pair<int, std::string>, unsigned> signalLines_;
  // Keyed by address, which relies on a message's signals staying in place once SG_MUL_VAL_ has
  // referred to one of them.
  std::map<const Signal*, unsigned> mulValLines_;
};

} // namespace

// The text has to stay alive only during the call. Text without any statements gives a database
// without messages, not an error.
Database ParseDbc(std::string_view text, const std::string& file) {
  return Parser(text, file).Run();
}

Database ReadDbcFile(const std::string& path) {
  // Binary mode hands the bytes over unchanged; the tokenizer deals with carriage returns itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw DbcError(Located(path, std::string("cannot open the file: ") + std::strerror(errno)));
  }
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration. The whole file is held in memory, as the tokens refer to it until parsing is
  // done.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    throw DbcError(Located(path, "cannot read the file"));
  }
  return ParseDbc(text, path);
}

} // namespace canfdhost::dbc
