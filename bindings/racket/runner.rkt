#lang racket/base
;; SPDX-License-Identifier: MIT
;;
;; Runs ffiref's case table through Racket's ffi/unsafe, in this one process.
;;
;;   racket runner.rkt --library PREFIX/lib/libffiref.so \
;;     --layout PREFIX/share/ffiref/ffiref-layout-TRIPLE.json \
;;     --cases PREFIX/share/ffiref/cases.json [--results out.jsonl] [--known-faults F]
;;
;; Every path falls back to FFIREF_LIBRARY, FFIREF_LAYOUT, FFIREF_CASES,
;; FFIREF_RESULTS and FFIREF_KNOWN_FAULTS. Exit status: 0 when no case
;; failed, 1 when one did, 2 when the run could not start.

(require ffi/unsafe json racket/cmdline racket/list racket/string "ffiref.rkt")

(define ffi-name "racket")

;; Racket's own version; the virtual machine is named where it is not Chez
;; Scheme's machine code: Racket BC (which Debian 12 builds for the processors
;; Chez Scheme has no machine code for; its JIT is missing or off on some), or
;; Chez Scheme's portable bytecode interpreter.
(define ffi-version
  (cond [(eq? (system-type 'vm) 'racket)
         (string-append (version) (if (eval-jit-enabled) " (BC)" " (BC, interpreter only)"))]
        [(regexp-match? #rx"pb" (format "~a" (system-type 'target-machine)))
         (string-append (version) " (CS, portable bytecode interpreter)")]
        [else (version)]))

;; Cases ffi/unsafe cannot express, with the reason. None today.
(define skips '())

;; What cannot run under qemu-user on some ABIs, with the reason. Racket
;; reads and writes a packed record's misaligned fields with word
;; instructions; Linux on MIPS fixes such a user-space access up in the
;; kernel, qemu-user stops the process with SIGBUS instead, which would end
;; the run.
(define misaligned
  (string-append "qemu-user stops a misaligned access to a packed field with SIGBUS, which Linux on MIPS "
                 "fixes up in the kernel; Racket's ptr-ref and ptr-set! move such fields with word instructions"))
(define under-emulator
  (let ([misaligned-cases '("layout/sample-10" "layout/sample-11" "layout/sample-12" "copySampleStructure/fields"
                            "copySampleStructure/limits-and-nan-payloads" "copyUnionStructure/int"
                            "copyUnionStructure/float-minus-zero" "copyUnionStructure/float-nan-payload")])
    (list (cons "mipsel-linux-gnu" misaligned-cases)
          (cons "mips64el-linux-gnuabi64" misaligned-cases))))

(define pointer-size (ctype-sizeof _pointer))
(define byte-order (if (system-big-endian?) "big" "little"))

;; The C library, for the stdout capture and the locale.
(define (libc name type) (get-ffi-obj name #f type))
(define c-fflush (libc "fflush" (_fun _pointer -> _int)))
(define c-dup (libc "dup" (_fun _int -> _int)))
(define c-dup2 (libc "dup2" (_fun _int _int -> _int)))
(define c-close (libc "close" (_fun _int -> _int)))
(define c-mkstemp (libc "mkstemp" (_fun _pointer -> _int)))
(define c-setlocale (libc "setlocale" (_fun _int _bytes/nul-terminated -> _pointer)))
;; <locale.h> on glibc.
(define LC_CTYPE 0)

(struct exn:setup exn:fail ())
(define (setup-error fmt . args)
  (raise (exn:setup (apply format fmt args) (current-continuation-marks))))

;; A check that did not hold: what, and the expected and actual values as
;; results show them.
(struct exn:check exn:fail (what expected actual))
(define (check-failed what expected actual)
  (raise (exn:check (format "~a: expected ~a, got ~a" what (show expected) (show actual))
                    (current-continuation-marks) what expected actual)))

;; ------------------------------------------------------------------ values

(define (show value) (if (jsexpr? value) (jsexpr->string value) (format "~s" value)))

(define (hex bytes)
  (string-join (for/list ([b (in-bytes bytes)]) (string-upcase (~hex2 b))) " "))

(define (~hex2 b) (if (< b 16) (format "0~x" b) (format "~x" b)))

(define (unhex text)
  (unless (and (string? text) (regexp-match? #px"^([0-9A-F]{2}( [0-9A-F]{2})*)?$" text))
    (raise-argument-error 'unhex "hexadecimal bytes" text))
  (apply bytes (for/list ([b (in-list (string-split text))]) (string->number b 16))))

;; A double or float the table writes as its bits: "0x" and 16 or 8 hex digits.
(define (bits? value)
  (and (string? value) (regexp-match? #px"^0x([0-9A-Fa-f]{8}|[0-9A-Fa-f]{16})$" value)))

;; A double of the table: a number, "nan", "inf", "-inf", "-0", or the bits of
;; a double or of a float (the flonum then holds that float exactly).
(define (double value)
  (cond [(real? value) (exact->inexact value)]
        [(bits? value)
         (define digits (substring value 2))
         (floating-point-bytes->real
          (integer->integer-bytes (string->number digits 16) (quotient (string-length digits) 2) #f #t) #t)]
        [(assoc value '(("nan" . +nan.0) ("inf" . +inf.0) ("-inf" . -inf.0) ("-0" . -0.0))) => cdr]
        [else (raise-argument-error 'double "a double of the case table" value)]))

;; What a double of the table is compared with: its bits when the table gives
;; them, else a flonum.
(define (expected-double value) (if (bits? value) value (double value)))

;; The bits of a flonum as the table writes them: 16 hex digits for a double,
;; 8 for a float.
(define (bits-of x digits)
  (bits-text (integer-bytes->integer (real->floating-point-bytes x (quotient digits 2) #t) #f #t) digits))

(define (bits-text n digits)
  (define text (string-upcase (number->string n 16)))
  (string-append "0x" (make-string (- digits (string-length text)) #\0) text))

(define (negative-sign? x) (eqv? 1 (arithmetic-shift (integer-bytes->integer (real->floating-point-bytes x 8 #t) #f #t) -63)))

(define (same-double? a b)
  (if (or (nan? a) (nan? b))
      (and (nan? a) (nan? b))
      (and (= a b) (eq? (negative-sign? a) (negative-sign? b)))))

(define (nan? x) (not (= x x)))

(define (show-double x)
  (cond [(nan? x) "nan"]
        [(eqv? x +inf.0) "inf"]
        [(eqv? x -inf.0) "-inf"]
        [(and (zero? x) (negative-sign? x)) "-0"]
        [else x]))

(define (float32 x) (floating-point-bytes->real (real->floating-point-bytes x 4 #t) #t))

(define (wrap32 x) (- (modulo (+ x (expt 2 31)) (expt 2 32)) (expt 2 31)))

(define (int32 value)
  (unless (and (exact-integer? value) (= value (wrap32 value)))
    (raise-argument-error 'int32 "a 32-bit integer" value))
  value)

;; ------------------------------------------------------------------ memory

;; Memory the library may see: it does not move while the library runs, and
;; the garbage collector releases it.
(define (buffer bytes)
  (define memory (malloc (max 1 (bytes-length bytes)) 'atomic-interior))
  (memcpy memory bytes (bytes-length bytes))
  memory)

(define (memory-bytes pointer count [offset 0])
  (define out (make-bytes count))
  (memcpy out 0 pointer offset count)
  out)

(define (address pointer) (if pointer (cast pointer _pointer _intptr) 0))

(define (show-address n) (if (zero? n) "null" (format "0x~x" n)))

(define (read-pointer memory) (address (ptr-ref memory _pointer)))

;; The bytes of a zero-terminated C string, copied: Racket BC's _bytes result
;; shares the C memory, which the library's operator delete[] then releases.
(define (c-string-bytes pointer) (bytes-copy (cast pointer _pointer _bytes)))

;; What a function wrote to file descriptor 1 while thunk ran: its result and
;; the bytes.
(define (capture-stdout thunk)
  (flush-output (current-output-port))
  (c-fflush #f)
  (define template
    (buffer (bytes-append (path->bytes (build-path (find-system-path 'temp-dir) "ffiref-stdout-XXXXXX")) #"\0")))
  (define file (c-mkstemp template))
  (when (negative? file) (error 'capture-stdout "mkstemp failed (errno ~a)" (saved-errno)))
  (define path (bytes->path (c-string-bytes template)))
  (dynamic-wind
   void
   (lambda ()
     (define saved (c-dup 1))
     (when (negative? saved) (error 'capture-stdout "dup(1) failed"))
     (define result
       (dynamic-wind
        (lambda () (when (negative? (c-dup2 file 1)) (error 'capture-stdout "dup2 failed")))
        thunk
        (lambda () (c-fflush #f) (c-dup2 saved 1) (c-close saved))))
     (values result (call-with-input-file path read-all)))
   (lambda () (c-close file) (delete-file path))))

(define (read-all in)
  (let loop ([chunks '()])
    (define chunk (read-bytes 65536 in))
    (if (eof-object? chunk) (apply bytes-append (reverse chunks)) (loop (cons chunk chunks)))))

(define (c-locale!)
  (unless (c-setlocale LC_CTYPE #"C") (error 'convert "setlocale(LC_CTYPE, \"C\") failed")))

;; --------------------------------------------------------------- the checks

(define (check what expected actual)
  (unless (equal? expected actual) (check-failed what expected actual)))

(define (check-bytes what expected actual)
  (unless (equal? expected actual) (check-failed what (hex expected) (hex actual))))

;; expected: a flonum (a NaN matches a NaN, the sign of a zero counts) or
;; bits, which must match exactly.
(define (check-double what expected actual)
  (if (bits? expected)
      (let ([got (bits-of actual (- (string-length expected) 2))])
        (unless (equal? got (string-upcase* expected)) (check-failed what expected got)))
      (unless (same-double? expected actual)
        (check-failed what (show-double expected) (show-double actual)))))

(define (string-upcase* bits) (string-append "0x" (string-upcase (substring bits 2))))

;; A case holds exactly its name and these keys (the table never has others,
;; so a stray key is a misspelt one). either lists narrow-string pairs of
;; which exactly one is present.
(define (keys! c required [either '()])
  (define allowed
    ;; on_windows applies on Windows ABIs only, where this runner never runs.
    (append '(name on_windows) required
            (append* (for/list ([key (in-list either)]) (list key (hex-key key))))))
  (define stray (for/list ([key (in-hash-keys c)] #:unless (memq key allowed)) key))
  (unless (null? stray) (error 'case "unknown keys ~a" (string-join (map symbol->string stray) ", ")))
  (define missing (for/list ([key (in-list required)] #:unless (hash-has-key? c key)) key))
  (unless (null? missing) (error 'case "missing keys ~a" (string-join (map symbol->string missing) ", ")))
  (for ([key (in-list either)])
    (unless (= 1 (count (lambda (k) (hash-has-key? c k)) (list key (hex-key key))))
      (error 'case "needs exactly one of ~a, ~a" key (hex-key key)))))

(define (hex-key key) (string->symbol (format "~a_hex" key)))

(define (field c key)
  (hash-ref c key (lambda () (error 'case "missing key ~a" key))))

;; A narrow string's bytes, given as ASCII or as hexadecimal.
(define (narrow c key)
  (if (hash-has-key? c key)
      (let ([text (hash-ref c key)])
        (unless (and (string? text) (regexp-match? #px"^[\x01-\x7f]*$" text))
          (error 'case "~a is not ASCII without a zero" key))
        (string->bytes/latin-1 text))
      (unhex (field c (hex-key key)))))

(define (ascii c key)
  (narrow (hash-remove c (hex-key key)) key))

(define (cstring bytes)
  (when (for/or ([b (in-bytes bytes)]) (zero? b)) (error 'case "a narrow string holds no zero byte"))
  (buffer (bytes-append bytes #"\0")))

(define (boolean value key)
  (unless (boolean? value) (error 'case "~a: true or false" key))
  value)

;; ------------------------------------------------------------------- the run

(define layout #f)
(define lib #f)
(define (fn name) (ffiref-function lib name))
(define (image c) (unhex (hash-ref (field c 'image) (string->symbol byte-order))))

;; --- record fields as the cstructs read and write them: name, reader, writer
;; and kind (int, float, double or bytes).

(define sample-fields
  (list (list "firstByte" SampleStructure-firstByte set-SampleStructure-firstByte! 'int)
        (list "halfword" SampleStructure-halfword set-SampleStructure-halfword! 'int)
        (list "firstWord" SampleStructure-firstWord set-SampleStructure-firstWord! 'int)
        (list "secondWord" SampleStructure-secondWord set-SampleStructure-secondWord! 'int)
        (list "secondByte" SampleStructure-secondByte set-SampleStructure-secondByte! 'int)
        (list "thirdWord" SampleStructure-thirdWord set-SampleStructure-thirdWord! 'int)
        (list "singleFloat" SampleStructure-singleFloat set-SampleStructure-singleFloat! 'float)
        (list "firstDoubleword" SampleStructure-firstDoubleword set-SampleStructure-firstDoubleword! 'double)
        (list "secondDoubleword" SampleStructure-secondDoubleword set-SampleStructure-secondDoubleword! 'double)))

(define (union-member name) (index-of union-members name))

(define union-fields
  (list (list "tag" UnionStructure-tag-byte set-UnionStructure-tag-byte! 'int)
        (list "content.intValue"
              (lambda (r) (union-ref (UnionStructure-content r) (union-member 'intValue)))
              (lambda (r v) (union-set! (UnionStructure-content r) (union-member 'intValue) v))
              'int)
        (list "content.floatValue"
              (lambda (r) (union-ref (UnionStructure-content r) (union-member 'floatValue)))
              (lambda (r v) (union-set! (UnionStructure-content r) (union-member 'floatValue) v))
              'float)
        (list "content.bytes"
              (lambda (r)
                (define array (union-ref (UnionStructure-content r) (union-member 'bytes)))
                (for/list ([i (in-range (array-length array))]) (array-ref array i)))
              (lambda (r v)
                (unless (and (list? v) (= (length v) 4)) (raise-argument-error 'bytes "four integers" v))
                (define array (union-ref (UnionStructure-content r) (union-member 'bytes)))
                (for ([b (in-list v)] [i (in-naturals)]) (array-set! array i b)))
              'bytes)))

(define (record-fields name)
  (cond [(equal? name "SampleStructure") (values _SampleStructure sample-fields)]
        [(equal? name "UnionStructure") (values _UnionStructure union-fields)]
        [else (error 'record "no record code for ~a" name)]))

(define (field-entry fields name)
  (or (assoc name fields) (error 'record "no field ~a" name)))

;; A fresh record of type holding zeros.
(define (new-record type)
  (define memory (malloc type 'atomic-interior))
  (memset memory 0 (ctype-sizeof type))
  (ptr-ref memory type))

;; Writes the table's value into a field: integers as given, floats and
;; doubles from a flonum (float fields convert it, as C does).
(define (write-field! record entry value)
  (define-values (writer kind) (values (caddr entry) (cadddr entry)))
  (case kind
    [(int) (writer record (int32 value))]
    [(float double) (writer record (double value))]
    [else (writer record value)]))

;; The field reads back as the table's value.
(define (check-field record entry value)
  (define what (format "~a read back" (car entry)))
  (define actual ((cadr entry) record))
  (case (cadddr entry)
    [(float) (check-double what (if (bits? value) value (float32 (double value))) actual)]
    [(double) (check-double what (expected-double value) actual)]
    [else (check what value actual)]))

(define (record-bytes record type) (memory-bytes record (ctype-sizeof type)))

;; --- the runner's own cases

(define (export-found name)
  (define symbol (string->symbol name))
  (when (memq symbol (ffiref-missing lib)) (check-failed (format "~a in the library" name) "found" "missing"))
  (unless (or (assq symbol function-types) (equal? name data-symbol))
    (check-failed (format "~a declared by the binding" name) "declared" "not declared")))

(define (layout-scalar key declared) (check key (hash-ref layout key) declared))

;; Sizes and offsets first, the record's alignment last: ffi/unsafe packs the
;; fields of an #:alignment 1 cstruct, and what it says of the record's own
;; alignment shows apart from them.
(define (layout-record name)
  (define measured (hash-ref (hash-ref layout 'records) (string->symbol name)))
  (define declared (cdr (assoc name (declared-layout))))
  (define fields (hash-ref measured 'fields))
  (check "size" (hash-ref measured 'size) (car declared))
  (check "fields" (sort (map symbol->string (hash-keys fields)) string<?)
         (sort (for/list ([f (in-list (caddr declared))] #:unless (string-contains? (car f) ".")) (car f))
               string<?))
  (for ([(field place) (in-hash fields)])
    (define name (symbol->string field))
    (define entry (assoc name (caddr declared)))
    (check (format "~a offset" name) (hash-ref place 'offset) (cadr entry))
    (check (format "~a size" name) (hash-ref place 'size) (caddr entry))
    (for ([(member member-place) (in-hash (hash-ref place 'members (hash)))])
      (define member-entry (assoc (format "~a.~a" name member) (caddr declared)))
      (unless member-entry (check-failed (format "~a.~a" name member) "declared" "not declared"))
      (check (format "~a.~a offset" name member) (+ (hash-ref place 'offset) (hash-ref member-place 'offset))
             (cadr member-entry))
      (check (format "~a.~a size" name member) (hash-ref member-place 'size) (caddr member-entry))))
  (check "alignment" (hash-ref measured 'alignment) (cadr declared)))

(define (bit-layout) (hash-ref (hash-ref layout 'records) 'BitStructure))

(define (bit-values hash)
  (for/list ([f (in-list bit-fields)]) (cons (car f) (hash-ref hash (car f) 0))))

(define (show-bit-values pairs)
  (for/hasheq ([pair (in-list pairs)]) (values (car pair) (cdr pair))))

(define (layout-bit-structure)
  (check "size" (hash-ref (bit-layout) 'size) (ctype-sizeof _BitStructure))
  (check "alignment" (hash-ref (bit-layout) 'alignment) (ctype-alignof _BitStructure))
  (check "array stride" (hash-ref (bit-layout) 'size) (quotient (ctype-sizeof (_array _BitStructure 2)) 2))
  (check "fields" (sort (map symbol->string (hash-keys (hash-ref (bit-layout) 'fields))) string<?)
         (sort (map (lambda (f) (symbol->string (car f))) bit-fields) string<?)))

;; The record's bytes with value in field and nothing else, as the layout
;; JSON's segments place it: the field's bits, most significant first, fill
;; each segment from high_bit down to low_bit.
(define (segments-image field value)
  (define bit-field (hash-ref (hash-ref (bit-layout) 'fields) field))
  (define bytes (make-bytes (hash-ref (bit-layout) 'size) 0))
  (define remaining
    (for/fold ([remaining (hash-ref bit-field 'width)]) ([segment (in-list (hash-ref bit-field 'segments))])
      (define high (hash-ref segment 'high_bit))
      (define low (hash-ref segment 'low_bit))
      (define count (+ (- high low) 1))
      (define left (- remaining count))
      (when (negative? left) (error 'layout "~a: segments hold more bits than its width" field))
      (define byte (hash-ref segment 'byte))
      (bytes-set! bytes byte
                  (bitwise-ior (bytes-ref bytes byte)
                               (arithmetic-shift (bitwise-and (arithmetic-shift value (- left))
                                                              (sub1 (arithmetic-shift 1 count)))
                                                 low)))
      left))
  (unless (zero? remaining) (error 'layout "~a: segments hold ~a bits fewer than its width" field remaining))
  bytes)

(define (layout-bit-field field)
  (define width (hash-ref (hash-ref (hash-ref (bit-layout) 'fields) field) 'width))
  (check "width" width (cdr (assq field bit-fields)))
  (define largest (sub1 (arithmetic-shift 1 width)))
  ;; 1010... from the top bit, then every bit alone: a periodic pattern
  ;; cannot tell two 2-bit segments apart, a walking bit places each one.
  (define alternating
    (for/sum ([bit (in-range width)]) (if (even? (- width 1 bit)) (arithmetic-shift 1 bit) 0)))
  (define walking (for/list ([bit (in-range width)]) (arithmetic-shift 1 bit)))
  (for ([value (in-list (remove-duplicates (list* largest alternating walking)))])
    (define expected (segments-image field value))
    (check-bytes (format "~a = ~a" field value) expected (encode-bit-structure (list (cons field value))))
    (define only (for/list ([f (in-list bit-fields)]) (cons (car f) (if (eq? (car f) field) value 0))))
    (check (format "~a = ~a read back" field value)
           (show-bit-values only) (show-bit-values (decode-bit-structure expected)))))

(define (layout-sample sample)
  (define name (hash-ref sample 'record))
  (define bytes (unhex (hash-ref sample 'bytes)))
  (define given (hash-ref sample 'values))
  (cond
    [(equal? name "BitStructure")
     (check-bytes "bytes" bytes (encode-bit-structure (for/list ([(k v) (in-hash given)]) (cons k v))))
     (define decoded (decode-bit-structure bytes))
     (check "read back" given (for/hasheq ([k (in-hash-keys given)]) (values k (cdr (assq k decoded)))))
     (when (hash-has-key? sample 'sum)
       (check "sum" (hash-ref sample 'sum) ((fn 'calculateSunFromBitStructure) (buffer bytes))))]
    [else
     (define-values (type fields) (record-fields name))
     (define record (new-record type))
     (for ([(k v) (in-hash given)]) (write-field! record (field-entry fields (symbol->string k)) v))
     (check-bytes "bytes" bytes (record-bytes record type))
     (define holding (ptr-ref (buffer bytes) type))
     (for ([(k v) (in-hash given)]) (check-field holding (field-entry fields (symbol->string k)) v))]))

;; --- the table's cases, one procedure per export

(define (case-sumStdCall c)
  (keys! c '(a b expect))
  (check "result" (int32 (field c 'expect)) ((fn 'sumStdCall) (int32 (field c 'a)) (int32 (field c 'b)))))

(define (case-printStringCdeclCall c)
  (keys! c '() '(text stdout))
  (define text (cstring (narrow c 'text)))
  (define-values (result printed) (capture-stdout (lambda () ((fn 'printStringCdeclCall) text))))
  (check-bytes "stdout" (narrow c 'stdout) printed)
  (when (negative? result) (check-failed "result" "not negative" result)))

(define (case-_data c)
  (keys! c '(initial size alignment write))
  (define initial (ascii c 'initial))
  (define written (ascii c 'write))
  (define size (field c 'size))
  (when (for/or ([s (list initial written)]) (>= (bytes-length s) size))
    (error 'case "initial or write longer than size"))
  (check "size as the binding declares it" size data-size)
  (define data (ffiref-data lib))
  (define alignment (field c 'alignment))
  (check (format "address modulo ~a" alignment) 0 (modulo (address data) alignment))
  (define before (memory-bytes data size))
  (check-bytes "initial" (bytes-append initial #"\0") (subbytes before 0 (add1 (bytes-length initial))))
  (define restored (bytes-append initial #"\0" (subbytes before (add1 (bytes-length initial)))))
  (dynamic-wind
   void
   (lambda ()
     (memcpy data (bytes-append written #"\0") (add1 (bytes-length written)))
     (check-bytes "after the write" (bytes-append written #"\0")
                  (memory-bytes (ffiref-data lib) (add1 (bytes-length written)))))
   (lambda () (memcpy data restored size)))
  (check-bytes "put back" restored (memory-bytes (ffiref-data lib) size)))

(define (case-copySampleStructure c)
  (define size (ctype-sizeof _SampleStructure))
  (cond
    [(hash-has-key? c 'fields)
     (keys! c '(fields image))
     (define fields (field c 'fields))
     (check "fields given" (sort (map car sample-fields) string<?)
            (sort (map symbol->string (hash-keys fields)) string<?))
     (define source (new-record _SampleStructure))
     (for ([entry (in-list sample-fields)])
       (write-field! source entry (hash-ref fields (string->symbol (car entry)))))
     (define bytes (record-bytes source _SampleStructure))
     (check-bytes "image" (image c) bytes)
     (define destination (ptr-ref (buffer (make-bytes size #x5A)) _SampleStructure))
     ((fn 'copySampleStructure) source destination)
     (check-bytes "destination" bytes (record-bytes destination _SampleStructure))
     (for ([entry (in-list sample-fields)])
       (check-field destination entry (hash-ref fields (string->symbol (car entry)))))]
    [else
     (keys! c '(bytes))
     (define bytes (unhex (field c 'bytes)))
     (unless (= (bytes-length bytes) size) (error 'case "bytes: ~a, not ~a" (bytes-length bytes) size))
     (define filler (make-bytes 1 #x5A))
     (define memory (buffer (bytes-append filler bytes (make-bytes 43 #x5A))))
     ((fn 'copySampleStructure) (ptr-add memory 1) (ptr-add memory 41))
     (define expected (bytes-append filler bytes (make-bytes 4 #x5A) bytes (make-bytes 3 #x5A)))
     (check-bytes "buffer after the copy from 1 to 41" expected (memory-bytes memory 80))
     ((fn 'copySampleStructure) (ptr-add memory 41) (ptr-add memory 41))
     (check-bytes "buffer after copying 41 onto itself" expected (memory-bytes memory 80))]))

(define (case-copyUnionStructure c)
  (keys! c '(tag member value image))
  (define member (field c 'member))
  (unless (member? member) (error 'case "no member ~a" member))
  (define entry (field-entry union-fields (format "content.~a" member)))
  (define tag (field-entry union-fields "tag"))
  (define source (new-record _UnionStructure))
  (write-field! source tag (field c 'tag))
  (write-field! source entry (field c 'value))
  (define bytes (record-bytes source _UnionStructure))
  (check-bytes "image" (image c) bytes)
  (define destination (ptr-ref (buffer (make-bytes (ctype-sizeof _UnionStructure) #x5A)) _UnionStructure))
  ((fn 'copyUnionStructure) source destination)
  (check-bytes "destination" bytes (record-bytes destination _UnionStructure))
  (check-field destination tag (field c 'tag))
  (check-field destination entry (field c 'value)))

(define (member? name) (and (string? name) (memq (string->symbol name) union-members) #t))

(define (case-calculateSunFromBitStructure c)
  (cond
    [(hash-has-key? c 'values)
     (keys! c '(values sum image))
     (define given (field c 'values))
     (check "values given" (sort (map (lambda (f) (symbol->string (car f))) bit-fields) string<?)
            (sort (map symbol->string (hash-keys given)) string<?))
     (define bytes (encode-bit-structure (bit-values given)))
     (check-bytes "image" (image c) bytes)
     (define memory (buffer bytes))
     (check "read back" given (show-bit-values (decode-bit-structure (memory-bytes memory bit-structure-size))))
     (check "sum" (field c 'sum) ((fn 'calculateSunFromBitStructure) memory))]
    [else
     (keys! c '(image sum))
     (check "sum" (field c 'sum) ((fn 'calculateSunFromBitStructure) (buffer (bytes-append (image c) #"\xFF"))))]))

(define (case-fillKeyValueStructure c)
  (keys! c '(key text))
  (define text (ascii c 'text))
  (define key (int32 (field c 'key)))
  (define integer (buffer (integer->integer-bytes (bitwise-not key) 4 #t (system-big-endian?))))
  (define record (make-KeyValueStructure integer #f))
  ((fn 'fillKeyValueStructure) record)
  (check "your integer" key (ptr-ref integer _int32))
  (check "record.key" (show-address (address integer)) (show-address (address (KeyValueStructure-key record))))
  (define value (KeyValueStructure-value record))
  (unless value (check-failed "record.value" (bytes->string/latin-1 text) 'null))
  (check-bytes "record.value" text (c-string-bytes value))
  ((fn 'fillKeyValueStructure) record)
  (check "record.value on a second call" (show-address (address value))
         (show-address (address (KeyValueStructure-value record)))))

(define (case-findValueByKey c)
  (keys! c '(keys count key expect))
  (define keys (map int32 (field c 'keys)))
  (define count (int32 (field c 'count)))
  (define expect (field c 'expect))
  (when (> count (length keys)) (error 'case "count beyond keys"))
  (unless (or (eq? expect 'null) (and (exact-nonnegative-integer? expect) (< expect (length keys))))
    (error 'case "expect names no record"))
  (define integers (malloc _int32 (max 1 (length keys)) 'atomic-interior))
  (define texts (for/list ([i (in-range (length keys))]) (cstring (string->bytes/latin-1 (format "record ~a" i)))))
  (define records (malloc _KeyValueStructure (max 1 (length keys)) 'atomic-interior))
  (for ([k (in-list keys)] [text (in-list texts)] [i (in-naturals)])
    (ptr-set! integers _int32 i k)
    (ptr-set! records _KeyValueStructure i (make-KeyValueStructure (ptr-add integers (* 4 i)) text)))
  (define result (address ((fn 'findValueByKey) records count (int32 (field c 'key)))))
  (define (describe n)
    (define index (index-where texts (lambda (t) (= (address t) n))))
    (if index (format "value of record ~a" index) (show-address n)))
  (check "result" (describe (if (eq? expect 'null) 0 (address (list-ref texts expect)))) (describe result)))

(define (case-fillLinkedStructures c)
  (keys! c '(values))
  (define expected (field c 'values))
  (define head (make-LinkedStructure -1 #f))
  ((fn 'fillLinkedStructures) head)
  (define nodes '())
  (define seen
    (dynamic-wind
     void
     (lambda ()
       (let loop ([node head] [seen '()])
         (define seen* (cons (LinkedStructure-value node) seen))
         (define following (LinkedStructure-next node))
         (cond
           [(not following) (reverse seen*)]
           ;; A chain longer than expected is wrong already; stop before a loop.
           [(or (> (length seen*) (length expected)) (= (address following) (address head))
                (memv (address following) (map address nodes)))
            (reverse seen*)]
           [else
            (set! nodes (cons following nodes))
            (loop (ptr-ref following _LinkedStructure) seen*)])))
     (lambda () (for ([node (in-list nodes)]) (ffiref-operator-delete lib node)))))
  (check "values along the chain" expected seen))

(define (doubles->memory doubles)
  (define memory (malloc _double (max 1 (length doubles)) 'atomic-interior))
  (for ([v (in-list doubles)] [i (in-naturals)]) (ptr-set! memory _double i v))
  memory)

(define (case-findMinimum c)
  (keys! c '(array count expect))
  (define array (map double (field c 'array)))
  (define count (int32 (field c 'count)))
  (when (> count (length array)) (error 'case "count beyond array"))
  (check-double "result" (expected-double (field c 'expect)) ((fn 'findMinimum) (doubles->memory array) count)))

(define (case-removeDuplicates c)
  (keys! c '(array count expect))
  (define doubles (map double (field c 'array)))
  (define count (int32 (field c 'count)))
  (when (> count (length doubles)) (error 'case "count beyond array"))
  (define array (doubles->memory doubles))
  (define size (* 8 (length doubles)))
  (define entry (memory-bytes array size))
  (define counter (buffer (integer->integer-bytes count 4 #t (system-big-endian?))))
  ((fn 'removeDuplicates) array counter)
  (define after (memory-bytes array size))
  (define new-count (ptr-ref counter _int32))
  (define expect (field c 'expect))
  (cond
    [(eq? expect 'null)
     (check "count" count new-count)
     (check-bytes "array" entry after)]
    [else
     (check "count" (length expect) new-count)
     (for ([value (in-list expect)] [i (in-naturals)])
       (define what (format "array[~a]" i))
       (if (bits? value) ; read from memory, not through a flonum
           (check what (string-upcase* value) (bits-text (ptr-ref array _uint64 i) 16))
           (check-double what (double value) (ptr-ref array _double i))))
     (define from (* 8 (max count 0)))
     (check-bytes (format "array from element ~a on" count) (subbytes entry from) (subbytes after from))]))

;; A callback's procedure: calls are recorded, and an exception is kept
;; instead of unwinding through the library's C frames (the C side then gets
;; fallback). raise-kept! raises the first one after the call.
(define (guarded proc fallback)
  (define kept #f)
  (values (lambda args
            (with-handlers ([(lambda (e) #t) (lambda (e) (unless kept (set! kept e)) fallback)])
              (apply proc args)))
          (lambda () (when kept (raise kept)))))

(define (case-calculateSum c)
  (keys! c '(operand add expect))
  (define add (int32 (field c 'add)))
  (define operands '())
  (define-values (callback raise-kept!)
    (guarded (lambda (operand) (set! operands (cons operand operands)) (wrap32 (+ operand add))) 0))
  (define result ((fn 'calculateSum) callback (int32 (field c 'operand))))
  (raise-kept!)
  (check "callback calls with" (list (field c 'operand)) (reverse operands))
  (check "result" (int32 (field c 'expect)) result))

(define (case-createArray c)
  (keys! c '(args store))
  (define args (map int32 (field c 'args)))
  (unless (= (length args) 3) (error 'case "args: three integers"))
  (define store (boolean (field c 'store) 'store))
  (define yours (malloc _int32 3 'atomic-interior))
  (for ([a (in-list args)] [i (in-naturals)]) (ptr-set! yours _int32 i a))
  (define calls '())
  (define-values (callback raise-kept!)
    (guarded (lambda (first second third slot)
               (set! calls (cons (list first second third (show-address (read-pointer slot))) calls))
               (when store (ptr-set! slot _pointer yours)))
             (void)))
  (define result (address (apply (fn 'createArray) (append args (list callback)))))
  (raise-kept!)
  (check "callback calls with (first, second, third, slot holding)" (list (append args '("null"))) (reverse calls))
  (check "result" (show-address (if store (address yours) 0)) (show-address result))
  (check "your array" args (for/list ([i 3]) (ptr-ref yours _int32 i))))

(define (case-fillArray c)
  (keys! c '(start count store expect stdout))
  (define store (map int32 (field c 'store)))
  (when (> (length store) (field c 'count)) (error 'case "store longer than count"))
  (define calls '())
  (define-values (callback raise-kept!)
    (guarded (lambda (start count array)
               (set! calls (cons (list start count) calls))
               (for ([v (in-list store)] [i (in-naturals)]) (ptr-set! array _int32 i v)))
             (void)))
  (define-values (result printed)
    (capture-stdout (lambda () ((fn 'fillArray) (int32 (field c 'start)) (int32 (field c 'count)) callback))))
  (raise-kept!)
  (check "callback calls with (start, count)" (list (list (field c 'start) (field c 'count))) (reverse calls))
  (check-bytes "stdout" (ascii c 'stdout) printed)
  (check "result" (field c 'expect) result))

(define (case-removeDuplicatesFromString c)
  (keys! c '() '(input expect))
  (define input (narrow c 'input))
  (define source (cstring input))
  (define garbage (make-bytes pointer-size #x5A))
  (define output (buffer garbage))
  ((fn 'removeDuplicatesFromString) source output)
  (when (equal? (memory-bytes output pointer-size) garbage)
    (check-failed "output pointer" "written" "left as it was"))
  (define result (ptr-ref output _pointer))
  (unless result (check-failed "output" (hex (narrow c 'expect)) 'null))
  (define text (dynamic-wind void
                             (lambda () (c-string-bytes result))
                             (lambda () (ffiref-operator-delete-array lib result))))
  (check-bytes "output" (narrow c 'expect) text)
  (check-bytes "input afterwards" (bytes-append input #"\0") (memory-bytes source (add1 (bytes-length input)))))

(define first-longest #f)

(define (case-findLongest c)
  (keys! c '(list expect))
  (define expect (field c 'expect))
  (define result ((fn 'findLongest) (wide-list (field c 'list))))
  (unless result (check-failed "result" expect 'null))
  (check "result as code points" (map char->integer (string->list expect))
         (map char->integer (string->list (read-wide result))))
  (unless first-longest (set! first-longest (address result)))
  (check "address (the first call's)" (show-address first-longest) (show-address (address result))))

(define (case-convert c)
  (keys! c '(list expect))
  (c-locale!)
  (define wide (wide-list (field c 'list)))
  (define expected (apply bytes-append (for/list ([s (in-list (field c 'expect))]) (bytes-append (string->bytes/latin-1 s) #"\0"))))
  ;; Each string lands at its wide offset: never beyond the list's length.
  (define output (buffer (make-bytes (+ (string-length wide) 8) #xAA)))
  ((fn 'convert) wide output)
  (check-bytes "output" (bytes-append expected #"\xAA") (memory-bytes output (add1 (bytes-length expected)))))

(define case-procedures
  (hash "sumStdCall" case-sumStdCall "printStringCdeclCall" case-printStringCdeclCall "_data" case-_data
        "copySampleStructure" case-copySampleStructure "copyUnionStructure" case-copyUnionStructure
        "calculateSunFromBitStructure" case-calculateSunFromBitStructure
        "fillKeyValueStructure" case-fillKeyValueStructure "findValueByKey" case-findValueByKey
        "fillLinkedStructures" case-fillLinkedStructures "findMinimum" case-findMinimum
        "removeDuplicates" case-removeDuplicates "calculateSum" case-calculateSum "createArray" case-createArray
        "fillArray" case-fillArray "removeDuplicatesFromString" case-removeDuplicatesFromString
        "findLongest" case-findLongest "convert" case-convert))

;; ------------------------------------------------------------- known faults

;; The leading numbers of a version: a part that is not all digits ends them.
(define (version-numbers text)
  (let loop ([parts (string-split (car (string-split (string-append text " "))) ".")] [numbers '()])
    (if (or (null? parts) (not (regexp-match? #px"^[0-9]+$" (car parts))))
        (reverse numbers)
        (loop (cdr parts) (cons (string->number (car parts)) numbers)))))

(define (compare-versions a b)
  (let loop ([a (version-numbers a)] [b (version-numbers b)])
    (cond [(and (null? a) (null? b)) 0]
          [else (define x (if (null? a) 0 (car a)))
                (define y (if (null? b) 0 (car b)))
                (cond [(< x y) -1] [(> x y) 1] [else (loop (if (null? a) a (cdr a)) (if (null? b) b (cdr b)))])])))

(define (version-included? range)
  (or (not range)
      (and (not (and (hash-has-key? range 'from) (negative? (compare-versions (version) (hash-ref range 'from)))))
           (not (and (hash-has-key? range 'before)
                     (not (negative? (compare-versions (version) (hash-ref range 'before)))))))))

(define (names-case? pattern name)
  (if (string-suffix? pattern "/*")
      (string-prefix? name (substring pattern 0 (sub1 (string-length pattern))))
      (equal? pattern name)))

(define (load-known-faults path explicit abi)
  (cond
    [(not (file-exists? path))
     (when explicit (setup-error "no known faults file ~a" path))
     '()]
    [else
     (define data (call-with-input-file path read-json))
     (unless (eqv? (hash-ref data 'format #f) 1) (setup-error "~a: format ~a, not 1" path (hash-ref data 'format #f)))
     (for/list ([entry (in-list (hash-ref data 'faults))]
                #:when (and (equal? (hash-ref entry 'ffi) ffi-name) (version-included? (hash-ref entry 'versions #f))
                            (let ([abis (hash-ref entry 'abis #f)]) (or (not abis) (member abi abis)))))
       entry)]))

;; --------------------------------------------------------------------- main

(define (option name variable value)
  (or value (let ([v (getenv variable)]) (and v (not (string=? v "")) v))))

(define here
  (let-values ([(dir name must-be-dir?)
                (split-path (resolved-module-path-name (variable-reference->resolved-module-path
                                                        (#%variable-reference))))])
    dir))

;; (name . thunk) for every case, in the table's order after the runner's own.
(define (plan table)
  (define own
    (append
     (for/list ([name (in-list (hash-ref table 'exports))])
       (cons (format "exports/~a" name) (lambda () (export-found name))))
     (list (cons "layout/byte_order" (lambda () (layout-scalar 'byte_order byte-order)))
           (cons "layout/pointer_size" (lambda () (layout-scalar 'pointer_size pointer-size)))
           (cons "layout/wchar_size" (lambda () (layout-scalar 'wchar_size wchar-size))))
     (for/list ([record '("SampleStructure" "UnionStructure" "KeyValueStructure" "LinkedStructure")])
       (cons (format "layout/~a" record) (lambda () (layout-record record))))
     (list (cons "layout/BitStructure" layout-bit-structure))
     (for/list ([field (in-list (map car bit-fields))]
                #:when (hash-has-key? (hash-ref (bit-layout) 'fields) field))
       (cons (format "layout/BitStructure.~a" field) (lambda () (layout-bit-field field))))
     (for/list ([field (in-hash-keys (hash-ref (bit-layout) 'fields))] #:unless (assq field bit-fields))
       (cons (format "layout/BitStructure.~a" field) (lambda () (layout-bit-field field))))
     (for/list ([sample (in-list (hash-ref layout 'samples))] [i (in-naturals)])
       (cons (format "layout/sample-~a" i) (lambda () (layout-sample sample))))))
  ;; JSON objects keep no order: the exports' order, then any other export.
  (define cases (hash-ref table 'cases))
  (define exports (map string->symbol (hash-ref table 'exports)))
  (define export-order
    (append (filter (lambda (e) (hash-has-key? cases e)) exports)
            (sort (filter (lambda (e) (not (memq e exports))) (hash-keys cases)) symbol<?)))
  (append
   own
   (append*
    (for/list ([export (in-list export-order)])
      (define seen (make-hash))
      (for/list ([c (in-list (hash-ref cases export))])
        (define name (format "~a/~a" export (hash-ref c 'name "")))
        (cond
          [(hash-ref seen name #f) (cons name (lambda () (error 'case "a second case of this name")))]
          [else
           (hash-set! seen name #t)
           (define procedure (hash-ref case-procedures (symbol->string export) #f))
           (cons name (lambda ()
                        (unless procedure (error 'case "no code for export ~a" export))
                        (procedure c)))]))))))

;; Runs one case: #f when it passed, else (list reason expected actual).
(define (outcome thunk)
  (with-handlers ([exn:check? (lambda (e) (list (exn-message e) (exn:check-expected e) (exn:check-actual e)))]
                  [exn:break? raise]
                  [(lambda (e) #t)
                   (lambda (e) (list (format "error: ~a" (if (exn? e) (exn-message e) (format "~s" e))) 'null 'null))])
    (thunk)
    #f))

(define (main)
  (define paths (make-hasheq))
  (command-line
   #:program "runner.rkt"
   #:once-each
   [("--library") path "the library to load" (hash-set! paths 'library path)]
   [("--layout") path "that ABI's layout JSON" (hash-set! paths 'layout path)]
   [("--cases") path "the case table" (hash-set! paths 'cases path)]
   [("--results") path "where to write the results" (hash-set! paths 'results path)]
   [("--known-faults") path "known FFI faults" (hash-set! paths 'known-faults path)])
  (define (path key variable) (option key variable (hash-ref paths key #f)))
  (define library (path 'library "FFIREF_LIBRARY"))
  (define layout-path (path 'layout "FFIREF_LAYOUT"))
  (define cases-path (path 'cases "FFIREF_CASES"))
  (for ([value (list library layout-path cases-path)] [key '("library" "layout" "cases")])
    (unless value (setup-error "--~a or FFIREF_~a is needed" key (string-upcase key))))
  (define results-path (path 'results "FFIREF_RESULTS"))
  (define explicit-faults (path 'known-faults "FFIREF_KNOWN_FAULTS"))
  (define faults-path (or explicit-faults (path->string (simplify-path (build-path here 'up 'up "conformance" "known-faults.json")))))

  (define table (call-with-input-file cases-path read-json))
  (unless (eqv? (hash-ref table 'format #f) 1) (setup-error "~a: format ~a, not 1" cases-path (hash-ref table 'format #f)))
  (set! layout (call-with-input-file layout-path read-json))
  (define abi (hash-ref layout 'abi))
  (set! lib (load-ffiref library))
  (define faults (load-known-faults faults-path explicit-faults abi))
  (define cases (plan table))
  (define names (map car cases))
  (define skips* (append skips (for/list ([name (in-list (cond [(assoc abi under-emulator) => cdr] [else '()]))])
                                 (cons name misaligned))))

  (define results (and results-path (open-output-file results-path #:exists 'truncate)))
  (define counts (make-hash))
  (define (report name status reason [extra '()])
    (hash-update! counts status add1 0)
    (when results
      (write-json (for/fold ([line (hasheq 'ffi ffi-name 'ffi_version ffi-version 'abi abi 'case name
                                           'status status 'reason reason)])
                            ([pair (in-list extra)])
                    (hash-set line (car pair) (cdr pair)))
                  results)
      (newline results)
      (flush-output results))
    (unless (equal? status "pass")
      (define failure (assq 'failure extra))
      (printf "~a ~a: ~a\n" (string-upcase status) name
              (if failure (format "~a (this time: ~a)" reason (cdr failure)) reason))
      (flush-output)))

  (for ([skip (in-list skips*)] #:unless (ormap (lambda (n) (names-case? (car skip) n)) names))
    (report (car skip) "fail" "declared skip names no case" '((expected . null) (actual . null))))
  (for ([entry (in-list faults)] #:unless (ormap (lambda (n) (names-case? (hash-ref entry 'case) n)) names))
    (report (hash-ref entry 'case) "fail" "known fault entry names no case" '((expected . null) (actual . null))))

  (for ([named (in-list cases)])
    (define name (car named))
    (define skip (findf (lambda (s) (names-case? (car s) name)) skips*))
    (define entry (findf (lambda (e) (names-case? (hash-ref e 'case) name)) faults))
    (cond
      [skip (report name "skip" (cdr skip))]
      [(and entry (hash-ref entry 'crashes #f))
       (define evidence (hash-ref entry 'evidence))
       (report name "known-fault" (hash-ref entry 'reason)
               `((failure . "not run: it crashes the process")
                 (expected . ,(hash-ref evidence 'expected 'null)) (actual . ,(hash-ref evidence 'actual 'null))))]
      [else
       (define failed (outcome (cdr named)))
       (cond
         [(and entry failed)
          (report name "known-fault" (hash-ref entry 'reason)
                  `((failure . ,(car failed)) (expected . ,(cadr failed)) (actual . ,(caddr failed))))]
         [entry (report name "fail" "passes: the known fault entry is out of date (narrow or remove it)"
                        '((expected . null) (actual . null)))]
         [failed (report name "fail" (car failed) `((expected . ,(cadr failed)) (actual . ,(caddr failed))))]
         [else (report name "pass" "")])]))
  (when results (close-output-port results))

  (define (n status) (hash-ref counts status 0))
  (printf "~a passed, ~a failed~a~a\n" (n "pass") (n "fail")
          (if (positive? (n "skip")) (format ", ~a skipped" (n "skip")) "")
          (if (positive? (n "known-fault")) (format ", ~a known faults" (n "known-fault")) ""))
  (if (positive? (n "fail")) 1 0))

(module+ main
  ;; Every case catches its own errors: what arrives here stopped the start.
  (exit (with-handlers ([exn:fail? (lambda (e) (eprintf "runner.rkt: ~a\n" (exn-message e)) 2)])
          (main))))
