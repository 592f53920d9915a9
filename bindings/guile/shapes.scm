;;; SPDX-License-Identifier: MIT
;;;
;;; Makes every call of the call shapes through Guile's (system foreign) and
;;; reports what it sent and got back; conformance/judge_shapes.py judges.
;;;
;;;   guile-3.0 --no-auto-compile shapes.scm --library libffiref_shapes.so \
;;;     --shapes shapes-cases.json --report FILE [--after CASE]
;;;
;;; pointer->procedure and procedure->pointer take a record by value as the
;;; list of its members' types; its values travel as pointers to its bytes
;;; (make-c-struct, parse-c-struct). Reads JSON with guile-json.

(use-modules (json) (system foreign) (rnrs bytevectors) (srfi srfi-1) (ice-9 match))

;; The FFI is part of the language: Guile's version.
(define ffi-version (version))

;; What (system foreign) cannot express, with the reason.
(define skips
  '(("feature:long-double"
     . "(system foreign) has no long double type: its types are the fixed-size integers, float, double, the complex ones, the C integer names and '*, and pointer->procedure refuses any other (\"Wrong type argument in position 1: long-double\")")
    ("feature:variadic"
     . "pointer->procedure takes a fixed list of argument types and has no way to declare a variable argument list (#:variadic 1: \"Unrecognized keyword\")")))

;;; ----------------------------------------------------------------- cases

