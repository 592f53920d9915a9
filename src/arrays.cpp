// SPDX-License-Identifier: MIT
// findMinimum and removeDuplicates over the caller's array of doubles.
#include "ffiref.h"

#include <cstdint>
#include <cstring>

// On x86-64 with glibc 2.33 or later, longer arrays go to AVX2 or AVX-512
// when the CPU and the OS enable them. The library is built for the baseline
// ISA and asks glibc on every call: glibc answers from what its loader found
// at start-up, so loading runs nothing of ours and we keep no state.
#if defined(__x86_64__) && defined(__GLIBC__) && __has_include(<sys/platform/x86.h>)
#define FFIREF_WIDE 1
#include <immintrin.h>
// The header is C: its functions return _Bool, which clang's C++ lacks.
#if defined(__clang__)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#define FFIREF_TARGET(isa) __attribute__((target(isa)))
#endif

namespace {

// Two doubles that the compiler keeps in one SIMD register where the target
// has one (SSE2, NEON on aarch64) and splits into scalars elsewhere, so the
// same code is exact on every ABI. No function takes or returns one by value:
// that would depend on the target's vector ABI.
typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
typedef int64_t PairMask __attribute__((vector_size(2 * sizeof(int64_t))));

void loadPair(Pair &pair, const double *from) {
    std::memcpy(&pair, from, sizeof pair);
}

// Zeros are looked for once per chunk, outside the hot loops.
constexpr int32_t kMinimumChunk = 1024;

// The elements before the first one at a multiple of `alignment` bytes, none
// if the array is not even aligned to a double.
int32_t elementsBefore(const double *from, std::uintptr_t alignment) {
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(from);
    if (address % sizeof(double) != 0) {
        return 0;
    }
    return static_cast<int32_t>((alignment - address % alignment) % alignment / sizeof(double));
}

// What a findMinimum scan knows beside its vector lanes. Only a strictly
// smaller element replaces the minimum, so the result is the first element
// that attains the smallest value. The value itself may be found in any
// order; only +0.0 and -0.0 are equal with different bits, so the scan also
// settles which zero came first, which decides the sign when the smallest
// value is a zero. Element 0 is never a NaN here, and `x < m ? x : m` never
// takes one, so no minimum is ever a NaN.
class MinimumScan {
  public:
    // Settled at once when element 0 is the first zero, or is negative: a
    // negative minimum makes zeros moot.
    explicit MinimumScan(double first)
        : minimum_(first), firstZero_(first), zerosSettled_(first <= 0.0) {}

    bool zerosSettled() const {
        return zerosSettled_;
    }

    // The next element in array order.
    void fold(double x) {
        if (!zerosSettled_ && x == 0.0) {
            firstZero_ = x;
            zerosSettled_ = true;
        }
        take(x);
    }

    // A minimum found elsewhere, zeros already settled for it.
    void take(double x) {
        minimum_ = x < minimum_ ? x : minimum_;
    }

    // Called while zeros are unsettled, with the minimum of the lanes after
    // they took in a new stretch of the array; every lane was positive
    // before it. Returns whether the array's first zero lies in that stretch
    // (unless a negative came with it, which makes zeros moot); the caller
    // then finds it and hands it to firstZeroIs().
    bool firstZeroIn(double lanesMinimum) {
        zerosSettled_ = lanesMinimum <= 0.0;
        return lanesMinimum == 0.0;
    }

    void firstZeroIs(double zero) {
        firstZero_ = zero;
    }

    double result() const {
        return minimum_ == 0.0 ? firstZero_ : minimum_;
    }

