/* SPDX-License-Identifier: MIT */
/* A Windows program that neither writes nor computes, ever: what
   scripts/wine-run.sh must kill (a hung program under wine). */
#include <windows.h>

int main(void) {
    for (;;)
        Sleep(INFINITE);
}
