/* SPDX-License-Identifier: MIT */
// A GoogleTest fixture whose tests run once on each code path of the array
// functions (code_paths.h); a path this machine lacks is skipped. Derive a
// fixture per test file and instantiate it with ValuesIn(kEveryCodePath) and
// nameOfParam.
#pragma once

#include "code_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace ffiref_test {

inline void PrintTo(CodePath path, std::ostream *out) {
    *out << nameOf(path);
}

inline std::string nameOfParam(const testing::TestParamInfo<CodePath> &info) {
    return nameOf(info.param);
}

class OnEveryPath : public testing::TestWithParam<CodePath> {
  protected:
    void SetUp() override {
        if (!available(GetParam())) {
            GTEST_SKIP() << "no " << nameOf(GetParam())
                         << " path here: the library has one only on x86-64 with glibc 2.33+, "
                            "when the CPU and OS enable it";
        }
        path_.emplace(GetParam());
        asked_ = questionsAsked();
    }

    // The library takes a wide path only after asking glibc; one that never
    // asked would run one path under three names.
    void TearDown() override {
        if (path_ && GetParam() != CodePath::baseline) {
            EXPECT_GT(questionsAsked(), asked_) << "the library never asked which path to take";
        }
    }

  private:
    std::optional<UsePath> path_;
    unsigned long asked_ = 0;
};

} // namespace ffiref_test