  private:
    double minimum_;
    double firstZero_;
    bool zerosSettled_;
};

// The baseline scan, every ABI's: eight independent pairs hide the latency
// of the compare and keep the loads streaming.
constexpr int32_t kMinimumPairs = 8;
constexpr int32_t kMinimumBlock = 2 * kMinimumPairs;

void foldBlock(Pair (&lanes)[kMinimumPairs], const double *block) {
#pragma GCC unroll 8
    for (int32_t k = 0; k < kMinimumPairs; ++k) {
        Pair x;
        loadPair(x, block + 2 * k);
        lanes[k] = x < lanes[k] ? x : lanes[k];
    }
}

double minimumOf(const Pair (&lanes)[kMinimumPairs]) {
    double minimum = lanes[0][0];
    for (const Pair &lane : lanes) {
        minimum = lane[0] < minimum ? lane[0] : minimum;
        minimum = lane[1] < minimum ? lane[1] : minimum;
    }
    return minimum;
}

// Settles zeros if the lanes passed one in the stretch that starts at
// `from`, where one then lies.
void settle(MinimumScan &scan, const Pair (&lanes)[kMinimumPairs], const double *from) {
    if (!scan.zerosSettled() && scan.firstZeroIn(minimumOf(lanes))) {
        while (!(*from == 0.0)) {
            ++from;
        }
        scan.firstZeroIs(*from);
    }
}

// count >= 2 and array[0] is no NaN, as for the wide scans below.
double minimumInPairs(const double *array, int32_t count) {
    MinimumScan scan(array[0]);
    Pair lanes[kMinimumPairs];
    for (Pair &lane : lanes) {
        lane = Pair{array[0], array[0]};
    }
    // Whole blocks start on a 16-byte boundary when the array is 8-byte
    // aligned, so that no pair straddles two cache lines.
    int32_t i = 1;
    if (elementsBefore(array + i, sizeof(Pair)) == 1) {
        scan.fold(array[i]);
        ++i;
    }
    while (count - i >= kMinimumBlock) {
        const int32_t chunkStart = i;
        const int32_t chunkEnd = count - i >= kMinimumChunk ? i + kMinimumChunk : count;
        for (; chunkEnd - i >= kMinimumBlock; i += kMinimumBlock) {
            foldBlock(lanes, array + i);
        }
        settle(scan, lanes, array + chunkStart);
    }
    scan.take(minimumOf(lanes));
    for (; i < count; ++i) {
        scan.fold(array[i]);
    }
    return scan.result();
}

// Whether any of values[0..count) equals value; blocks of eight compares
// without a branch between them.
bool occursIn(const double *values, int32_t count, double value) {
    constexpr int32_t kPairs = 4;
    constexpr int32_t kBlock = 2 * kPairs;
    const Pair wanted = {value, value};
    int32_t j = 0;
    for (; count - j >= kBlock; j += kBlock) {
        PairMask equal = {0, 0};
#pragma GCC unroll 4
        for (int32_t k = 0; k < kPairs; ++k) {
            Pair x;
            loadPair(x, values + j + 2 * k);
            equal |= x == wanted;
        }
        if ((equal[0] | equal[1]) != 0) {
            return true;
        }
    }
    for (; j < count; ++j) {
        if (values[j] == value) {
            return true;
        }
    }
    return false;
}

// Element i survives: it joins the survivors packed at the front.
void keep(double *array, int32_t i, int32_t &kept) {
    if (kept != i) {
        // Copy the bits: a floating-point store could quiet a NaN.
        std::memcpy(&array[kept], &array[i], sizeof(double));
    }
    ++kept;
}

// An element survives when no earlier survivor equals it: IEEE equality is
// transitive apart from NaN, which equals nothing and always survives, so
// this keeps exactly the elements that removing each later equal one in turn
// would keep, in the same order. The survivors sit packed at the front, so
// each element is compared with them alone. Returns their number.
int32_t keepFirstInPairs(double *array, int32_t total) {
    int32_t kept = 0;
    for (int32_t i = 0; i < total; ++i) {
        if (!occursIn(array, kept, array[i])) {
            keep(array, i, kept);
        }
    }
    return kept;
}

#if defined(FFIREF_WIDE)

// GCC 12's AVX-512 intrinsics start from a self-initialised undefined
// vector, which its own uninitialised-use warnings then report.
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The same scans with wider vectors. Each loads unaligned (the caller's
// array may sit anywhere), starts its blocks on a vector boundary where it
// can, and reads nothing past the count.
enum class Isa { baseline, avx2, avx512 };

// Below these counts the baseline code is as fast: the question to glibc
// and the wider set-up would not pay.
constexpr int32_t kWideMinimumCount = 64;
constexpr int32_t kWideDuplicatesCount = 32;
// Fewer survivors than this are compared with the baseline code, which is as
// fast for them.
constexpr int32_t kFewSurvivors = 16;

Isa widestIsa() {
    if (CPU_FEATURE_ACTIVE(AVX512F)) {
        return Isa::avx512;
    }
    return CPU_FEATURE_ACTIVE(AVX2) ? Isa::avx2 : Isa::baseline;
}

// AVX2: eight lanes of four doubles.
FFIREF_TARGET("avx2") double minimumOf(const __m256d (&lanes)[8]) {
    __m256d all = lanes[0];
    for (const __m256d &lane : lanes) {
        all = _mm256_min_pd(lane, all);
    }
    __m128d half = _mm_min_pd(_mm256_extractf128_pd(all, 1), _mm256_castpd256_pd128(all));
    half = _mm_min_sd(_mm_unpackhi_pd(half, half), half);
    return _mm_cvtsd_f64(half);
}

// The first zero of a stretch known to hold one, reading nothing past it.
FFIREF_TARGET("avx2") double firstZeroAvx2(const double *from, const double *to) {
    for (; to - from >= 4; from += 4) {
        const __m256d zero = _mm256_cmp_pd(_mm256_loadu_pd(from), _mm256_setzero_pd(), _CMP_EQ_OQ);
        const int found = _mm256_movemask_pd(zero);
        if (found != 0) {
            return from[__builtin_ctz(static_cast<unsigned>(found))];
        }
    }
    while (!(*from == 0.0)) {
        ++from;
    }
    return *from;
}

FFIREF_TARGET("avx2")
void settle(MinimumScan &scan, const __m256d (&lanes)[8], const double *from, const double *to) {
    if (!scan.zerosSettled() && scan.firstZeroIn(minimumOf(lanes))) {
        scan.firstZeroIs(firstZeroAvx2(from, to));
    }
}

FFIREF_TARGET("avx2") double minimumAvx2(const double *array, int32_t count) {
    constexpr int32_t kWidth = 4;
    constexpr int32_t kBlock = 8 * kWidth;
    MinimumScan scan(array[0]);
    __m256d lanes[8];
    for (__m256d &lane : lanes) {
        lane = _mm256_set1_pd(array[0]);
    }
    int32_t i = 1;
    for (int32_t head = elementsBefore(array + i, sizeof(__m256d)); head > 0 && i < count;
         --head, ++i) {
        scan.fold(array[i]);
    }
    while (count - i >= kBlock) {
        const int32_t chunkStart = i;
        const int32_t chunkEnd =
            scan.zerosSettled() || count - i < kMinimumChunk ? count : i + kMinimumChunk;
        for (; chunkEnd - i >= kBlock; i += kBlock) {
#pragma GCC unroll 8
            for (int32_t k = 0; k < 8; ++k) {
                lanes[k] = _mm256_min_pd(_mm256_loadu_pd(array + i + kWidth * k), lanes[k]);
            }
        }
        settle(scan, lanes, array + chunkStart, array + i);
    }
    // The whole vectors left, then the last few elements one by one.
    const int32_t restStart = i;
#pragma GCC unroll 8
    for (int32_t k = 0; k < 8; ++k) {
        if (count - i >= kWidth) {
            lanes[k] = _mm256_min_pd(_mm256_loadu_pd(array + i), lanes[k]);
            i += kWidth;
        }
    }
    settle(scan, lanes, array + restStart, array + i);
    scan.take(minimumOf(lanes));
    for (; i < count; ++i) {
        scan.fold(array[i]);
    }
    return scan.result();
}

// Blocks of sixteen compares between exits: with few survivors, most calls
// find the value, so an exit that rarely comes early pays.
FFIREF_TARGET("avx2") bool occursInAvx2(const double *values, int32_t count, double value) {
    constexpr int32_t kWidth = 4;
    constexpr int32_t kBlock = 16 * kWidth;
    if (count < kFewSurvivors) {
        return occursIn(values, count, value);
    }
    const __m256d wanted = _mm256_set1_pd(value);
    int32_t j = 0;
    for (; count - j >= kBlock; j += kBlock) {
        __m256d equal = _mm256_setzero_pd();
#pragma GCC unroll 16
        for (int32_t k = 0; k < 16; ++k) {
            const __m256d x = _mm256_loadu_pd(values + j + kWidth * k);
            equal = _mm256_or_pd(equal, _mm256_cmp_pd(x, wanted, _CMP_EQ_OQ));
        }
        if (!_mm256_testz_pd(equal, equal)) {
            return true;
        }
    }
    __m256d equal = _mm256_setzero_pd();
    for (; count - j >= kWidth; j += kWidth) {
        const __m256d x = _mm256_loadu_pd(values + j);
        equal = _mm256_or_pd(equal, _mm256_cmp_pd(x, wanted, _CMP_EQ_OQ));
    }
    if (!_mm256_testz_pd(equal, equal)) {
        return true;
    }
    for (; j < count; ++j) {
        if (values[j] == value) {
            return true;
        }
    }
    return false;
}

FFIREF_TARGET("avx2") int32_t keepFirstAvx2(double *array, int32_t total) {
    int32_t kept = 0;
    for (int32_t i = 0; i < total; ++i) {
        if (!occursInAvx2(array, kept, array[i])) {
            keep(array, i, kept);
        }
    }
    return kept;
}

// AVX-512: eight lanes of eight doubles. The last elements go through masked
// loads, which touch no memory outside the mask.
FFIREF_TARGET("avx512f") double minimumOf(const __m512d (&lanes)[8]) {
    __m512d all = lanes[0];
    for (const __m512d &lane : lanes) {
        all = _mm512_min_pd(lane, all);
    }
    return _mm512_reduce_min_pd(all);
}

// The first `count` of eight elements, all of them from 8 on; count > 0.
__mmask8 firstElements(int32_t count) {
    return count >= 8 ? 0xFF : static_cast<__mmask8>((1u << count) - 1);
}

// The first zero of a stretch known to hold one, reading nothing past it.
FFIREF_TARGET("avx512f") double firstZeroAvx512(const double *from, const double *to) {
    for (;; from += 8) {
        const __mmask8 within = firstElements(static_cast<int32_t>(to - from));
        const __mmask8 found = _mm512_mask_cmpeq_pd_mask(
            within, _mm512_maskz_loadu_pd(within, from), _mm512_setzero_pd());
        if (found != 0) {
            return from[__builtin_ctz(found)];
        }
    }
}

FFIREF_TARGET("avx512f")
void settle(MinimumScan &scan, const __m512d (&lanes)[8], const double *from, const double *to) {
    if (!scan.zerosSettled() && scan.firstZeroIn(minimumOf(lanes))) {
        scan.firstZeroIs(firstZeroAvx512(from, to));
    }
}

FFIREF_TARGET("avx512f") double minimumAvx512(const double *array, int32_t count) {
    constexpr int32_t kWidth = 8;
    constexpr int32_t kBlock = 8 * kWidth;
    MinimumScan scan(array[0]);
    __m512d lanes[8];
    for (__m512d &lane : lanes) {
        lane = _mm512_set1_pd(array[0]);
    }
    int32_t i = 1;
    for (int32_t head = elementsBefore(array + i, sizeof(__m512d)); head > 0 && i < count;
         --head, ++i) {
        scan.fold(array[i]);
    }
    while (count - i >= kBlock) {
        const int32_t chunkStart = i;
        const int32_t chunkEnd =
            scan.zerosSettled() || count - i < kMinimumChunk ? count : i + kMinimumChunk;
        for (; chunkEnd - i >= kBlock; i += kBlock) {
#pragma GCC unroll 8
            for (int32_t k = 0; k < 8; ++k) {
                lanes[k] = _mm512_min_pd(_mm512_loadu_pd(array + i + kWidth * k), lanes[k]);
            }
        }
        settle(scan, lanes, array + chunkStart, array + i);
    }
    // Less than a block is left: one vector per lane, the last one masked.
    const int32_t restStart = i;
#pragma GCC unroll 8
    for (int32_t k = 0; k < 8; ++k) {
        if (i < count) {
            const __mmask8 rest = firstElements(count - i);
            lanes[k] = _mm512_mask_min_pd(lanes[k], rest, _mm512_maskz_loadu_pd(rest, array + i),
                                          lanes[k]);
            i += kWidth;
        }
    }
    settle(scan, lanes, array + restStart, array + count);
    scan.take(minimumOf(lanes));
    return scan.result();
}

FFIREF_TARGET("avx512f") bool occursInAvx512(const double *values, int32_t count, double value) {
    constexpr int32_t kWidth = 8;
    constexpr int32_t kBlock = 8 * kWidth;
    if (count < kFewSurvivors) {
        return occursIn(values, count, value);
    }
    const __m512d wanted = _mm512_set1_pd(value);
    int32_t j = 0;
    for (; count - j >= kBlock; j += kBlock) {
        __mmask8 equal = 0;
#pragma GCC unroll 8
        for (int32_t k = 0; k < 8; ++k) {
            equal |= _mm512_cmpeq_pd_mask(_mm512_loadu_pd(values + j + kWidth * k), wanted);
        }
        if (equal != 0) {
            return true;
        }
    }
    __mmask8 equal = 0;
    for (; count - j >= kWidth; j += kWidth) {
        equal |= _mm512_cmpeq_pd_mask(_mm512_loadu_pd(values + j), wanted);
    }
    if (j < count) {
        const __mmask8 rest = firstElements(count - j);
        equal |= _mm512_mask_cmpeq_pd_mask(rest, _mm512_maskz_loadu_pd(rest, values + j), wanted);
    }
    return equal != 0;
}

FFIREF_TARGET("avx512f") int32_t keepFirstAvx512(double *array, int32_t total) {
    int32_t kept = 0;
    for (int32_t i = 0; i < total; ++i) {
        if (!occursInAvx512(array, kept, array[i])) {
            keep(array, i, kept);
        }
    }
    return kept;
}

#pragma GCC diagnostic pop
#endif // FFIREF_WIDE

} // namespace

extern "C" {

FFIREF_API double FFIREF_CDECL findMinimum(const double *array, int32_t count) {
    // Element 0 is read whatever the count; a NaN there is never replaced,
    // since nothing compares less than it.
    const double first = array[0];
    if (count <= 1 || first != first) {
        return first;
    }
#if defined(FFIREF_WIDE)
    if (count >= kWideMinimumCount) {
        switch (widestIsa()) {
        case Isa::avx512:
            return minimumAvx512(array, count);
        case Isa::avx2:
            return minimumAvx2(array, count);
        case Isa::baseline:
            break;
        }
    }
#endif
    return minimumInPairs(array, count);
}

FFIREF_API void FFIREF_CDECL removeDuplicates(double *array, int32_t *count) {
    const int32_t total = *count;
    if (total <= 0) {
        return;
    }
#if defined(FFIREF_WIDE)
    if (total >= kWideDuplicatesCount) {
        switch (widestIsa()) {
        case Isa::avx512:
            *count = keepFirstAvx512(array, total);
            return;
        case Isa::avx2:
            *count = keepFirstAvx2(array, total);
            return;
        case Isa::baseline:
            break;
        }
    }
#endif
    *count = keepFirstInPairs(array, total);
}

} // extern "C"
