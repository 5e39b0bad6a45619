/*
 * Wraps dlopen and dlsym so that failure comes back as null plus a text.
 */
#include "LoadedLibrary.h"

#include <dlfcn.h>

namespace canfdhost {

void* OpenLibrary(const char* file, std::string& problem) {
  // RTLD_NOW resolves undefined functions here, so a missing one fails the open, not a later call.
  void* const library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    problem = reason != nullptr ? reason : std::string(file) + " could not be loaded";
  }
  return library;
}

void* FindFunction(void* library, const char* name, std::string& problem) {
  ::dlerror();
  void* const address = ::dlsym(library, name);
  if (address == nullptr) {
    // Null if the symbol's own address is null, as older errors were cleared before the lookup.
    const char* reason = ::dlerror();
    problem = reason != nullptr ? reason : std::string(name) + " was not found";
  }
  return address;
}

} // namespace canfdhost
