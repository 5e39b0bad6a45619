// A progress bar on standard error, drawn only when that is a terminal; and, when
// asked, the time each task took.
#pragma once

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>

#include "AnalyzerTypes.h"

namespace canfdhost {

class ProgressBar {
public:
  ProgressBar(std::ostream& err, bool draw) : out(err), enabled(draw) {}
  ~ProgressBar() { Finish(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // From now on, the end of each task writes "canfd: LABEL took S s".
  void ShowTimes() { showTimes = true; }

  // Starts a new task; the previous one's bar is cleared.
  void Start(const std::string& label);
  // Safe from any one thread at a time; redraws at most ten times a second. A total of
  // 0 means unknown: the amount done is shown instead of a bar.
  void Update(U64 done, U64 total);
  // Clears the bar's line; ends the task.
  void Finish();

private:
  std::ostream& out;
  bool enabled;
  bool drawn = false;
  bool showTimes = false;
  bool running = false; // a task started and not yet finished
  std::chrono::steady_clock::time_point started{};
  std::string label;
  int lastPermille = -1;
  std::chrono::steady_clock::time_point lastDraw{};
  std::mutex mutex;
};

} // namespace canfdhost
