// ZEL_WIDEST_VECTORS before a function whose loops work on generic
// vectors (GCC's vector_size): the function is compiled for AVX2 and for
// the baseline instruction set, and the widest form the processor has is
// picked when the program loads, so that the build needs no -march.  A
// build with ZEL_NO_MULTIVERSION (ThreadSanitizer's, whose hooks an ifunc
// resolver would run before they are set up) has the baseline form alone.
#pragma once

#ifdef ZEL_NO_MULTIVERSION
#define ZEL_WIDEST_VECTORS
#else
#define ZEL_WIDEST_VECTORS __attribute__((target_clones("avx2", "default")))
#endif

// ZEL_SHUFFLE_LANES(a, b, picks): the lanes of the pair {a, b} that the
// vector `picks` names (0 .. 2n - 1 for vectors of n lanes), as GCC's
// __builtin_shuffle gives them.  clang (the fuzz tree's compiler) has no
// shuffle whose picks are a vector, so there it picks lane by lane; a
// macro, since a function would pass wide vectors across a call.
#if defined(__clang__)
#define ZEL_SHUFFLE_LANES(a, b, picks)                                          \
    __extension__({                                                             \
        const auto zelA_ = (a);                                                 \
        const auto zelB_ = (b);                                                 \
        const auto zelPicks_ = (picks);                                         \
        auto zelOut_ = zelA_;                                                   \
        constexpr int zelN_ = sizeof(zelA_) / sizeof(zelA_[0]);                 \
        for (int zelI_ = 0; zelI_ < zelN_; ++zelI_) {                           \
            const int zelK_ = static_cast<int>(zelPicks_[zelI_]) & (2 * zelN_ - 1); \
            zelOut_[zelI_] = zelK_ < zelN_ ? zelA_[zelK_] : zelB_[zelK_ - zelN_];   \
        }                                                                       \
        zelOut_;                                                                \
    })
#else
#define ZEL_SHUFFLE_LANES(a, b, picks) __builtin_shuffle(a, b, picks)
#endif
