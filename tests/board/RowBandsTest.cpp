// The bands of row-wise work: every row runs exactly once, in bands no
// smaller than asked, whoever runs them: helpers, the caller taking over
// a late helper's band, a second caller, or a call from inside a band.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/RowBands.h"

namespace zelboard {
namespace {

// Runs one call and checks what it did with the rows.
void expectEveryRowOnce(RowBands &bands, int rows, int minRows) {
    std::vector<std::atomic<int>> runs(static_cast<size_t>(rows));
    std::mutex mutex;
    std::vector<std::pair<int, int>> seen;
    bands.run(rows, minRows, [&](int first, int end) {
        for (int row = first; row < end; ++row) runs[row].fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(first, end);
    });
    for (int row = 0; row < rows; ++row) ASSERT_EQ(runs[row].load(), 1) << "row " << row;
    for (auto [first, end] : seen) {
        EXPECT_LT(first, end);
        if (seen.size() > 1) {
            EXPECT_GE(end - first, minRows);
        }
    }
    EXPECT_LE(static_cast<int>(seen.size()), bands.helpers() + 1);
}

TEST(RowBands, EveryRowRunsOnceInBandsOfTheSizeAsked) {
    for (int helpers : {0, 1, 3, 7}) {
        RowBands bands(helpers);
        EXPECT_EQ(bands.helpers(), helpers);
        for (int rows : {1, 2, 7, 25, 49, 50, 480, 525, 1081})
            for (int minRows : {1, 25, 600}) {
                SCOPED_TRACE("helpers " + std::to_string(helpers) + ", rows " +
                             std::to_string(rows) + ", at least " + std::to_string(minRows));
                expectEveryRowOnce(bands, rows, minRows);
            }
    }
}

// Calls in quick succession, as the stages of frames follow each other:
// a helper still looking at one call while the next is set up must not
// run a band of either twice, or one of a call that has returned.
TEST(RowBands, CallsInQuickSuccessionKeepTheirRowsApart) {
    RowBands bands(3);
    for (int call = 0; call < 3000; ++call) {
        const int rows = 8 + call % 97;
        std::vector<int> owner(static_cast<size_t>(rows), -1);
        bands.run(rows, 2, [&owner, call](int first, int end) {
            for (int row = first; row < end; ++row) owner[row] = owner[row] == -1 ? call : -2;
        });
        for (int row = 0; row < rows; ++row) ASSERT_EQ(owner[row], call) << "call " << call;
    }
}

TEST(RowBands, SecondCallersAndCallsFromInsideABandRunAlone) {
    RowBands bands(3);
    std::atomic<bool> failed{false};
    auto caller = [&] {
        for (int call = 0; call < 500 && !failed; ++call) {
            std::vector<std::atomic<int>> runs(200);
            bands.run(200, 10, [&](int first, int end) {
                for (int row = first; row < end; ++row) runs[row].fetch_add(1);
                // A band that needs banded work of its own.
                std::vector<std::atomic<int>> inner(40);
                bands.run(40, 4, [&](int a, int b) {
                    for (int i = a; i < b; ++i) inner[i].fetch_add(1);
                });
                for (auto &n : inner) failed = failed || n.load() != 1;
            });
            for (auto &n : runs) failed = failed || n.load() != 1;
        }
    };
    std::thread other(caller);
    caller();
    other.join();
    EXPECT_FALSE(failed.load());
}

// A lone call made with runNow is shared out at once (the caller's first
// band waits until a helper has run another); one that cannot be, made
// while the helpers serve a call or with no helpers, runs nothing.
TEST(RowBands, ALoneCallRunNowIsSharedOutOrRefused) {
    RowBands bands(3);
    std::atomic<int> helped{0};
    std::atomic<bool> innerRan{false}, innerRefused{false};
    std::vector<std::atomic<int>> runs(4);
    const bool ran = bands.runNow(4, 1, [&](int first, int end) {
        for (int band = first; band < end; ++band) {
            runs[band].fetch_add(1);
            if (band != 0) {
                helped.fetch_add(1);
                continue;
            }
            innerRefused = !bands.runNow(8, 1, [&](int, int) { innerRan = true; });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (helped.load() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        }
    });
    EXPECT_TRUE(ran);
    EXPECT_GT(helped.load(), 0);
    for (auto &n : runs) EXPECT_EQ(n.load(), 1);
    EXPECT_TRUE(innerRefused.load());
    EXPECT_FALSE(innerRan.load());

    RowBands none(0);
    bool noneRan = false;
    EXPECT_FALSE(none.runNow(8, 1, [&](int, int) { noneRan = true; }));
    EXPECT_FALSE(noneRan);
}

}  // namespace
}  // namespace zelboard
