# SPDX-License-Identifier: MIT
# Perl's FFI::Platypus (Debian's libffi-platypus-perl), with Perl's own JSON::PP;
# its shape runner (shapes.pl) runs the same way.
if(platypus IN_LIST ffiref_ffis)
  set(perl ${ffiref_prefix}/bin/perl)
  if(ffiref_root)
    # Perl looks a module up with stat before it opens it, and qemu-user
    # (7.2) does not look stat up under -L on 32-bit targets: name the root's
    # own module folders, in the order of Debian's @INC.
    foreach(pattern IN ITEMS lib/${ffiref_multiarch}/perl5/[0-9]* share/perl5 lib/${ffiref_multiarch}/perl/[0-9]*
                             share/perl/[0-9]*)
      file(GLOB dirs LIST_DIRECTORIES true ${ffiref_root}/usr/${pattern})
      foreach(dir IN LISTS dirs)
        list(APPEND perl -I${dir})
      endforeach()
    endforeach()
  endif()
  ffiref_add_interpreted_caller(platypus INTERPRETER ${perl}
    PROBE -MFFI::Platypus -MJSON::PP -MEncode -e 1
    MISSING "no Perl with FFI::Platypus ${where} (package libffi-platypus-perl)"
    RUNNER ${CMAKE_CURRENT_LIST_DIR}/runner.pl SHAPES ${CMAKE_CURRENT_LIST_DIR}/shapes.pl)
endif()
