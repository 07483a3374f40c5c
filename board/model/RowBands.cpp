#include "model/RowBands.h"

#include <chrono>
#include <sched.h>

namespace zelboard {

namespace {

// How long a helper that ran its band looks for the next call before it
// sleeps: long enough to catch the next stage of the same frame.
constexpr auto kSpin = std::chrono::microseconds(50);
// A call that follows the last by more runs on the caller alone: waking
// the helpers for an occasional frame costs more CPU than it saves time.
constexpr auto kBusyGap = std::chrono::milliseconds(1);
// Bands are claimed through the bits of one word.
constexpr int kMostBands = 32;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

RowBands::RowBands(int helpers) {
    helpers = std::clamp(helpers, 0, kMostBands - 1);
    for (int i = 0; i < helpers; ++i) threads_.emplace_back([this, i] { helperLoop(i + 1); });
}

RowBands::~RowBands() {
    stopping_.store(true);
    generation_.fetch_add(2);
    generation_.notify_all();
    for (auto &thread : threads_) thread.join();
}

int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

RowBands &RowBands::shared() {
    static RowBands bands([] {
        // Up to half of the cores the board may run on (its affinity,
        // not the machine's count), the caller's included; the others are
        // for the server, its clients and the board's other threads.
        return std::clamp(usableCores() / 2 - 1, 0, 7);
    }());
    return bands;
}

bool RowBands::runBands(int rows, int minRows, BandFn fn, void *context, bool now) {
    if (rows <= 0) return true;
    const int bands = std::min(helpers() + 1, rows / std::max(1, minRows));
    const auto at = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto last = lastCall_.exchange(at, std::memory_order_relaxed);
    const bool busy = now || at - last < std::chrono::steady_clock::duration(kBusyGap).count();
    if (bands < 2 || !busy || serving_.exchange(true, std::memory_order_acquire)) {
        if (now) return false;
        fn(context, 0, rows);
        return true;
    }
    // Set the call up while no helper reads it: helpers that still look
    // at the last one leave first.
    generation_.fetch_add(1);
    while (looking_.load() != 0) relax();
    fn_ = fn;
    context_ = context;
    rows_ = rows;
    bands_ = bands;
    linger_.store(!now, std::memory_order_relaxed);
    taken_.store(0);
    bandsLeft_.store(bands);
    generation_.fetch_add(1);
    generation_.notify_all();
    for (int band = 0; band < bands; ++band) runBand(band);
    while (bandsLeft_.load(std::memory_order_acquire) != 0) relax();
    serving_.store(false, std::memory_order_release);
    return true;
}

void RowBands::runBand(int band) {
    if (band >= bands_) return;
    const uint32_t bit = 1u << band;
    if (taken_.fetch_or(bit) & bit) return;
    const int first = static_cast<int>(static_cast<long>(rows_) * band / bands_);
    const int end = static_cast<int>(static_cast<long>(rows_) * (band + 1) / bands_);
    fn_(context_, first, end);
    bandsLeft_.fetch_sub(1, std::memory_order_release);
}

void RowBands::helperLoop(int index) {
    uint32_t seen = 0;
    for (;;) {
        uint32_t now = generation_.load();
        // A lone call (runNow) has no next stage to catch.
        auto until = std::chrono::steady_clock::now() +
                     (linger_.load(std::memory_order_relaxed) ? kSpin : std::chrono::microseconds(0));
        for (unsigned looks = 1; (now == seen || (now & 1)) && !stopping_.load(); ++looks) {
            if (looks % 64 == 0 && std::chrono::steady_clock::now() > until)
                generation_.wait(now);
            else
                relax();
            now = generation_.load();
        }
        if (stopping_.load()) return;
        looking_.fetch_add(1);
        if (generation_.load() == now) runBand(index);
        looking_.fetch_sub(1);
        seen = now;
    }
}

}  // namespace zelboard
