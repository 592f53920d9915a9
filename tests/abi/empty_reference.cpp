// SPDX-License-Identifier: MIT
// Deliberately empty: the shared object built from it shows what the
// toolchain alone puts into the start-up and shut-down tables.
