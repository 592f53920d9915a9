/* SPDX-License-Identifier: MIT */
// The code paths of the array functions, and a way to make the loaded library
// take each one in turn.
//
// On x86-64 with glibc the library asks glibc on every long call whether AVX2
// and AVX-512 are active (CPU_FEATURE_ACTIVE, which calls glibc's
// __x86_get_cpuid_feature_leaf). A program linked with code_paths.cpp defines
// that function itself and exports it, so the library, which looks it up
// through the global scope, binds to this one: it hands on glibc's own answer,
// with the wider units turned off as asked. The library itself is the one
// that ships, unchanged. Elsewhere only the baseline path exists.
#pragma once

#include <vector>

namespace ffiref_test {

// Narrowest first.
enum class CodePath { baseline, avx2, avx512 };

constexpr CodePath kEveryCodePath[] = {CodePath::baseline, CodePath::avx2, CodePath::avx512};

const char *nameOf(CodePath path);

// Whether this CPU and OS (glibc's real answer) can take the path.
bool available(CodePath path);

// The widest available path: the one the library takes when left alone.
CodePath widestAvailable();

// How many times the library has asked so far, on any thread.
unsigned long questionsAsked();

// While one lives, the library takes `path`, which must be available.
// Not nested, and made on one thread while no other calls the library.
class UsePath {
  public:
    explicit UsePath(CodePath path);
    ~UsePath();
    UsePath(const UsePath &) = delete;
    UsePath &operator=(const UsePath &) = delete;
};

} // namespace ffiref_test
