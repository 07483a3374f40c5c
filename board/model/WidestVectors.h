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
