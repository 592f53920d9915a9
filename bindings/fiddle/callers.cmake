# SPDX-License-Identifier: MIT
# Ruby's Fiddle: the runner written from conformance/README.md and the header alone;
# its shape runner (shapes.rb) runs the same way.
if(fiddle IN_LIST ffiref_ffis)
  set(ruby ${ffiref_prefix}/bin/ruby)
  if(ffiref_root)
    # Ruby resolves what it requires with realpath, whose statx calls
    # qemu-user (7.2) does not look up under -L on 32-bit targets: name the
    # root's own folders of compiled extensions (rbconfig.rb, fiddle.so), of
    # the standard library and of RubyGems (Debian 13's, in vendor_ruby,
    # requires its parts relative to itself).
    file(GLOB ruby_dirs LIST_DIRECTORIES true ${ffiref_root}/usr/lib/${ffiref_multiarch}/ruby/[0-9]*
         ${ffiref_root}/usr/lib/ruby/vendor_ruby ${ffiref_root}/usr/lib/ruby/[0-9]*)
    foreach(dir IN LISTS ruby_dirs)
      list(APPEND ruby -I ${dir})
    endforeach()
  endif()
  ffiref_add_interpreted_caller(fiddle INTERPRETER ${ruby} PROBE -e "require 'fiddle'"
    MISSING "no Ruby with fiddle ${where} (package ruby)"
    RUNNER ${CMAKE_CURRENT_LIST_DIR}/runner.rb SHAPES ${CMAKE_CURRENT_LIST_DIR}/shapes.rb)
endif()
