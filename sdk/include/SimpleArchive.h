// A text archive for settings strings: items written one after another and read
// back in the same order. Reads return false on a missing or malformed item and
// then leave their target unchanged.
#pragma once

#include <deque>
#include <string>

#include "AnalyzerTypes.h"

class SDK_API SimpleArchive {
public:
  SimpleArchive();
  ~SimpleArchive();
  SimpleArchive(const SimpleArchive&) = delete;
  SimpleArchive& operator=(const SimpleArchive&) = delete;

  // Replaces the archive's text and starts reading from its beginning. Null is empty.
  void SetString(const char* archive_string);
  const char* GetString();

  bool operator<<(U64 data);
  bool operator<<(U32 data);
  bool operator<<(S64 data);
  bool operator<<(S32 data);
  bool operator<<(double data);
  bool operator<<(bool data);
  bool operator<<(const char* data);
  bool operator<<(Channel& data);

  bool operator>>(U64& data);
  bool operator>>(U32& data);
  bool operator>>(S64& data);
  bool operator>>(S32& data);
  bool operator>>(double& data);
  bool operator>>(bool& data);
  // The text stays valid as long as the archive.
  bool operator>>(const char** data);
  bool operator>>(Channel& data);

private:
  bool NextToken(std::string& token);
  void AppendToken(const std::string& token);

  std::string text;
  std::size_t readPosition;
  // End of the token NextToken last found; a read that succeeds moves readPosition here.
  std::size_t tokenEnd;
  std::deque<std::string> readStrings;
};
