;;;; SPDX-License-Identifier: MIT
;;;; The call-shape runner; run-shapes.lisp loads it. Records by value need
;;;; cffi-libffi (its groveller compiles a C program against libffi's ffi.h).

(defsystem "ffiref-shapes"
  :description "The call shapes through CFFI"
  :depends-on ("cffi" "cffi-libffi" "yason" "sb-posix")
  :components ((:file "shapes")))
