;;;; SPDX-License-Identifier: MIT
;;;;
;;;; Makes the calls of the call shapes through CFFI on SBCL:
;;;;
;;;;   sbcl --script run-shapes.lisp --library libffiref_shapes.so \
;;;;     --shapes shapes-cases.json --report FILE [--after CASE] [--cffi-version V]
;;;;
;;;; CFFI, cffi-libffi and yason come from ASDF's source registry, their
;;;; compiled files from where ASDF's output translations say, as for run.lisp.

(require :asdf)
(push (make-pathname :name nil :type nil :defaults *load-truename*) asdf:*central-registry*)
;; Loading compiles what changed; its notes are no case's business.
(handler-bind ((warning #'muffle-warning))
  (let ((*compile-verbose* nil) (*compile-print* nil) (*load-verbose* nil))
    (asdf:load-system "ffiref-shapes")))
(sb-ext:exit :code (uiop:symbol-call '#:ffiref-shapes '#:main (rest sb-ext:*posix-argv*)))
