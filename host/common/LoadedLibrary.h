// Shared libraries opened when they are first needed rather than at start-up: a run
// that never reads a sigrok session or writes a pcap file does not load libzip or
// libpcap, nor the dozen libraries they bring with them, each of which costs every start
// of the program time to map and relocate.
#pragma once

#include <cstring>
#include <string>

namespace canfdhost {

// Opens the library `file` (a name the dynamic loader resolves: the library's SONAME);
// null, with the loader's reason in `problem`, when it cannot. The library stays loaded
// until the program ends.
void* OpenLibrary(const char* file, std::string& problem);

// The address of the function `name` in `library`; null, with the reason in `problem`,
// when it has none.
void* FindFunction(void* library, const char* name, std::string& problem);

// Sets `function` to the function `name` of `library`; false, with the reason in
// `problem`, when it has none.
template <typename Function>
bool BindFunction(void* library, const char* name, Function*& function, std::string& problem) {
  void* const address = FindFunction(library, name, problem);
  static_assert(sizeof function == sizeof address, "function and object pointers differ");
  std::memcpy(&function, &address, sizeof function);
  return address != nullptr;
}

} // namespace canfdhost
