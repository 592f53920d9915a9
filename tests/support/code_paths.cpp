// SPDX-License-Identifier: MIT
// See code_paths.h. A program that links this file must export
// __x86_get_cpuid_feature_leaf (ffiref_chooses_code_paths() in CMake).
#include "code_paths.h"

#include <atomic>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) && defined(__GLIBC__) && __has_include(<sys/platform/x86.h>)
#define FFIREF_TEST_WIDE 1
#include <dlfcn.h>
// The header is C: its functions return _Bool, which clang's C++ lacks.
#if defined(__clang__)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#endif

namespace ffiref_test {
namespace {

// The widest path the library may take now.
std::atomic<CodePath> allowed{CodePath::avx512};
std::atomic<unsigned long> asked{0};

#if defined(FFIREF_TEST_WIDE)

using Leaf = const cpuid_feature *(*)(unsigned int);

// glibc's own function, the next definition after this program's.
Leaf glibcLeaf() {
    static const Leaf leaf =
        reinterpret_cast<Leaf>(dlvsym(RTLD_NEXT, "__x86_get_cpuid_feature_leaf", "GLIBC_2.33"));
    if (leaf == nullptr) {
        throw std::runtime_error("glibc has no __x86_get_cpuid_feature_leaf");
    }
    return leaf;
}

// The index arithmetic of <sys/platform/x86.h>: 128 bits a leaf, in four
// registers of 32.
constexpr unsigned int kBitsPerLeaf = 8 * sizeof(unsigned int) * 4;
constexpr unsigned int kBitsPerRegister = 8 * sizeof(unsigned int);

unsigned int &activeBits(cpuid_feature &leaf, unsigned int feature) {
    return leaf.active_array[feature % kBitsPerLeaf / kBitsPerRegister];
}

unsigned int bitOf(unsigned int feature) {
    return 1u << (feature % kBitsPerRegister);
}

bool activeInGlibc(unsigned int feature) {
    cpuid_feature leaf = *glibcLeaf()(feature / kBitsPerLeaf);
    return (activeBits(leaf, feature) & bitOf(feature)) != 0;
}

void turnOff(cpuid_feature &leaf, unsigned int index, unsigned int feature) {
    if (feature / kBitsPerLeaf == index) {
        activeBits(leaf, feature) &= ~bitOf(feature);
    }
}

#endif

} // namespace

const char *nameOf(CodePath path) {
    switch (path) {
    case CodePath::baseline:
        return "baseline";
    case CodePath::avx2:
        return "avx2";
    case CodePath::avx512:
        return "avx512";
    }
    return "?";
}

bool available(CodePath path) {
#if defined(FFIREF_TEST_WIDE)
    switch (path) {
    case CodePath::baseline:
        return true;
    case CodePath::avx2:
        return activeInGlibc(x86_cpu_AVX2);
    case CodePath::avx512:
        return activeInGlibc(x86_cpu_AVX512F);
    }
    return false;
#else
    return path == CodePath::baseline;
#endif
}

CodePath widestAvailable() {
    CodePath widest = CodePath::baseline;
    for (CodePath path : kEveryCodePath) {
        widest = available(path) ? path : widest;
    }
    return widest;
}

unsigned long questionsAsked() {
    return asked.load();
}

UsePath::UsePath(CodePath path) {
    if (!available(path)) {
        throw std::logic_error(std::string("code path not available: ") + nameOf(path));
    }
    allowed = path;
}

UsePath::~UsePath() {
    allowed = CodePath::avx512;
}

} // namespace ffiref_test

#if defined(FFIREF_TEST_WIDE)

// Answers in glibc's place; the answer lives until the thread asks again,
// which is as long as CPU_FEATURE_ACTIVE reads it.
extern "C" const cpuid_feature *__x86_get_cpuid_feature_leaf(unsigned int index) {
    using namespace ffiref_test;
    ++asked;
    thread_local cpuid_feature answer;
    answer = *glibcLeaf()(index);
    const CodePath path = allowed.load();
    if (path < CodePath::avx512) {
        turnOff(answer, index, x86_cpu_AVX512F);
    }
    if (path < CodePath::avx2) {
        turnOff(answer, index, x86_cpu_AVX2);
    }
    return &answer;
}

#endif
