# SPDX-License-Identifier: MIT
# PHP's FFI (Debian's php<version>-common), with PHP's own json; the shape
# runner (shapes.php) runs the same way. php -n reads no php.ini: a target
# root has no configuration (no maintainer script ran to enable extensions),
# and under qemu -L the host's would be read instead.
if(php IN_LIST ffiref_ffis)
  # /usr/bin/php is a link that update-alternatives makes; php8.2 is the program.
  file(GLOB php_programs ${ffiref_prefix}/bin/php[0-9]*.[0-9]*)
  list(SORT php_programs COMPARE NATURAL ORDER DESCENDING)
  set(php ${ffiref_prefix}/bin/php)
  if(php_programs)
    list(GET php_programs 0 php)
  endif()
  ffiref_add_interpreted_caller(php INTERPRETER ${php} -n -d extension=ffi -d ffi.enable=1
    PROBE -r "exit(class_exists('FFI') && function_exists('json_encode') ? 0 : 1);"
    MISSING "no PHP with its FFI ${where} (packages php-cli, php-common)"
    RUNNER ${CMAKE_CURRENT_LIST_DIR}/runner.php SHAPES ${CMAKE_CURRENT_LIST_DIR}/shapes.php)
endif()
