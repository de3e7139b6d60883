// Building the host's `appList` from 200 installed desktop entries with
// icons (half PNG, half SVG): cold (a new catalog, nothing drawn yet) and
// warm (the same catalog again), next to listing the entries alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>

#include "core/MainQueue.h"
#include "host/AppRoster.h"
#include "platform/linux/GioAppCatalog.h"

namespace {

namespace fs = std::filesystem;
using namespace lumora;

// Number of desktop entries prepare writes, named with indices 000 through 199.
constexpr int kEntries = 200;

// Nothing runs: the roster is built from the entries and their icons alone.
class NoWindows final : public WindowManager {
 public:
  // Reports ready with no windows and refuses every action, so the roster is built from the
  // entries and their icons alone.
  bool ready() override { return true; }
  std::vector<ManagedWindow> windows() override { return {}; }
  uint32_t activeWindow() override { return 0; }
  std::vector<ScreenRect> displays() override { return {}; }
  std::optional<ScreenRect> workArea(int) override { return std::nullopt; }
  bool activate(uint32_t) override { return false; }
  bool raise(uint32_t) override { return false; }
  bool close(uint32_t) override { return false; }
  bool leaveFullscreen(uint32_t) override { return false; }
  bool place(uint32_t, std::optional<std::pair<int, int>>, std::optional<std::pair<int, int>>) override {
    return false;
  }
};

class NoQueue final : public MainQueue {
 public:
  // post drops every task and postAfter returns an empty pointer. Anything the roster hands to the
  // main queue never runs, so only its synchronous work is timed.
  void post(std::function<void()>) override {}
  std::shared_ptr<DelayedTask> postAfter(std::chrono::milliseconds, std::function<void()>) override { return {}; }
};

// Parent directories are created first so nested icon paths can be written. The stream is a
// temporary, so the file is closed at the end of the statement.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A scratch data dir with the entries and an icon theme; set before GIO's first use.
void prepare() {
  static std::once_flag once;
  // Every benchmark calls prepare, but the directory and environment are set up once per process.
  std::call_once(once, [] {
    // The pid in the folder name keeps concurrent runs apart.
    const auto root = fs::temp_directory_path() / ("lumora-roster-bench-" + std::to_string(::getpid()));
    const auto data = root / "data";
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
    write(data / "icons/hicolor/index.theme",
          "[Icon Theme]\nName=Hicolor\nDirectories=64x64/apps,scalable/apps\n\n[64x64/apps]\nSize=64\n"
          "Type=Threshold\n\n[scalable/apps]\nSize=48\nMinSize=16\nMaxSize=512\nType=Scalable\n");
    for (int i = 0; i < kEntries; ++i) {
      char name[32];
      // %03d zero-pads, so names run 000 to 199 and sort in index order.
      std::snprintf(name, sizeof name, "%03d", i);
      const std::string icon = std::string("icon") + name;
      // Indices where i % 3 is 0 (0, 3, 6, …) get a lowercase name, which mixes cases in the list.
      write(data / "applications" / ("org.example.App" + std::string(name) + ".desktop"),
            "[Desktop Entry]\nType=Application\nName=" + std::string(i % 3 ? "Application " : "application ") + name +
                "\nExec=/bin/true\nIcon=" + icon + "\n");
      std::string pixels = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\"><rect width=\"64\" "
                           "height=\"64\" fill=\"#" + std::to_string(100000 + i) + "\"/><circle cx=\"32\" cy=\"32\" "
                           "r=\"20\" fill=\"#f0c020\"/></svg>\n";
      // Even indices copy the BENCH_ICON PNG into 64x64, and odd ones write the SVG into scalable.
      // For i = 1 the SVG fill is #100001.
      if (i % 2 == 0) {
        fs::create_directories(data / "icons/hicolor/64x64/apps");
        fs::copy_file(fs::path(BENCH_ICON), data / "icons/hicolor/64x64/apps" / (icon + ".png"),
                      fs::copy_options::overwrite_existing);
      } else {
        write(data / "icons/hicolor/scalable/apps" / (icon + ".svg"), pixels);
      }
    }
  });
}

void BM_EntriesOnly(benchmark::State& state) {
  prepare();
  GioAppCatalog catalog;
  for (auto _ : state) benchmark::DoNotOptimize(catalog.apps());
}

// Cold: each iteration builds a new catalog and roster, so every icon is loaded and drawn again.
void BM_RosterColdIcons(benchmark::State& state) {
  prepare();
  NoQueue main;
  size_t bytes = 0;
  for (auto _ : state) {
    auto roster = AppRoster::create(main, std::make_shared<GioAppCatalog>(), std::make_shared<NoWindows>());
    // The size of the last roster built is reported as payload_bytes.
    bytes = roster->roster().size();
  }
  state.counters["payload_bytes"] = double(bytes);
}

void BM_RosterWarmIcons(benchmark::State& state) {
  prepare();
  NoQueue main;
  // Warm: roster() is called once before the loop, so the timed calls reuse the work of that first
  // call.
  auto roster = AppRoster::create(main, std::make_shared<GioAppCatalog>(), std::make_shared<NoWindows>());
  roster->roster();
  size_t bytes = 0;
  for (auto _ : state) bytes = roster->roster().size();
  state.counters["payload_bytes"] = double(bytes);
}

}  // namespace

// Seven repetitions each, reporting only mean, median and spread, because single cold runs vary
// with file caching.
BENCHMARK(BM_EntriesOnly)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_RosterColdIcons)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_RosterWarmIcons)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
