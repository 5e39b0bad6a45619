// The individual capture readers behind OpenCapture.
#pragma once

#include <memory>
#include <string>

#include "Capture.h"
#include "InputFile.h"

namespace canfdhost {

std::unique_ptr<CaptureReader> OpenVcd(std::unique_ptr<InputFile> file);
std::unique_ptr<CaptureReader> OpenCsv(std::unique_ptr<InputFile> file);
std::unique_ptr<CaptureReader> OpenSigrokSession(const std::string& path);

} // namespace canfdhost
