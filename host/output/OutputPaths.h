// The files a decode or the demo is asked to write, checked before anything is decoded:
// that each can be written, and that no two of them, and none of them and the capture
// being read, are the same file. The checks create, open for writing and remove
// nothing, so a symbolic link stays a link and the reader of a named pipe is not sent
// an end of file before the output has begun.
#pragma once

#include <string>
#include <vector>

namespace canfdhost {

struct OutputTarget {
  std::string option; // "--export"
  std::string path;
  std::string what; // "export file", as errors name it
};

// Throws OutputError ("PATH: cannot write the export file: REASON") when the target
// cannot be written: a directory, a missing folder, no permission, a read-only file
// system.
void CheckWritable(const OutputTarget& target);

// The first clash as one line ("--export and --pcap name the same file: a"), or an
// empty text. `capture` is the file being decoded ("-": standard input, "": none).
// Devices and named pipes may be shared by several outputs; regular files may not.
std::string SameFileClash(const std::vector<OutputTarget>& targets, const std::string& capture);

} // namespace canfdhost
