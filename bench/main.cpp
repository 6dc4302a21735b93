// Every benchmark lives in this one program, so they compile as one unit and
// share what they instantiate. Each is started by its own name (the build links
// bench/flood_bench and the others to this program) or named as the first
// argument: vantorel-bench flood_bench 20000 2000 5.
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace vt::bench {
namespace broadcast_bench { int benchMain(int argc, char** argv); }
namespace connection_bench { int benchMain(int argc, char** argv); }
namespace dispatch_bench { int benchMain(int argc, char** argv); }
namespace dispatch_e2e_bench { int benchMain(int argc, char** argv); }
namespace flood_bench { int benchMain(int argc, char** argv); }
namespace panel_bench { int benchMain(int argc, char** argv); }
namespace upload_bench { int benchMain(int argc, char** argv); }
}  // namespace vt::bench

namespace {

struct Bench {
  std::string_view name;
  int (*run)(int argc, char** argv);
};

constexpr Bench kBenches[] = {
    {"broadcast_bench", vt::bench::broadcast_bench::benchMain},
    {"connection_bench", vt::bench::connection_bench::benchMain},
    {"dispatch_bench", vt::bench::dispatch_bench::benchMain},
    {"dispatch_e2e_bench", vt::bench::dispatch_e2e_bench::benchMain},
    {"flood_bench", vt::bench::flood_bench::benchMain},
    {"panel_bench", vt::bench::panel_bench::benchMain},
    {"upload_bench", vt::bench::upload_bench::benchMain},
};

const Bench* find(std::string_view name) {
  for (const auto& b : kBenches)
    if (b.name == name) return &b;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmark sees its own name in argv[0] either way, as when it was a program of its own.
  if (const Bench* b = find(std::filesystem::path(argv[0]).filename().string())) return b->run(argc, argv);
  if (argc > 1)
    if (const Bench* b = find(argv[1])) return b->run(argc - 1, argv + 1);
  std::fprintf(stderr, "usage: vantorel-bench <benchmark> [arguments]\nbenchmarks:");
  for (const auto& b : kBenches) std::fprintf(stderr, " %.*s", static_cast<int>(b.name.size()), b.name.data());
  std::fprintf(stderr, "\n");
  return 2;
}
