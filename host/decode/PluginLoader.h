// Loads an analyzer plug-in as the host application does: dlopen, then the three
// entry points by their plain names.
#pragma once

#include <memory>
#include <string>

#include "Analyzer.h"

namespace canfdhost {

class Plugin;

struct AnalyzerDeleter {
  void (*destroy)(Analyzer*) = nullptr;
  void operator()(Analyzer* analyzer) const {
    if (destroy != nullptr) {
      destroy(analyzer);
    }
  }
};
using AnalyzerHandle = std::unique_ptr<Analyzer, AnalyzerDeleter>;

class Plugin {
public:
  // Throws InputError naming the file and the loader's reason.
  explicit Plugin(const std::string& path);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const std::string& Path() const { return path; }
  std::string Name() const;
  // A new analyzer, destroyed through the plug-in's own DestroyAnalyzer. Every
  // analyzer must be gone before the plug-in is.
  AnalyzerHandle Create() const;

private:
  std::string path;
  void* library = nullptr;
  const char* (*getName)() = nullptr;
  Analyzer* (*create)() = nullptr;
  void (*destroy)(Analyzer*) = nullptr;
};

// The plug-in next to an installed canfd (../lib/canfd/), else the one beside the
// running program, else the one this build produced.
std::string DefaultPluginPath();

} // namespace canfdhost
