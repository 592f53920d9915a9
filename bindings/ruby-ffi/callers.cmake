# SPDX-License-Identifier: MIT
# Ruby's ffi gem (Debian's ruby-ffi); its shape runner (shapes.rb) runs the same way.
if(ruby-ffi IN_LIST ffiref_ffis)
  set(ruby ${ffiref_prefix}/bin/ruby)
  if(ffiref_root)
    # As for Fiddle: qemu-user (7.2) does not look the statx calls of Ruby's
    # realpath up under -L on 32-bit targets, so name the root's folders of
    # compiled extensions (rbconfig.rb), of the standard library and of
    # RubyGems (Debian 13's, in vendor_ruby), and the gem's own folders.
    file(GLOB ruby_dirs LIST_DIRECTORIES true
         ${ffiref_root}/usr/lib/${ffiref_multiarch}/ruby/[0-9]*
         ${ffiref_root}/usr/lib/ruby/vendor_ruby ${ffiref_root}/usr/lib/ruby/[0-9]*
         ${ffiref_root}/usr/lib/${ffiref_multiarch}/rubygems-integration/*/gems/ffi-*/lib
         ${ffiref_root}/usr/lib/${ffiref_multiarch}/rubygems-integration/*/extensions/*/*/ffi-*)
    foreach(dir IN LISTS ruby_dirs)
      list(APPEND ruby -I ${dir})
    endforeach()
  endif()
  ffiref_add_interpreted_caller(ruby-ffi INTERPRETER ${ruby} PROBE -e "require 'ffi'"
    MISSING "no Ruby with the ffi gem ${where} (packages ruby, ruby-ffi)"
    RUNNER ${CMAKE_CURRENT_LIST_DIR}/runner.rb SHAPES ${CMAKE_CURRENT_LIST_DIR}/shapes.rb)
endif()
