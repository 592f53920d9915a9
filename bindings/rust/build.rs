// SPDX-License-Identifier: MIT
//! Tells the runner which rustc compiles it and which libloading it is
//! built with (from Cargo.lock): neither has a query at run time.
use std::process::Command;

fn main() {
    let rustc = std::env::var("RUSTC").unwrap_or_else(|_| "rustc".into());
    let said = Command::new(&rustc).arg("--version").output().expect("rustc --version");
    let said = String::from_utf8_lossy(&said.stdout).to_string();
    let rustc_version = said.split_whitespace().nth(1).expect("rustc --version: no version");
    let lock = std::path::Path::new(&std::env::var("CARGO_MANIFEST_DIR").unwrap()).join("Cargo.lock");
    let lock = std::fs::read_to_string(&lock).expect("Cargo.lock");
    let libloading = lock
        .split("[[package]]")
        .find(|package| package.contains("name = \"libloading\""))
        .and_then(|package| package.lines().find_map(|line| line.strip_prefix("version = \"")))
        .map(|version| version.trim_end_matches('"'))
        .expect("Cargo.lock names no libloading");
    println!("cargo:rustc-env=FFIREF_RUSTC_VERSION={}", rustc_version);
    println!("cargo:rustc-env=FFIREF_LIBLOADING_VERSION={}", libloading);
    println!("cargo:rerun-if-changed=Cargo.lock");
    println!("cargo:rerun-if-env-changed=FFIREF_SOURCE_DIR");
}
