/* SPDX-License-Identifier: MIT */
// Turns a memory fault inside one call into a test failure, so that a
// library that touches guarded memory fails the test that called it instead
// of ending the whole test program.
#pragma once

#if !defined(_WIN32)
#include <csetjmp>
#include <csignal>
#endif

namespace ffiref_test {

#if defined(_WIN32)
// MinGW has neither sigaction nor sigsetjmp; there a fault still ends the
// program, which ctest reports as that test's failure.
template <typename Call> bool runsWithoutFault(Call &&call) {
    call();
    return true;
}
#else
inline sigjmp_buf &faultLanding() {
    static sigjmp_buf landing;
    return landing;
}

inline void leaveFault(int) {
    siglongjmp(faultLanding(), 1);
}

// Runs call(); returns false if it faulted (SIGSEGV or SIGBUS). The call is
// abandoned where it faulted, so use it only around calls whose partial
// effects the test does not depend on afterwards.
template <typename Call> bool runsWithoutFault(Call &&call) {
    struct sigaction onFault = {};
    onFault.sa_handler = leaveFault;
    sigemptyset(&onFault.sa_mask);
    struct sigaction savedSegv, savedBus;
    sigaction(SIGSEGV, &onFault, &savedSegv);
    sigaction(SIGBUS, &onFault, &savedBus);
    const bool faulted = sigsetjmp(faultLanding(), 1) != 0;
    if (!faulted) {
        call();
    }
    sigaction(SIGSEGV, &savedSegv, nullptr);
    sigaction(SIGBUS, &savedBus, nullptr);
    return !faulted;
}
#endif

} // namespace ffiref_test
