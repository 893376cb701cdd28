// What the machine charges for memory a process touches for the first time: every iteration
// maps 64 MiB of fresh anonymous memory, writes one byte per 4 KiB page and unmaps it. Counter
// "us_per_page" is the time per page. With huge pages asked for (madvise) the kernel may fill
// the range in 2 MiB steps instead. On bare metal a page costs well under a microsecond; on the
// virtual machines this project is measured on it has cost tens of microseconds, and that
// figure scales everything that allocates fresh memory: compiling, starting test programs,
// large answers.

#include <sys/mman.h>

#include <chrono>
#include <cstddef>

#include <benchmark/benchmark.h>

namespace {

constexpr std::size_t region_bytes = std::size_t{64} << 20;
constexpr std::size_t page_bytes = 4096;

void touch_fresh_memory(benchmark::State& state) {
  const bool huge = state.range(0) != 0;
  std::chrono::duration<double, std::micro> touching{0};
  for (auto _ : state) {
    void* mapped = mmap(nullptr, region_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      return;
    }
    if (huge) madvise(mapped, region_bytes, MADV_HUGEPAGE);
    auto* bytes = static_cast<volatile char*>(mapped);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < region_bytes; at += page_bytes) bytes[at] = 1;
    touching += std::chrono::steady_clock::now() - start;
    munmap(mapped, region_bytes);
  }
  const double pages = static_cast<double>(state.iterations()) * static_cast<double>(region_bytes / page_bytes);
  state.counters["us_per_page"] = touching.count() / pages;
}

BENCHMARK(touch_fresh_memory)->ArgName("huge")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
