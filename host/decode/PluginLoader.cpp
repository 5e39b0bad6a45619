/*
 * Opens a plug-in library, resolves its three entry points and hands out analyzers that are
 * released through the same library. A Plugin exists only with the library open and the entry
 * points found, so its methods call them without a check. The default path is worked out from
 * where the running program lies.
 */
#include "PluginLoader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "HostError.h"

namespace canfdhost {

namespace {

bool IsFile(const std::string& path) {
  return ::access(path.c_str(), R_OK) == 0;
}

std::string ExecutableDirectory() {
  char buffer[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) {
    return std::string();
  }
  std::string path(buffer, static_cast<std::size_t>(length));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

template <typename Function>
Function Symbol(void* library, const char* name, const std::string& path) {
  ::dlerror();
  // The error state is cleared just before, so a reason read afterwards belongs to this look-up.
  void* address = ::dlsym(library, name);
  if (address == nullptr) {
    const char* reason = ::dlerror();
    throw InputError(
        Located(path, std::string("not an analyzer plug-in: no entry point ") + name +
                          (reason != nullptr ? std::string(" (") + reason + ")" : "")));
  }
  return reinterpret_cast<Function>(address);
}

} // namespace

Plugin::Plugin(const std::string& file) : path(file) {
  // RTLD_NOW makes unresolved functions fail here, with a reason, instead of at their first call.
  // RTLD_LOCAL keeps the plug-in's symbols from serving libraries loaded later.
  library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    throw InputError(Located(path, std::string("cannot load the plug-in: ") +
                                       (reason != nullptr ? reason : "unknown reason")));
  }
  // The destructor does not run when a constructor throws, so the library is closed here.
  try {
    getName = Symbol<const char* (*)()>(library, "GetAnalyzerName", path);
    create = Symbol<Analyzer* (*)()>(library, "CreateAnalyzer", path);
    destroy = Symbol<void (*)(Analyzer*)>(library, "DestroyAnalyzer", path);
  } catch (...) {
    ::dlclose(library);
    throw;
  }
}

Plugin::~Plugin() {
  ::dlclose(library);
}

std::string Plugin::Name() const {
  const char* name = getName();
  return name != nullptr ? name : "";
}

AnalyzerHandle Plugin::Create() const {
  Analyzer* analyzer = create();
  if (analyzer == nullptr) {
    throw InputError(Located(path, "CreateAnalyzer returned no analyzer"));
  }
  return AnalyzerHandle(analyzer, AnalyzerDeleter{destroy});
}

std::string DefaultPluginPath() {
  const std::string directory = ExecutableDirectory();
  if (!directory.empty()) {
    std::string installed = directory + "/" + CANFD_PLUGIN_RELATIVE_PATH;
    if (IsFile(installed)) {
      return installed;
    }
    std::string beside = directory + "/" + CANFD_PLUGIN_FILE_NAME;
    if (IsFile(beside)) {
      return beside;
    }
  }
  // Returned without a look at the disk; a missing file shows when the plug-in is loaded.
  return CANFD_PLUGIN_BUILD_PATH;
}

} // namespace canfdhost
