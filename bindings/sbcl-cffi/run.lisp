;;;; SPDX-License-Identifier: MIT
;;;;
;;;; Runs ffiref's case table through CFFI on SBCL:
;;;;
;;;;   sbcl --script run.lisp --library PREFIX/lib/libffiref.so \
;;;;     --layout PREFIX/share/ffiref/ffiref-layout-TRIPLE.json \
;;;;     --cases PREFIX/share/ffiref/cases.json [--results out.jsonl] [--known-faults F]
;;;;
;;;; Every path falls back to FFIREF_LIBRARY, FFIREF_LAYOUT, FFIREF_CASES,
;;;; FFIREF_RESULTS and FFIREF_KNOWN_FAULTS. CFFI and yason come from ASDF's
;;;; source registry (Debian's /usr/share/common-lisp/source, or
;;;; CL_SOURCE_REGISTRY), their compiled files go where ASDF's output
;;;; translations say (ASDF_OUTPUT_TRANSLATIONS). Exit status: 0 when no case
;;;; failed, 1 when one did, 2 when the run could not start.

(require :asdf)
(push (make-pathname :name nil :type nil :defaults *load-truename*) asdf:*central-registry*)
;; Loading compiles what changed; its notes are no case's business.
(handler-bind ((warning #'muffle-warning))
  (let ((*compile-verbose* nil) (*compile-print* nil) (*load-verbose* nil))
    (asdf:load-system "ffiref-runner")))
(sb-ext:exit :code (uiop:symbol-call '#:ffiref-runner '#:main (rest sb-ext:*posix-argv*)))