(define cases #f)

(define (ref object key . default)
  (let ((pair (assoc key object)))
    (cond (pair (cdr pair))
          ((pair? default) (car default))
          (else (error "missing key" key)))))
(define (items value) (vector->list value))

(define (record-of name) (ref (ref cases "records") name #f))
(define (callback-of name) (ref (ref cases "callbacks") name #f))
(define (function-of c) (ref (ref cases "functions") (ref c "function")))
(define (union? record) (string=? (ref record "kind") "union"))

;; The members a value of the cases holds: a union's value is its first member's.
(define (written-members record)
  (let ((members (items (ref record "members"))))
    (if (union? record) (list (car members)) members)))

(define (skipped? pattern c)
  (if (string-prefix? "feature:" pattern)
      (member (substring pattern 8) (items (ref (function-of c) "features")))
      (glob-match? pattern (ref c "name"))))

(define (glob-match? pattern text)
  (let loop ((p (string->list pattern)) (t (string->list text)))
    (match p
      (() (null? t))
      ((#\* . rest) (or (loop rest t) (and (pair? t) (loop p (cdr t)))))
      ((#\? . rest) (and (pair? t) (loop rest (cdr t))))
      ((ch . rest) (and (pair? t) (char=? ch (car t)) (loop rest (cdr t)))))))

;;; ----------------------------------------------------------------- types

;; C's bool has no type here: it is one byte holding 0 or 1 on every ABI, as
;; libffi (which Guile calls through) takes it. char is the 8-bit integer of
;; its sign on this ABI.
(define (scalar name)
  (match name
    ("int8_t" int8) ("uint8_t" uint8) ("int16_t" int16) ("uint16_t" uint16)
    ("int32_t" int32) ("uint32_t" uint32) ("int64_t" int64) ("uint64_t" uint64)
    ("bool" uint8) ("char" (if (ref cases "char_signed") int8 uint8))
    ("float" float) ("double" double) ("pointer" '*) ("size_t" size_t)
    (_ #f)))

;; The foreign type of a type of the cases: a callback is a pointer, a record
;; the list of its members' types, an array member that many members (C lays
;; both out alike, and libffi, under Guile, knows no arrays).
;;
;; A union is a record of its first member, an integer as wide as the union:
;; on every ABI Guile runs on, a union of an integer and a float that size is
;; passed and returned as that integer would be (x86-64 merges the classes to
;; INTEGER; Arm's and PowerPC's homogeneous aggregates need one member type;
;; RISC-V, MIPS and s390x pass a union in integer registers; i386 and 32-bit
;; PowerPC in memory). (system foreign) has no unions.
(define (foreign-type name)
  (or (scalar name)
      (and (callback-of name) '*)
      (let ((record (record-of name)))
        (append-map (lambda (member)
                      (make-list (ref member "count" 1) (foreign-type (ref member "type"))))
                    (written-members record)))))

;;; ----------------------------------------------------------------- values

(define (bits->real text)
  (let* ((digits (substring text 2))
         (bv (make-bytevector 8)))
    (if (= (string-length digits) 16)
        (begin (bytevector-u64-set! bv 0 (string->number digits 16) (endianness big))
               (bytevector-ieee-double-ref bv 0 (endianness big)))
        (begin (bytevector-u32-set! bv 0 (string->number digits 16) (endianness big))
               (bytevector-ieee-single-ref bv 0 (endianness big))))))

(define (real->bits x digits)
  (let ((bv (make-bytevector 8)))
    (string-append
     "0x"
     (string-upcase
      (if (= digits 16)
          (begin (bytevector-ieee-double-set! bv 0 x (endianness big))
                 (format #f "~16,'0x" (bytevector-u64-ref bv 0 (endianness big))))
          (begin (bytevector-ieee-single-set! bv 0 x (endianness big))
                 (format #f "~8,'0x" (bytevector-u32-ref bv 0 (endianness big)))))))))

(define (number value) (if (string? value) (string->number value) value))

;; A value of a type as the cases write it, as (system foreign) takes it; a
;; record as the list of its members' values (an array's elements spliced in,
;; as in its type).
(define (guile-value name value)
  (match name
    ((or "float" "double") (bits->real value))
    ("bool" (if value 1 0))
    ("char" (if (and (ref cases "char_signed") (> value 127)) (- value 256) value))
    ("pointer" (make-pointer (number value)))
    ((? scalar) (number value))
    (_ (append-map (lambda (member v)
                     (if (ref member "count" #f)
                         (map (lambda (e) (guile-value (ref member "type") e)) (items v))
                         (list (guile-value (ref member "type") v))))
                   (written-members (record-of name)) (items value)))))

;; A value Guile handed back, as the cases write it; a record is a pointer
;; to its bytes.
(define (written name value)
  (match name
    ("float" (real->bits value 8))
    ("double" (real->bits value 16))
    ("bool" value)
    ("char" (logand value 255))
    ("pointer" (number->string (pointer-address value)))
    ((or "int64_t" "uint64_t" "size_t") (number->string value))
    ((? scalar) value)
    (_ (written-record name (parse-c-struct value (foreign-type name))))))

;; A record as the cases write it, from the values parse-c-struct read (an
;; array's elements spliced in, a nested record as a list of its own).
(define (written-record name values)
  (let loop ((members (written-members (record-of name))) (values values) (out '()))
    (match members
      (() (list->vector (reverse out)))
      ((member . rest)
       (let ((type (ref member "type")) (count (ref member "count" #f)))
         (cond
          (count (loop rest (drop values count)
                       (cons (list->vector (map (lambda (v) (written type v)) (take values count))) out)))
          ((record-of type) (loop rest (cdr values) (cons (written-record type (car values)) out)))
          (else (loop rest (cdr values) (cons (written type (car values)) out)))))))))

;; A value as pointer->procedure takes an argument: a record as a pointer to
;; its bytes.
(define (argument name value)
  (let ((v (guile-value name value)))
    (if (record-of name) (make-c-struct (foreign-type name) v) v)))

;;; ----------------------------------------------------------------- calls

(define library #f)
(define seen #f)
(define kept #f)  ; the callback of the call under way, kept from the collector

(define (call c)
  (let* ((function (function-of c))
         (types (items (ref function "args")))
         (result-type (ref function "result"))
         (native (pointer->procedure (foreign-type result-type)
                                     (dynamic-func (ref c "function") library)
                                     (map foreign-type types)))
         (received #f)
         (failed #f)
         (args (map (lambda (type value)
                      (let ((callback (callback-of type)))
                        (if callback
                            (callback-pointer callback (ref (ref c "callback") "result")
                                              (lambda (got) (set! received got))
                                              (lambda (error) (set! failed error)))
                            (argument type value))))
                    types (items (ref c "args"))))
         (result (apply native args))
         (text (pointer->string (seen))))
    (set! kept #f)
    (when failed (apply throw failed))
    (append `(("result" . ,(written result-type result)) ("seen" . ,text))
            (if received `(("callback" . ,received)) '()))))

;; A C function pointer for a callback type that reports the values it
;; receives and returns the case's result. No exception may leave a
;; callback: one is kept for after the call.
(define (callback-pointer callback result report fail)
  (let* ((arg-types (items (ref callback "args")))
         (result-type (ref callback "result"))
         (answer (argument result-type result)))
    (set! kept
      (procedure->pointer
       (foreign-type result-type)
       (lambda args
         (catch #t
           (lambda () (report (list->vector (map written arg-types args))))
           (lambda error (fail error)))
         answer)
       (map foreign-type arg-types)))
    kept))

;;; ------------------------------------------------------------------ main

(define (describe-error key args)
  (match args
    (((? (lambda (x) (or (string? x) (symbol? x) (not x))) who) (? string? message) (? list? arguments) . _)
     (format #f "~a~a" (if who (format #f "~a: " who) "")
             (catch #t (lambda () (apply format #f message arguments)) (lambda _ message))))
    (_ (format #f "~a ~s" key args))))

(define (main args)
  (let loop ((args args) (options '()))
    (match args
      (((? (lambda (a) (member a '("--library" "--shapes" "--report" "--after"))) option) value . rest)
       (loop rest (acons (substring option 2) value options)))
      ((other . _) (error "unexpected argument" other))
      (()
       (for-each (lambda (key) (unless (assoc key options) (error (format #f "--~a is needed" key))))
                 '("library" "shapes" "report"))
       (set! cases (call-with-input-file (ref options "shapes") json->scm))
       (unless (eqv? (ref cases "format" #f) 1) (error "not format 1" (ref options "shapes")))
       (set! library (dynamic-link (ref options "library")))
       (set! seen (pointer->procedure '* (dynamic-func (ref cases "seen") library) '()))
       (let* ((after (ref options "after" #f))
              (all (items (ref cases "cases")))
              (todo (if after
                        (cdr (drop-while (lambda (c) (not (string=? (ref c "name") after))) all))
                        all))
              (report (open-output-file (ref options "report") #:encoding "UTF-8")))
         (define (write-line line)
           (scm->json line report)
           (newline report)
           (force-output report))
         (write-line `(("ffi_version" . ,ffi-version) ("skips" . ,skips)))
         (for-each
          (lambda (c)
            (let* ((name (ref c "name"))
                   (skip (find (lambda (s) (skipped? (car s) c)) skips)))
              (write-line
               (if skip
                   `(("case" . ,name) ("status" . "skip") ("reason" . ,(cdr skip)))
                   (catch #t
                     (lambda () (append `(("case" . ,name) ("status" . "called")) (call c)))
                     (lambda (key . args)
                       `(("case" . ,name) ("status" . "error") ("reason" . ,(describe-error key args)))))))))
          todo)
         (close-port report))))))

(main (cdr (command-line)))
