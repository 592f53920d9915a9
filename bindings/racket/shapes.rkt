#lang racket/base
;; SPDX-License-Identifier: MIT
;;
;; Makes every call of the call shapes through Racket's ffi/unsafe and reports
;; what it sent and got back; conformance/judge_shapes.py judges.
;;
;;   racket shapes.rkt --library libffiref_shapes.so --shapes shapes-cases.json \
;;     --report FILE [--after CASE]
;;
;; Every type is built at run time from the cases file: records with
;; _list-struct (make-cstruct-type under it, values as lists), unions with
;; _union, array members with _array/list, functions and callbacks with
;; _cprocedure (#:varargs-after for the variadic ones).

(require ffi/unsafe json racket/cmdline racket/extflonum racket/list racket/string)

;; As the case runner names it: Racket's version, and the virtual machine
;; where it is not Chez Scheme's machine code.
(define ffi-version
  (cond [(eq? (system-type 'vm) 'racket)
         (string-append (version) (if (eval-jit-enabled) " (BC)" " (BC, interpreter only)"))]
        [(regexp-match? #rx"pb" (format "~a" (system-type 'target-machine)))
         (string-append (version) " (CS, portable bytecode interpreter)")]
        [else (version)]))

;; Racket BC's _longdouble takes and gives extflonums where it has them.
(define (long-double x) (if (extflonum-available?) (real->extfl x) x))
(define (from-long-double x) (if (extflonum? x) (extfl->inexact x) x))

;; Whether this Racket can hold a long double at all: #f, or what it says
;; when it is given one.
(define long-double-refused
  (with-handlers ([exn:fail? exn-message])
    (ptr-set! (malloc 16) _longdouble (long-double 1.0))
    #f))

;; What ffi/unsafe cannot express, with the reason: pattern -> reason.
(define skips
  (if long-double-refused
      (hash '|feature:long-double|
            (string-append "_longdouble takes an extflonum, which this Racket has none of "
                           "(extflonum-available? is #f), and refuses every other number: "
                           (string-normalize-spaces long-double-refused)))
      (hash)))

;; ------------------------------------------------------------------ cases

(define cases #f)
(define (records) (hash-ref cases 'records))
(define (callbacks) (hash-ref cases 'callbacks))
(define (record-of name) (hash-ref (records) (string->symbol name) #f))
(define (callback-of name) (hash-ref (callbacks) (string->symbol name) #f))
(define (union? record) (equal? (hash-ref record 'kind) "union"))

;; A union's value in the cases is its first member's.
(define (written-members record)
  (define members (hash-ref record 'members))
  (if (union? record) (take members 1) members))

;; A glob of case names (* and ?) as a regular expression.
(define (glob->regexp pattern)
  (regexp (string-append "^" (string-append* (for/list ([c (in-string pattern)])
                                                (case c
                                                  [(#\*) ".*"]
                                                  [(#\?) "."]
                                                  [else (regexp-quote (string c))])))
                         "$")))

(define (skipped? pattern c)
  (define pattern* (symbol->string pattern))
  (if (string-prefix? pattern* "feature:")
      (member (substring pattern* 8) (hash-ref (function-of c) 'features))
      (regexp-match? (glob->regexp pattern*) (hash-ref c 'name))))

(define (function-of c) (hash-ref (hash-ref cases 'functions) (string->symbol (hash-ref c 'function))))

;; ------------------------------------------------------------------ types

(define (char-type) (if (hash-ref cases 'char_signed) _int8 _uint8))

(define scalars
  (hash "int8_t" _int8 "uint8_t" _uint8 "int16_t" _int16 "uint16_t" _uint16 "int32_t" _int32
        "uint32_t" _uint32 "int64_t" _int64 "uint64_t" _uint64 "bool" _stdbool "float" _float
        "double" _double "long double" _longdouble "pointer" _pointer "size_t" _size))

(define made (make-hash))

;; The ctype of a type of the cases; records and callbacks made on first use.
(define (ctype name)
  (cond
    [(equal? name "char") (char-type)]
    [(hash-ref scalars name #f)]
    [(hash-ref made name #f)]
    [else
     (define type
       (cond
         [(record-of name) => record-type]
         [else (define callback (callback-of name))
               (_cprocedure (map ctype (hash-ref callback 'args)) (ctype (hash-ref callback 'result)))]))
     (hash-set! made name type)
     type]))

(define (member-type member)
  (define type (ctype (hash-ref member 'type)))
  (if (hash-has-key? member 'count) (_array/list type (hash-ref member 'count)) type))

;; A struct as the list of its members; a union as a list of its first
;; member (the one the cases write), through a union object.
(define (record-type record)
  (define types (map member-type (hash-ref record 'members)))
  (cond
    [(union? record)
     (define union (apply _union types))
     (make-ctype union
                 (lambda (value)
                   (define u (ptr-ref (malloc union) union))
                   (union-set! u 0 (car value))
                   u)
                 (lambda (u) (list (union-ref u 0))))]
    [else (apply _list-struct types)]))

;; ------------------------------------------------------------------ values

(define (bits->real text size)
  (floating-point-bytes->real (integer->integer-bytes (string->number (substring text 2) 16) size #f #t) #t))

(define (real->bits x size)
  (define text (string-upcase (number->string (integer-bytes->integer (real->floating-point-bytes x size #t) #f #t) 16)))
  (string-append "0x" (make-string (- (* 2 size) (string-length text)) #\0) text))

(define (number value) (if (string? value) (string->number value) value))

;; A Racket value of a type from a value as the cases write it.
(define (racket-value name value)
  (cond
    [(member name '("float" "double")) (bits->real value (if (equal? name "float") 4 8))]
    [(equal? name "long double") (long-double (bits->real value 8))]
    [(equal? name "char") (if (and (hash-ref cases 'char_signed) (> value 127)) (- value 256) value)]
    [(equal? name "pointer") (cast (number value) _uintptr _pointer)]
    [(equal? name "bool") value]
    [(hash-ref scalars name #f) (number value)]
    [else
     (for/list ([member (in-list (written-members (record-of name)))] [v (in-list value)])
       (if (hash-has-key? member 'count)
           (for/list ([e (in-list v)]) (racket-value (hash-ref member 'type) e))
           (racket-value (hash-ref member 'type) v)))]))

;; A value Racket handed back, as the cases write it.
(define (written name value)
  (cond
    [(equal? name "float") (real->bits value 4)]
    [(equal? name "double") (real->bits value 8)]
    [(equal? name "long double") (real->bits (from-long-double value) 8)]
    [(equal? name "char") (bitwise-and value 255)]
    [(equal? name "pointer") (number->string (cast value _pointer _uintptr))]
    [(member name '("int64_t" "uint64_t" "size_t")) (number->string value)]
    [(hash-ref scalars name #f) value]
    [else
     (for/list ([member (in-list (written-members (record-of name)))] [v (in-list value)])
       (if (hash-has-key? member 'count)
           (for/list ([e (in-list v)]) (written (hash-ref member 'type) e))
           (written (hash-ref member 'type) v)))]))

;; ------------------------------------------------------------------ calls

(define library #f)
(define seen #f)
(define kept #f)  ; the callback of the call under way, kept from the collector

(define (call c)
  (define function (function-of c))
  (define types (hash-ref function 'args))
  (define fixed (hash-ref function 'fixed #f))
  (define native (get-ffi-obj (hash-ref c 'function) library
                              (_cprocedure (map ctype types) (ctype (hash-ref function 'result))
                                           #:varargs-after fixed)))
  (define received #f)
  (define failed #f)
  (define args
    (for/list ([type (in-list types)] [value (in-list (hash-ref c 'args))])
      (cond
        [(callback-of type)
         => (lambda (callback)
              (define answer (racket-value (hash-ref callback 'result) (hash-ref (hash-ref c 'callback) 'result)))
              ;; No exception may leave a callback: keep it for after the call.
              (set! kept (lambda args
                           (with-handlers ([(lambda (e) #t) (lambda (e) (set! failed e))])
                             (set! received (map written (hash-ref callback 'args) args)))
                           answer))
              kept)]
        [else (racket-value type value)])))
  (define result (apply native args))
  (define text (seen))
  (set! kept #f)
  (when failed (raise failed))
  (append (list (cons 'result (written (hash-ref function 'result) result)) (cons 'seen text))
          (if received (list (cons 'callback received)) '())))

;; --------------------------------------------------------------------- main

(define (main)
  (define options (make-hasheq))
  (command-line
   #:program "shapes.rkt"
   #:once-each
   [("--library") path "libffiref_shapes, by path" (hash-set! options 'library path)]
   [("--shapes") path "this ABI's shapes-cases.json" (hash-set! options 'shapes path)]
   [("--report") path "where to write the report" (hash-set! options 'report path)]
   [("--after") name "start after this case" (hash-set! options 'after name)])
  (for ([key '(library shapes report)] #:unless (hash-has-key? options key))
    (raise-user-error 'shapes.rkt "--~a is needed" key))
  (set! cases (call-with-input-file (hash-ref options 'shapes) read-json))
  (unless (eqv? (hash-ref cases 'format #f) 1)
    (raise-user-error 'shapes.rkt "~a: format ~a, not 1" (hash-ref options 'shapes) (hash-ref cases 'format #f)))
  (set! library (ffi-lib (hash-ref options 'library)))
  (set! seen (get-ffi-obj (hash-ref cases 'seen) library (_cprocedure '() _string/utf-8)))
  (define todo
    (let ([all (hash-ref cases 'cases)] [after (hash-ref options 'after #f)])
      (if after
          (cdr (dropf all (lambda (c) (not (equal? (hash-ref c 'name) after)))))
          all)))
  (define report (open-output-file (hash-ref options 'report) #:exists 'truncate))
  (define (write-line line)
    (write-json line report)
    (newline report)
    (flush-output report))
  (write-line (hasheq 'ffi_version ffi-version 'skips skips))
  (for ([c (in-list todo)])
    (define name (hash-ref c 'name))
    (define pattern (for/first ([p (in-hash-keys skips)] #:when (skipped? p c)) p))
    (write-line
     (cond
       [pattern (hasheq 'case name 'status "skip" 'reason (hash-ref skips pattern))]
       [else
        (with-handlers ([exn:fail? (lambda (e) (hasheq 'case name 'status "error" 'reason (exn-message e)))])
          (for/fold ([line (hasheq 'case name 'status "called")]) ([pair (in-list (call c))])
            (hash-set line (car pair) (cdr pair))))])))
  (close-output-port report))

(main)
