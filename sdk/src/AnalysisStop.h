// The exception that unwinds an analyzer's worker thread when the capture is used
// up or the host asks the analysis to stop. It derives from nothing, so that an
// analyzer catching std::exception cannot swallow it by accident; only the host
// library throws and catches it.
#pragma once

struct AnalysisStop {
  bool endOfCapture; // true: the capture is used up; false: the host asked to stop
};
