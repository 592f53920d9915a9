// SPDX-License-Identifier: MIT
// Each array and string function of the library, loaded by path like every
// FFI caller does, beside its baselines in the same run: the literal
// algorithm and, for findMinimum, a plain vectorised read of the same bytes.
// findMinimum and removeDuplicates run once on each code path this machine
// has (code_paths.h), named .../baseline, .../avx2, .../avx512; the widest
// is the one the library takes by itself, recorded in the JSON context as
// ffiref_widest_path. Before timing anything, the library (on every path) and
// the literal algorithms must agree bit for bit on every input used here.
// scripts/bench.sh reads the JSON.
#include "code_paths.h"
#include "library.h"
#include "literal_algorithms.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using ffiref_test::CodePath;

// Resolved once: a lookup per call would be timed too.
const auto libFindMinimum = FFIREF(findMinimum);
// Each FFIREF handle is resolved at start-up, before main runs, so the timed loops below only ever
// call through an already-resolved function.
const auto libRemoveDuplicates = FFIREF(removeDuplicates);
const auto libRemoveDuplicatesFromString = FFIREF(removeDuplicatesFromString);
const auto libFindLongest = FFIREF(findLongest);
const auto libConvert = FFIREF(convert);

// One fixed seed, offset differently for each input in Inputs, so every run measures the same data
// and no two inputs share a random stream.
constexpr std::uint32_t kSeed = 20261211;

// --- inputs -------------------------------------------------------------

// Random finite doubles over a wide range of magnitudes and both signs.
std::vector<double> randomDoubles(std::size_t count, std::uint32_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    // ldexp(m, e) is m·2^e: with m in [-1, 1) and e in [-30, 30], magnitudes stay below 2^30; for
    // example m = 0.5, e = 3 gives 4.0.
    std::uniform_int_distribution<int> exponent(-30, 30);
    std::vector<double> values(count);
    for (double &value : values) {
        value = std::ldexp(mantissa(random), exponent(random));
    }
    return values;
}

// Non-negative values with +0.0 and -0.0 sprinkled in, so that the minimum
// is a zero whose sign the first one decides, and a NaN every 1000 elements.
std::vector<double> mixedDoubles(std::size_t count, std::uint32_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> magnitude(0.0, 1.0e6);
    // A draw of 0 out of 4096 values makes an element zero about once in 4096.
    std::uniform_int_distribution<std::size_t> zeroEvery(0, 4095);
    std::vector<double> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = magnitude(random);
        if (zeroEvery(random) == 0) {
            // Both signs compare equal to 0.0, so only a bitwise comparison such as sameBits can
            // tell which zero a minimum returned.
            values[i] = (random() & 1) != 0 ? 0.0 : -0.0;
        }
        // The NaN is written after the zero choice, so positions 999, 1999 and so on are always
        // NaN.
        if (i % 1000 == 999) {
            values[i] = std::numeric_limits<double>::quiet_NaN();
        }
    }
    // The first zero comes late, after a NaN, and is negative.
    values[count / 2] = -0.0;
    // The comparison also matches -0.0 but never NaN, so every earlier zero of either sign becomes
    // 1.0 and index count / 2 holds the first zero.
    for (std::size_t i = 0; i < count / 2; ++i) {
        if (values[i] == 0.0) {
            values[i] = 1.0;
        }
    }
    return values;
}

std::vector<double> fewDistinct(std::size_t count, int distinct, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pick(0, distinct - 1);
    std::vector<double> values(count);
    for (double &value : values) {
        // Values are 0.5 + k·1.25 for k in [0, distinct - 1] (0.5 to 61.75 for 50), all multiples
        // of 0.25 and exact in a double, so repeats are identical bit for bit.
        value = 0.5 + pick(random) * 1.25;
    }
    return values;
}

