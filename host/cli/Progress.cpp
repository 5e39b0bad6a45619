/*
 * Draws one task's progress as a single terminal line that rewrites itself. Start ends the task
 * before it, Update redraws the line when enough has changed, and Finish erases it and, with times
 * switched on, writes how long the task took. One mutex guards the label and the drawing state
 * they share.
 */
#include "Progress.h"

#include <cstdio>

namespace canfdhost {

void ProgressBar::Start(const std::string& text) {
  // Called before the lock is taken: Finish locks the same mutex, which is not recursive.
  Finish();
  std::lock_guard<std::mutex> lock(mutex);
  label = text;
  lastPermille = -1;
  lastDraw = {};
  running = true;
  started = std::chrono::steady_clock::now();
}

void ProgressBar::Update(U64 done, U64 total) {
  if (!enabled) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  const int permille = total == 0
                           ? -1
                           : static_cast<int>(done >= total ? 1000
                                                            : static_cast<double>(done) * 1000.0 /
                                                                  static_cast<double>(total));
  const bool complete = permille == 1000 && lastPermille != 1000;
  // Reaching 1000 skips the time limit, so the full bar is shown once. With an unknown total,
  // permille stays at -1 and only the time limit counts.
  if (!complete && (now - lastDraw < std::chrono::milliseconds(100) ||
                    (permille == lastPermille && total != 0))) {
    return;
  }
  lastDraw = now;
  lastPermille = permille;
  char line[160];
  if (total == 0) {
    std::snprintf(line, sizeof line, "\r%s %.1f MB\x1b[K", label.c_str(),
                  static_cast<double>(done) / 1e6);
  } else {
    constexpr int kWidth = 30;
    char bar[kWidth + 1];
    // Fractions are cut off: 1 of 3 gives permille 333, so 9 marks of 30 and 33%.
    const int filled = permille * kWidth / 1000;
    for (int i = 0; i < kWidth; ++i) {
      bar[i] = i < filled ? '#' : '.';
    }
    bar[kWidth] = '\0';
    std::snprintf(line, sizeof line, "\r%s [%s] %3d%%\x1b[K", label.c_str(), bar, permille / 10);
  }
  out << line << std::flush;
  drawn = true;
}

void ProgressBar::Finish() {
  std::lock_guard<std::mutex> lock(mutex);
  if (drawn) {
    out << "\r\x1b[K" << std::flush;
    drawn = false;
  }
  if (running && showTimes) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::size_t end = label.find_last_not_of(' ');
    char line[160];
    std::snprintf(line, sizeof line, "canfd: %s took %.3f s\n",
                  label.substr(0, end == std::string::npos ? 0 : end + 1).c_str(), seconds);
    out << line << std::flush;
  }
  running = false;
}

} // namespace canfdhost
