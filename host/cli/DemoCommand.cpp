#include "DemoCommand.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sys/resource.h>
#include <unistd.h>

#include "Capture.h"
#include "HostError.h"
#include "PrintDecode.h"
#include "VcdWriter.h"

namespace canfdhost {

namespace {

// The smallest power of ten at least ten times the analyzer's minimum: plenty of
// samples per bit, and a VCD time scale that holds every sample exactly.
U32 DefaultDemoRate(U32 minimum) {
  U64 rate = 1;
  while (rate < 10ull * minimum && rate * 10 <= kMaxSampleRate) {
    rate *= 10;
  }
  return static_cast<U32>(rate);
}

// What a simulated cycle costs until its records are printed: its edges, twice while
// the line is handed over, its 43 records and its bit markers in the result stores,
// and its printed text (measured: 11 KiB for a table, 20 KiB for JSON lines).
constexpr U64 kBytesPerCycle = 24 << 10;

// The memory this process may still take: what the system has available, and no more
// than its address-space limit leaves. Nothing known: no bound.
U64 AvailableMemory() {
  U64 available = ~U64{0};
  if (std::ifstream meminfo("/proc/meminfo"); meminfo) {
    std::string key;
    U64 kib = 0;
    std::string unit;
    while (meminfo >> key >> kib >> unit) {
      if (key == "MemAvailable:") {
        available = kib << 10;
        break;
      }
    }
  }
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    U64 pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const U64 used = pages * static_cast<U64>(::sysconf(_SC_PAGESIZE));
    available = std::min<U64>(available, limit.rlim_cur > used ? limit.rlim_cur - used : 0);
  }
  return available;
}

// Refuses, before simulating, a line whose decode would not fit in memory: the whole
// line is built first, and the machine would run out before anything is printed.
void CheckDemoFits(const DemoArgs& demo, U64 cycles) {
  const U64 available = AvailableMemory();
  if (cycles <= available / kBytesPerCycle) {
    return;
  }
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  char text[160];
  std::snprintf(
      text, sizeof text, "would take about %.1f GiB of memory, and %.1f GiB are available",
      static_cast<double>(cycles) * kBytesPerCycle / kGiB, static_cast<double>(available) / kGiB);
  const std::string what = demo.samples > 0 ? "--samples " + std::to_string(demo.samples) + " (" +
                                                  std::to_string(cycles) + " cycles)"
                                            : "--cycles " + std::to_string(cycles);
  throw UsageError(what + " " + text + "; at most " + std::to_string(available / kBytesPerCycle) +
                   " cycles fit");
}

// The simulated line: `demo.samples` samples, or `demo.cycles` whole cycles.
ChannelCapture Simulate(Analyzer& simulator, U32 rate, const DemoArgs& demo, ProgressBar& bar) {
  // The generator extends its line by whole cycles up to the sample asked for, so one
  // sample past the current end asks for exactly one more cycle.
  simulator.SetSimulationSampleRate(rate);
  SimulationChannelDescriptor* simulated = nullptr;
  if (simulator.GenerateSimulationData(0, rate, &simulated) < 1 || simulated == nullptr) {
    throw InputError("the plug-in's simulation gave no channel");
  }
  U64 cycles = demo.cycles;
  if (demo.samples > 0) {
    // One cycle made now tells how many the samples take; the line asked for reaches
    // past it anyway, so it stays the same.
    cycles = 1;
    const U64 before = simulated->GetCurrentSampleNumber();
    if (demo.samples > before) {
      simulator.GenerateSimulationData(before + 1, rate, &simulated);
      const U64 cycle = std::max<U64>(simulated->GetCurrentSampleNumber() - before, 1);
      cycles += (demo.samples - before + cycle - 1) / cycle;
    }
  }
  CheckDemoFits(demo, cycles);
  bar.Start("simulating");
  if (demo.samples > 0) {
    simulator.GenerateSimulationData(demo.samples, rate, &simulated);
  } else {
    for (U64 cycle = 0; cycle < demo.cycles; ++cycle) {
      const U64 before = simulated->GetCurrentSampleNumber();
      simulator.GenerateSimulationData(before + 1, rate, &simulated);
      if (simulated == nullptr || simulated->GetCurrentSampleNumber() <= before) {
        throw InputError("the plug-in's simulation does not advance");
      }
      bar.Update(cycle + 1, demo.cycles);
    }
  }
  bar.Finish();
  ChannelCapture line = simulated->ToCapture();
  if (demo.samples > 0) {
    LineBuilder cut;
    cut.Set(0, line.initialState);
    BitState level = line.initialState;
    for (U64 sample : line.transitions) {
      level = InvertBitState(level);
      cut.Set(sample, level);
    }
    line = cut.Finish(demo.samples - 1);
  }
  return line;
}

// The simulated line as a VCD file, signal CAN. Throws OutputError.
void WriteDemoVcd(const std::string& path, const ChannelCapture& line, U32 rate, U32 header_rate) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) {
    WriteVcd(file, line, rate, "CAN",
             "CAN_FD simulation by canfd demo, header rate " + std::to_string(header_rate) +
                 " bit/s, " + std::to_string(rate) + " samples per second");
    file.close();
  }
  if (!file) {
    throw OutputError(
        Located(path, std::string("cannot write the VCD file: ") + std::strerror(errno)));
  }
}

} // namespace