std::string englishText(std::size_t size, std::uint32_t seed) {
    static const char *const kWords[] = {
        "the",     "of",     "and",    "to",       "in",     "a",       "is",     "that",
        "for",     "it",     "as",     "was",      "with",   "be",      "by",     "on",
        "not",     "he",     "this",   "are",      "or",     "his",     "from",   "at",
        "which",   "but",    "have",   "an",       "had",    "they",    "you",    "were",
        "their",   "one",    "all",    "we",       "can",    "her",     "has",    "there",
        "been",    "if",     "more",   "when",     "will",   "would",   "who",    "so",
        "library", "caller", "string", "function", "memory", "pointer", "record", "quick",
        "brown",   "fox",    "jumps",  "over",     "lazy",   "dog",     "Zebra",  "Quartz"};
    // Five of the eight separators are a single space, so most words are split by spaces, with
    // commas, full stops and newlines less often.
    static const char *const kPunctuation[] = {" ", " ", " ", " ", " ", ", ", ". ", ".\n"};
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
    std::uniform_int_distribution<std::size_t> mark(0, std::size(kPunctuation) - 1);
    std::string text;
    // Whole words are appended until the size is reached, and then resize cuts the overshoot, so
    // the last word may be partial.
    while (text.size() < size) {
        text += kWords[word(random)];
        text += kPunctuation[mark(random)];
    }
    text.resize(size);
    return text;
}

std::string randomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    // Bytes start at 1, so no byte is NUL and c_str() reads all `size` bytes as one C string.
    std::uniform_int_distribution<int> byte(1, 255);
    std::string bytes(size, '\0');
    for (char &c : bytes) {
        c = static_cast<char>(byte(random));
    }
    return bytes;
}

// A wide string list of `count` strings of 1 to 99 printable ASCII
// characters, closed by the empty string.
std::vector<wchar_t> wideList(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    // A minimum length of 1 keeps every listed string non-empty, so only the final extra L'\0' can
    // end the list.
    std::uniform_int_distribution<int> length(1, 99);
    std::uniform_int_distribution<int> character(0x20, 0x7E);
    std::vector<wchar_t> list;
    for (std::size_t s = 0; s < count; ++s) {
        for (int n = length(random); n > 0; --n) {
            list.push_back(static_cast<wchar_t>(character(random)));
        }
        list.push_back(L'\0');
    }
    list.push_back(L'\0');
    return list;
}

// Every input is made once, before timing, and shared by the checks and the
// benchmarks.
struct Inputs {
    // Each 16Mi vector holds 16,777,216 doubles, 128 MiB, and all of these are built when inputs()
    // is first called.
    std::vector<double> random16Mi = randomDoubles(16u << 20, kSeed);
    std::vector<double> mixed16Mi = mixedDoubles(16u << 20, kSeed + 1);
    std::vector<double> mixed32Ki = mixedDoubles(32u << 10, kSeed + 2);
    std::vector<double> mixed1Ki = mixedDoubles(1u << 10, kSeed + 7);
    std::vector<double> distinct50 = fewDistinct(50000, 50, kSeed + 8);
    std::vector<double> distinct100 = fewDistinct(100000, 100, kSeed + 3);
    std::vector<double> oneValue = std::vector<double>(100000, 2.75);
    std::string english32Ki = englishText(32u << 10, kSeed + 4);
    std::string random64Ki = randomBytes(64u << 10, kSeed + 5);
    std::vector<wchar_t> list100k = wideList(100000, kSeed + 6);
};

const Inputs &inputs() {
    // A function-local static is built on the first call only, so checkAgreement, which main runs
    // first, pays for the inputs and the benchmarks reuse them.
    static const Inputs made;
    return made;
}

// --- code paths -------------------------------------------------------------

std::vector<CodePath> availablePaths() {
    std::vector<CodePath> paths;
    // The order of kEveryCodePath is kept, and this order decides the order in which benchmarks
    // are registered for each workload.
    for (const CodePath path : ffiref_test::kEveryCodePath) {
        if (ffiref_test::available(path)) {
            paths.push_back(path);
        }
    }
    return paths;
}

