# SPDX-License-Identifier: MIT
# Perl's FFI::Platypus (Debian's libffi-platypus-perl), with Perl's own JSON::PP.
if(platypus IN_LIST ffiref_ffis)
  ffiref_add_interpreted_caller(platypus INTERPRETER ${ffiref_prefix}/bin/perl
    PROBE -MFFI::Platypus -MJSON::PP -MEncode -e 1
    MISSING "no Perl with FFI::Platypus ${where} (package libffi-platypus-perl)"
    RUNNER ${CMAKE_CURRENT_LIST_DIR}/runner.pl)
endif()
