// Shared libraries opened when they are first needed rather than at start-up: a run
// that never reads a sigrok session or writes a pcap file does not load libzip or
// libpcap, nor the dozen libraries they bring with them, each of which costs every start
// of the program time to map and relocate.
#pragma once

#include <cstddef>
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

// Binds functions of one library in turn; after the first that is missing, the rest
// are left unbound and `problem` says why.
class FunctionBinder {
public:
  FunctionBinder(void* opened, std::string& why) : library(opened), problem(why) {}
  template <typename Function> FunctionBinder& operator()(const char* name, Function*& function) {
    bound = bound && BindFunction(library, name, function, problem);
    ++count;
    return *this;
  }
  bool Bound() const { return bound; }
  std::size_t Count() const { return count; }

private:
  void* library;
  std::string& problem;
  bool bound = true;
  std::size_t count = 0;
};

// A library's functions, bound once when first needed: `problem` says why they cannot
// be used, empty when they can.
template <typename Calls> struct LoadedCalls {
  Calls calls;
  std::string problem;
};

// Opens `file` and has `bind` (called with a FunctionBinder and the Calls to fill) bind
// the functions of `Calls`: a struct of function pointers only, every one of them, so
// that one left out is found here rather than called as null.
template <typename Calls, typename Bind> LoadedCalls<Calls> LoadCalls(const char* file, Bind bind) {
  LoadedCalls<Calls> loaded;
  std::string problem;
  void* const library = OpenLibrary(file, problem);
  if (library != nullptr) {
    FunctionBinder binder(library, problem);
    bind(binder, loaded.calls);
    if (binder.Bound() && binder.Count() * sizeof(void (*)()) == sizeof(Calls)) {
      return loaded;
    }
    if (binder.Bound()) {
      problem = "not every function of " + std::string(file) + " was bound";
    }
  }
  loaded.problem = problem.empty() ? std::string(file) + " could not be used" : problem;
  return loaded;
}

} // namespace canfdhost