// The library on `path` for the whole of one benchmark; a wide path that
// the library never asked for is an error, not a figure.
class OnPath {
  public:
    // Members initialise in declaration order, so asked_ is read only after use_ has been
    // constructed and counts only the questions asked during the benchmark.
    OnPath(benchmark::State &state, CodePath path)
        : state_(state), path_(path), use_(path), asked_(ffiref_test::questionsAsked()) {}
    ~OnPath() {
        // The baseline path is exempt; any other path must have raised questionsAsked() between
        // construction and destruction for its figure to stand.
        if (path_ != CodePath::baseline && ffiref_test::questionsAsked() == asked_) {
            state_.SkipWithError("the library never asked which code path to take");
        }
    }

  private:
    benchmark::State &state_;
    CodePath path_;
    ffiref_test::UsePath use_;
    unsigned long asked_;
};

// --- bit-for-bit agreement --------------------------------------------------

bool sameBits(double a, double b) {
    // Bytes rather than ==, so +0.0 and -0.0 differ and two NaNs with the same bits match.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

int checkAgreement() {
    const Inputs &in = inputs();
    int failures = 0;
    // Path defaults to baseline for the string and list checks, which run once, outside the path
    // loop.
    auto fail = [&failures](const char *what, CodePath path = CodePath::baseline) {
        std::fprintf(stderr, "library and literal algorithm differ: %s (%s path)\n", what,
                     ffiref_test::nameOf(path));
        ++failures;
    };

    const std::pair<const char *, const std::vector<double> *> minimumInputs[] = {
        {"findMinimum random16Mi", &in.random16Mi},
        {"findMinimum mixed16Mi", &in.mixed16Mi},
        {"findMinimum mixed32Ki", &in.mixed32Ki},
        {"findMinimum mixed1Ki", &in.mixed1Ki}};
    const std::pair<const char *, const std::vector<double> *> duplicateInputs[] = {
        {"removeDuplicates distinct50", &in.distinct50},
        {"removeDuplicates distinct100", &in.distinct100},
        {"removeDuplicates oneValue", &in.oneValue}};
    // Only findMinimum and removeDuplicates are checked on every available path.
    for (const CodePath path : availablePaths()) {
        // Scoped to one pass of the loop, so each path applies only to the calls made inside it.
        const ffiref_test::UsePath use(path);
        for (const auto &[name, values] : minimumInputs) {
            // The largest input, 16,777,216 elements, fits in int32_t.
            const int32_t count = static_cast<int32_t>(values->size());
            if (!sameBits(libFindMinimum(values->data(), count),
                          literal::findMinimum(values->data(), count))) {
                fail(name, path);
            }
        }
        for (const auto &[name, values] : duplicateInputs) {
            // Both functions work in place, so each gets its own copy, and only the first myCount
            // elements are compared afterwards.
            std::vector<double> mine = *values;
            std::vector<double> theirs = *values;
            int32_t myCount = static_cast<int32_t>(mine.size());
            int32_t theirCount = myCount;
            libRemoveDuplicates(mine.data(), &myCount);
            literal::removeDuplicates(theirs.data(), &theirCount);
            if (myCount != theirCount ||
                std::memcmp(mine.data(), theirs.data(),
                            static_cast<std::size_t>(myCount) * sizeof(double)) != 0) {
                fail(name, path);
            }
        }
    }

    const std::pair<const char *, const std::string *> stringInputs[] = {
        {"removeDuplicatesFromString english32Ki", &in.english32Ki},
        {"removeDuplicatesFromString random64Ki", &in.random64Ki}};
    for (const auto &[name, text] : stringInputs) {
        // Each call allocates its own result, freed below with delete[]; the early-stop variant
        // must match the plain literal one too.
        char *mine = nullptr;
        char *theirs = nullptr;
        char *early = nullptr;
        libRemoveDuplicatesFromString(text->c_str(), &mine);
        literal::removeDuplicatesFromString(text->c_str(), &theirs);
        literal::removeDuplicatesFromStringEarlyStop(text->c_str(), &early);
        if (std::strcmp(mine, theirs) != 0 || std::strcmp(early, theirs) != 0) {
            fail(name);
        }
        delete[] mine;
        delete[] theirs;
        delete[] early;
    }

    const std::vector<wchar_t> &list = in.list100k;
    // wcscmp compares the text found, not the addresses returned.
    if (std::wcscmp(libFindLongest(list.data()), literal::findLongest(list.data())) != 0) {
        fail("findLongest list100k");
    }
    // Both buffers start with the same byte, so a byte neither function writes still matches, and
    // a byte only one of them writes shows as a difference.
    std::vector<char> mine(list.size(), '\x5A');
    std::vector<char> theirs(list.size(), '\x5A');
    libConvert(list.data(), mine.data());
    literal::convert(list.data(), theirs.data());
    if (mine != theirs) {
        fail("convert list100k");
    }
    return failures;
}

// --- benchmarks -------------------------------------------------------------

const std::vector<double> &doublesFor(int workload) {
    const Inputs &in = inputs();
    switch (workload) {
    // Workload indices follow the order of kDoubleWorkloads, and any index above 2 gives mixed1Ki.
    case 0:
        return in.random16Mi;
    case 1:
        return in.mixed16Mi;
    case 2:
        return in.mixed32Ki;
    default:
        return in.mixed1Ki;
    }
}

const char *const kDoubleWorkloads[] = {"random16Mi", "mixed16Mi", "mixed32Ki", "mixed1Ki"};

void setBytes(benchmark::State &state, std::size_t bytes) {
    // Bytes per iteration times iterations: random16Mi gives 16,777,216 × 8 = 134,217,728 bytes
    // per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_FindMinimum(benchmark::State &state, int workload, CodePath path) {
    const OnPath onPath(state, path);
    const std::vector<double> &values = doublesFor(workload);
    const int32_t count = static_cast<int32_t>(values.size());
    for (auto _ : state) {
        // DoNotOptimize keeps the result alive, so the call cannot be removed as unused.
        benchmark::DoNotOptimize(libFindMinimum(values.data(), count));
    }
    setBytes(state, values.size() * sizeof(double));
}

void BM_LiteralFindMinimum(benchmark::State &state, int workload) {
    const std::vector<double> &values = doublesFor(workload);
    const int32_t count = static_cast<int32_t>(values.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(literal::findMinimum(values.data(), count));
    }
    setBytes(state, values.size() * sizeof(double));
}

// The memory-bandwidth limit: every byte read once and OR-ed into eight
// independent words, a loop that the compiler vectorises with no chain of
// dependent operations to wait on.
void BM_StreamingRead(benchmark::State &state, int workload) {
    const std::vector<double> &values = doublesFor(workload);
    constexpr std::size_t kWays = 8;
    // Rounds down to a multiple of kWays; 1003 elements would give 1000, and the last 3 would not
    // be read.
    const std::size_t words = values.size() / kWays * kWays;
    std::vector<std::uint64_t> bits(words);
    // The doubles are copied into integer words so they can be OR-ed without type punning; NaN bit
    // patterns fold like any other.
    std::memcpy(bits.data(), values.data(), words * sizeof(double));
    for (auto _ : state) {
        // Reset on every iteration, so each pass folds the whole array from zero.
        std::uint64_t folded[kWays] = {};
        const std::uint64_t *data = bits.data();
        for (std::size_t i = 0; i < words; i += kWays) {
            for (std::size_t k = 0; k < kWays; ++k) {
                folded[k] |= data[i + k];
            }
        }
        for (std::size_t k = 1; k < kWays; ++k) {
            folded[0] |= folded[k];
        }
        benchmark::DoNotOptimize(folded[0]);
    }
    setBytes(state, words * sizeof(double));
}

template <void (*Remove)(double *, int32_t *)>
void removeDuplicatesOn(benchmark::State &state, const std::vector<double> &input) {
    // Allocated once; work = input then reuses the same capacity, because the sizes always match.
    std::vector<double> work(input.size());
    for (auto _ : state) {
        // The copy that restores the input is left untimed, so every timed call starts from the
        // unmodified input, and only the removal is measured.
        state.PauseTiming();
        work = input;
        int32_t count = static_cast<int32_t>(work.size());
        state.ResumeTiming();
        Remove(work.data(), &count);
        benchmark::DoNotOptimize(count);
        // ClobberMemory makes the writes into work count as used, so the in-place removal cannot
        // be dropped.
        benchmark::ClobberMemory();
    }
}

// A template argument must be a constant expression; libRemoveDuplicates is a pointer variable set
// at start-up, so this fixed function stands between them.
void libraryRemoveDuplicates(double *array, int32_t *count) {
    libRemoveDuplicates(array, count);
}

const std::vector<double> &duplicatesFor(int workload) {
    // Index 0 is distinct50, 1 is distinct100, and anything else is oneValue.
    switch (workload) {
    case 0:
        return inputs().distinct50;
    case 1:
        return inputs().distinct100;
    default:
        return inputs().oneValue;
    }
}

void BM_RemoveDuplicates(benchmark::State &state, int workload, CodePath path) {
    const OnPath onPath(state, path);
    removeDuplicatesOn<libraryRemoveDuplicates>(state, duplicatesFor(workload));
}

void BM_LiteralRemoveDuplicates(benchmark::State &state, int workload) {
    removeDuplicatesOn<literal::removeDuplicates>(state, duplicatesFor(workload));
}

const std::string &textFor(int workload) {
    // Workload 0 is the English text; every other value gives the random bytes.
    return workload == 0 ? inputs().english32Ki : inputs().random64Ki;
}

template <void (*Remove)(const char *, char **)>
void removeFromStringOn(benchmark::State &state, const std::string &text) {
    for (auto _ : state) {
        char *result = nullptr;
        Remove(text.c_str(), &result);
        benchmark::DoNotOptimize(result);
        // Freeing inside the loop means each timed iteration includes both the allocation and the
        // release of the result.
        delete[] result;
    }
    setBytes(state, text.size());
}

void libraryRemoveDuplicatesFromString(const char *input, char **output) {
    libRemoveDuplicatesFromString(input, output);
}

void BM_RemoveDuplicatesFromString(benchmark::State &state, int workload) {
    removeFromStringOn<libraryRemoveDuplicatesFromString>(state, textFor(workload));
}

void BM_LiteralRemoveDuplicatesFromString(benchmark::State &state, int workload) {
    removeFromStringOn<literal::removeDuplicatesFromString>(state, textFor(workload));
}

void BM_EarlyStopRemoveDuplicatesFromString(benchmark::State &state, int workload) {
    removeFromStringOn<literal::removeDuplicatesFromStringEarlyStop>(state, textFor(workload));
}

void BM_FindLongest(benchmark::State &state) {
    const std::vector<wchar_t> &list = inputs().list100k;
    for (auto _ : state) {
        benchmark::DoNotOptimize(libFindLongest(list.data()));
    }
}

void BM_LiteralFindLongest(benchmark::State &state) {
    const std::vector<wchar_t> &list = inputs().list100k;
    for (auto _ : state) {
        benchmark::DoNotOptimize(literal::findLongest(list.data()));
    }
}

template <void (*Convert)(const wchar_t *, char *)> void convertOn(benchmark::State &state) {
    const std::vector<wchar_t> &list = inputs().list100k;
    // One output char for every wide char of the list, terminators included.
    std::vector<char> output(list.size());
    for (auto _ : state) {
        Convert(list.data(), output.data());
        benchmark::ClobberMemory();
    }
}

void libraryConvert(const wchar_t *list, char *output) {
    libConvert(list, output);
}

void BM_Convert(benchmark::State &state) {
    convertOn<libraryConvert>(state);
}

void BM_LiteralConvert(benchmark::State &state) {
    convertOn<literal::convert>(state);
}

void registerAll() {
    // Fast cases are repeated and scripts/bench.sh takes the median; each of
    // the quadratic literal baselines takes seconds and runs once.
    constexpr int kRepeats = 7;
    const std::vector<CodePath> paths = availablePaths();
    // The bound 4 matches the four names in kDoubleWorkloads.
    for (int w = 0; w < 4; ++w) {
        const std::string suffix = std::string("/") + kDoubleWorkloads[w];
        for (const CodePath path : paths) {
            // Names take the form FindMinimum/<workload>/<path name>, one for each available path.
            benchmark::RegisterBenchmark(
                ("FindMinimum" + suffix + "/" + ffiref_test::nameOf(path)).c_str(), BM_FindMinimum,
                w, path)
                ->Repetitions(kRepeats);
        }
        benchmark::RegisterBenchmark(("StreamingRead" + suffix).c_str(), BM_StreamingRead, w)
            ->Repetitions(kRepeats);
        benchmark::RegisterBenchmark(("LiteralFindMinimum" + suffix).c_str(), BM_LiteralFindMinimum,
                                     w)
            ->Repetitions(kRepeats);
    }
    const char *const duplicateWorkloads[] = {"distinct50", "distinct100", "oneValue"};
    for (int w = 0; w < 3; ++w) {
        const std::string suffix = std::string("/") + duplicateWorkloads[w];
        for (const CodePath path : paths) {
            benchmark::RegisterBenchmark(
                ("RemoveDuplicates" + suffix + "/" + ffiref_test::nameOf(path)).c_str(),
                BM_RemoveDuplicates, w, path)
                ->Repetitions(kRepeats)
                ->Unit(benchmark::kMicrosecond);
        }
        // Iterations(1) with no Repetitions gives one timed call, because the literal removal is
        // the slow baseline.
        benchmark::RegisterBenchmark(("LiteralRemoveDuplicates" + suffix).c_str(),
                                     BM_LiteralRemoveDuplicates, w)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    const char *const textWorkloads[] = {"english32Ki", "random64Ki"};
    for (int w = 0; w < 2; ++w) {
        const std::string suffix = std::string("/") + textWorkloads[w];
        benchmark::RegisterBenchmark(("RemoveDuplicatesFromString" + suffix).c_str(),
                                     BM_RemoveDuplicatesFromString, w)
            ->Repetitions(kRepeats)
            ->Unit(benchmark::kMicrosecond);
        // With neither Iterations nor Repetitions, this runs a single repetition and the benchmark
        // library picks the iteration count.
        benchmark::RegisterBenchmark(("LiteralRemoveDuplicatesFromString" + suffix).c_str(),
                                     BM_LiteralRemoveDuplicatesFromString, w)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("EarlyStopRemoveDuplicatesFromString" + suffix).c_str(),
                                     BM_EarlyStopRemoveDuplicatesFromString, w)
            ->Repetitions(kRepeats)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("FindLongest/list100k", BM_FindLongest)
        ->Repetitions(kRepeats)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("LiteralFindLongest/list100k", BM_LiteralFindLongest)
        ->Repetitions(kRepeats)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Convert/list100k", BM_Convert)
        ->Repetitions(kRepeats)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("LiteralConvert/list100k", BM_LiteralConvert)
        ->Repetitions(kRepeats)
        ->Unit(benchmark::kMicrosecond);
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows; anything left over stops the run with exit code 2.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    // Nothing is registered or timed unless every check agrees; any disagreement exits with code 1
    // after the messages on stderr.
    if (checkAgreement() != 0) {
        return 1;
    }
    std::fprintf(stderr, "library and literal algorithms agree bit for bit on every input\n");
    // Added before the run so that it appears in the JSON context.
    benchmark::AddCustomContext("ffiref_widest_path",
                                ffiref_test::nameOf(ffiref_test::widestAvailable()));
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
