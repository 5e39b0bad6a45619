// Fuzz target: the VCD reader. The input's first byte holds the options of
// ReaderTarget.h, the rest is the file.
#include "ReaderTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string& path = reader_target::TempPath(".vcd");
  reader_target::WriteFile(path, data + 1, size - 1);
  reader_target::ReadAndCheck(path, canfdhost::CaptureFormat::Vcd, data[0]);
  return 0;
}