CLI::App* AddDemoCommand(CLI::App& app, CommonArgs& common, DemoArgs& args) {
  CLI::App* command = app.add_subcommand(
      "demo", "Decode the plug-in's own simulated CAN traffic: five frames a cycle (classic "
              "data and remote frames, one broken off by an error flag) and print the records");
  command
      ->add_option("--cycles", args.cycles, "Simulate this many cycles of five frames (default: 1)")
      ->check(Quiet(CLI::Range(U64{1}, U64{1000000})))
      ->type_name("N");
  command
      ->add_option("--samples", args.samples,
                   "Simulate exactly this many samples instead (the last frame may be cut)")
      ->check(Quiet(CLI::Range(U64{1}, U64{1} << 40)))
      ->type_name("N")
      ->excludes("--cycles");
  command
      ->add_option("--sample-rate", common.sampleRate,
                   "Samples per second of the simulated line, e.g. 40M (default: the "
                   "smallest power of ten at least ten times the analyzer's minimum, "
                   "100 MHz at 1 Mbit/s)")
      ->type_name("HZ");
  command
      ->add_option("--write-vcd", args.writeVcd,
                   "Also save the simulated line as a VCD file (signal 'CAN') that "
                   "waveform viewers and 'canfd decode' open")
      ->type_name("FILE");
  AddCommonOptions(*command, common);
  return command;
}

int RunDemo(const CommonArgs& args, const DemoArgs& demo, std::ostream& out, std::ostream& err,
            ProgressBar& bar) {
  const std::optional<U32> requested_rate = SampleRateOption(args.sampleRate);
  const DecoderRequest request = MakeRequest(args);
  const std::unique_ptr<Plugin> plugin = LoadPlugin(args);
  HostReports reports;
  const Channel channel = HostChannel(0);

  AnalyzerHandle simulator = plugin->Create();
  if (request.settingsString) {
    LoadSettingsString(*simulator, *request.settingsString, reports);
  }
  const AcceptedSettings accepted = ApplySettings(*simulator, channel, request);
  if (args.printSettings) {
    out << accepted.settingsString << '\n';
    return 0;
  }
  CheckOutputOptions(args, "", demo.writeVcd);
  const std::unique_ptr<const dbc::SignalDatabase> database = LoadDatabases(args, err);
  const U32 rate =
      requested_rate ? *requested_rate : DefaultDemoRate(simulator->GetMinimumSampleRateHz());

  ChannelCapture line = Simulate(*simulator, rate, demo, bar);
  WarnOfPluginReports(reports, err);

  if (!demo.writeVcd.empty()) {
    WriteDemoVcd(demo.writeVcd, line, rate, accepted.headerRate);
  }

  // A fresh analyzer decodes the line, with the simulator's settings.
  AnalyzerHandle decoder = plugin->Create();
  LoadSettingsString(*decoder, accepted.settingsString, reports);
  const AcceptedSettings same = ApplySettings(*decoder, channel, DecoderRequest{});
  Line simulated_line{std::move(line), rate, 0, "simulation", "CAN"};
  return DecodeAndPrint(*plugin, *decoder, same, std::move(simulated_line), args, out, err, bar,
                        reports, database.get());
}

} // namespace canfdhost
