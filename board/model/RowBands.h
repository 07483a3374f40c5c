// Row-wise picture work (making, converting, scaling whole frames) split
// into bands of lines that a few threads run side by side.  The calling
// thread runs a band too and returns once every band has run, so a call
// costs it no more than doing the work alone would; it waits only on
// work in this process, never on a server or a client.
//
// A picture's lines go to the same threads from one stage to the next
// (band k of every call to helper k), so that the lines one stage writes
// are still in the cache of the thread that reads them in the next; the
// caller takes over the bands of helpers that are late.  Only calls that
// follow each other closely are shared out, the stages of frames painted
// as fast as they come; an occasional call runs on the caller alone.
// Helpers that finish spin a short while for the next call and then
// sleep.  A call made while another
// runs (from another thread, or from inside a band) runs its bands alone.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace zelboard {

class RowBands {
public:
    // `helpers` threads besides the caller; none runs everything inline.
    explicit RowBands(int helpers);
    ~RowBands();
    RowBands(const RowBands &) = delete;
    RowBands &operator=(const RowBands &) = delete;

    // The board's own: helpers when the process may run on cores to
    // spare, none on fewer than four.
    static RowBands &shared();

    // Calls work(first, end) for bands covering rows [0, rows), each of at
    // least `minRows` rows unless all rows are fewer, every row exactly
    // once; returns when all have run.  `work` must not throw.
    template <typename Work>
    void run(int rows, int minRows, Work &&work) {
        runBands(rows, minRows, &callWork<std::remove_reference_t<Work>>, &work);
    }

    // The same, shared out however long ago the last call came, and the
    // helpers sleep as soon as they are done: for one long job that its
    // caller waits for.  False, with nothing run, when it cannot be shared
    // out (no helpers, fewer rows than two bands, the helpers serving
    // another call), for the caller to do the job its own way.
    template <typename Work>
    bool runNow(int rows, int minRows, Work &&work) {
        return runBands(rows, minRows, &callWork<std::remove_reference_t<Work>>, &work, true);
    }

    int helpers() const { return static_cast<int>(threads_.size()); }

private:
    using BandFn = void (*)(void *context, int first, int end);
    template <typename Work>
    static void callWork(void *context, int first, int end) {
        (*static_cast<Work *>(context))(first, end);
    }
    // False when `now` and it ran nothing (see runNow).
    bool runBands(int rows, int minRows, BandFn fn, void *context, bool now = false);
    // Runs band `band` of the posted call unless another thread took it.
    void runBand(int band);
    void helperLoop(int index);

    std::vector<std::thread> threads_;
    std::atomic<bool> serving_{false};  // the helpers serve a call
    std::atomic<int64_t> lastCall_{0};   // when the last call came, steady clock
    // Even while a call is posted and stable, odd while one is being set
    // up; helpers read the call only while counted in `looking_` and the
    // generation they saw still stands.
    std::atomic<uint32_t> generation_{0};
    std::atomic<int> looking_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> linger_{true};  // helpers spin for a next call after this one
    // The posted call.
    BandFn fn_ = nullptr;
    void *context_ = nullptr;
    int rows_ = 0, bands_ = 0;
    std::atomic<uint32_t> taken_{0};  // a bit per band
    std::atomic<int> bandsLeft_{0};
};

// The processors this process may run on (its CPU affinity).
int usableCores();

// Lines of a band of a picture `width` pixels wide: enough pixels that
// handing a band over costs little beside its work.
inline int bandRows(int width) { return std::max(1, 16384 / std::max(1, width)); }

}  // namespace zelboard
