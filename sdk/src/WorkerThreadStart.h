// The one place where the library starts a thread. A test puts its own start in place
// to see how the library copes when the system has no thread to give, as when a
// process limit or the address space is used up.
#pragma once

#include <functional>
#include <thread>

#include "AnalyzerTypes.h"

using WorkerThreadStart = std::thread (*)(std::function<void()> body);

// Starts body on a new thread through the start in place; throws std::system_error
// when no thread can be started.
std::thread StartWorkerThread(std::function<void()> body);

// Puts start in place of std::thread's own (nullptr puts that back); returns the start
// it replaces. For tests only.
SDK_API WorkerThreadStart ReplaceWorkerThreadStart(WorkerThreadStart start);
