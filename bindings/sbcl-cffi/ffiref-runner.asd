;;;; SPDX-License-Identifier: MIT
;;;; The CFFI binding and the runner over the case table; run.lisp loads it.

(defsystem "ffiref-runner"
  :description "ffiref's case table through CFFI"
  :depends-on ("cffi" "yason" "sb-posix")
  :serial t
  :components ((:file "ffiref") (:file "runner")))
