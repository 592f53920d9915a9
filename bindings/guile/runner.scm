;;; SPDX-License-Identifier: MIT
;;;
;;; Runs ffiref's case table through Guile's (system foreign), in this one
;;; process.
;;;
;;;   guile-3.0 --no-auto-compile runner.scm --library PREFIX/lib/libffiref.so \
;;;     --layout PREFIX/share/ffiref/ffiref-layout-TRIPLE.json \
;;;     --cases PREFIX/share/ffiref/cases.json [--results out.jsonl] [--known-faults F]
;;;
;;; Every path falls back to FFIREF_LIBRARY, FFIREF_LAYOUT, FFIREF_CASES,
;;; FFIREF_RESULTS and FFIREF_KNOWN_FAULTS. Exit status: 0 when no case
;;; failed, 1 when one did, 2 when the run could not start. Reads JSON with
;;; guile-json (Debian's package guile-json).

(add-to-load-path (dirname (current-filename)))
(use-modules (ffiref) (json) (system foreign) (rnrs bytevectors) (srfi srfi-1) (srfi srfi-11)
             (ice-9 match) (ice-9 regex) (ice-9 format) (ice-9 binary-ports))

(define ffi-name "guile")
;; The FFI is part of the language: Guile's version.
(define ffi-version (version))

;; Cases (system foreign) cannot express, with the reason. None today.
(define skips '())

;; The C library, for the stdout capture.
(define c-fflush (pointer->procedure int (dynamic-func "fflush" (dynamic-link)) '(*)))

;; Errors of the run itself (exit status 2) and failed checks: what, and the
;; expected and actual values as results show them.
(define (setup-error fmt . args) (throw 'ffiref-setup (apply format #f fmt args)))
(define (check-failed what expected actual) (throw 'ffiref-check what expected actual))

;;; ----------------------------------------------------------------- values

;; JSON as guile-json reads it: an object is an association list with string
;; keys, an array a vector, null the symbol null.
(define (json-ref object key . default)
  (let ((pair (assoc key object)))
    (cond (pair (cdr pair))
          ((pair? default) (car default))
          (else (error "missing key" key)))))
(define (json-has? object key) (and (assoc key object) #t))
(define (json-list value) (if (vector? value) (vector->list value) (error "not an array" value)))

(define (hex bv)
  (string-upcase (string-join (map (lambda (b) (format #f "~2,'0x" b)) (bytevector->u8-list bv)) " ")))

(define (unhex text)
  (unless (and (string? text) (string-match "^([0-9A-F]{2}( [0-9A-F]{2})*)?$" text))
    (error "not hexadecimal bytes" text))
  (u8-list->bytevector (map (lambda (b) (string->number b 16)) (string-tokenize text))))

;; A double or float the table writes as its bits: "0x" and 16 or 8 hex digits.
(define (bits? value)
  (and (string? value) (string-match "^0x([0-9A-Fa-f]{8}|[0-9A-Fa-f]{16})$" value) #t))

(define (bits->real value)
  (let* ((digits (substring value 2))
         (size (quotient (string-length digits) 2))
         (bv (make-bytevector size)))
    (if (= size 8)
        (begin (bytevector-u64-set! bv 0 (string->number digits 16) (endianness big))
               (bytevector-ieee-double-ref bv 0 (endianness big)))
        (begin (bytevector-u32-set! bv 0 (string->number digits 16) (endianness big))
               (bytevector-ieee-single-ref bv 0 (endianness big))))))

;; A double of the table: a number, "nan", "inf", "-inf", "-0", or the bits of
;; a double or of a float (the flonum then holds that float exactly).
(define (double value)
  (cond ((real? value) (exact->inexact value))
        ((bits? value) (bits->real value))
        ((assoc value '(("nan" . +nan.0) ("inf" . +inf.0) ("-inf" . -inf.0) ("-0" . -0.0))) => cdr)
        (else (error "not a double" value))))

;; What a double of the table is compared with: its bits when the table gives
;; them, else a flonum.
(define (expected-double value) (if (bits? value) value (double value)))

(define (bits-text n digits)
  (string-append "0x" (string-upcase (format #f "~v,'0x" digits n))))

;; The bits of a flonum as the table writes them: 16 hex digits for a double,
;; 8 for a float.
(define (bits-of x digits)
  (let ((bv (make-bytevector 8)))
    (if (= digits 16)
        (begin (bytevector-ieee-double-set! bv 0 x (endianness big))
               (bits-text (bytevector-u64-ref bv 0 (endianness big)) 16))
        (begin (bytevector-ieee-single-set! bv 0 x (endianness big))
               (bits-text (bytevector-u32-ref bv 0 (endianness big)) 8)))))

;; The sign bit: the top bit of the first hex digit of the double's bits.
(define (negative-sign? x) (>= (string->number (substring (bits-of x 16) 2 3) 16) 8))

(define (same-double? a b)
  (if (or (nan? a) (nan? b))
      (and (nan? a) (nan? b))
      (and (= a b) (eq? (negative-sign? a) (negative-sign? b)))))

(define (show-double x)
  (cond ((nan? x) "nan")
        ((and (inf? x) (> x 0)) "inf")
        ((inf? x) "-inf")
        ((and (zero? x) (negative-sign? x)) "-0")
        (else x)))

(define (float32 x) (bits->real (bits-of x 8)))

(define (wrap32 x) (- (modulo (+ x (expt 2 31)) (expt 2 32)) (expt 2 31)))

(define (int32 value)
  (unless (and (exact-integer? value) (= value (wrap32 value))) (error "not a 32-bit integer" value))
  value)

;;; ----------------------------------------------------------------- memory

;; Memory the library may see is a bytevector's (the collector does not move
;; it); keep the bytevector reachable while the library uses it.
(define (bytes-copy bv) (let ((copy (make-bytevector (bytevector-length bv)))) (bytevector-copy! bv 0 copy 0 (bytevector-length bv)) copy))
(define (pointer bv) (bytevector->pointer bv))
(define (memory-bytes ptr count) (bytes-copy (pointer->bytevector ptr count)))
(define (address ptr) (pointer-address ptr))
(define (show-address n) (if (zero? n) "null" (format #f "0x~x" n)))
(define (read-pointer ptr) (dereference-pointer ptr))
(define (subbytes bv start . end)
  (let* ((end (if (pair? end) (car end) (bytevector-length bv)))
         (out (make-bytevector (- end start))))
    (bytevector-copy! bv start out 0 (- end start))
    out))
(define (bytes-append . parts) (u8-list->bytevector (append-map bytevector->u8-list parts)))
(define (filled count byte) (make-bytevector count byte))

;; What a function wrote to file descriptor 1 while thunk ran: its result and
;; the bytes.
(define (capture-stdout thunk)
  (force-output (current-output-port))
  (c-fflush %null-pointer)
  (let* ((path (string-append (or (getenv "TMPDIR") "/tmp") "/ffiref-stdout-XXXXXX"))
         (port (mkstemp! path))
         (saved (dup->fdes 1)))
    (dynamic-wind
      (lambda () #t)
      (lambda ()
        (let ((result (dynamic-wind
                        (lambda () (dup2 (fileno port) 1))
                        thunk
                        (lambda () (c-fflush %null-pointer) (dup2 saved 1)))))
          (values result (call-with-input-file path get-bytevector-all-or-empty #:binary #t))))
      (lambda () (close-fdes saved) (close-port port) (delete-file path)))))

(define (get-bytevector-all-or-empty port)
  (let ((bv (get-bytevector-all port))) (if (eof-object? bv) (make-bytevector 0) bv)))

;;; ------------------------------------------------------------- the checks

(define (check what expected actual)
  (unless (equal? expected actual) (check-failed what expected actual)))

(define (check-bytes what expected actual)
  (unless (equal? expected actual) (check-failed what (hex expected) (hex actual))))

;; expected: a flonum (a NaN matches a NaN, the sign of a zero counts) or
;; bits, which must match exactly.
(define (check-double what expected actual)
  (if (bits? expected)
      (let ((got (bits-of actual (- (string-length expected) 2))))
        (unless (string=? got (upcase-bits expected)) (check-failed what expected got)))
      (unless (same-double? expected actual)
        (check-failed what (show-double expected) (show-double actual)))))

(define (upcase-bits bits) (string-append "0x" (string-upcase (substring bits 2))))

(define (hex-key key) (string-append key "_hex"))

;; A case holds exactly its name and these keys (the table never has others,
;; so a stray key is a misspelt one). either lists narrow-string pairs of
;; which exactly one is present.
(define* (keys! c required #:optional (either '()))
  ;; on_windows applies on Windows ABIs only, where this runner never runs.
  (let* ((allowed (append '("name" "on_windows") required (append-map (lambda (k) (list k (hex-key k))) either)))
         (stray (remove (lambda (k) (member k allowed)) (map car c)))
         (missing (remove (lambda (k) (json-has? c k)) required)))
    (unless (null? stray) (error "unknown keys" stray))
    (unless (null? missing) (error "missing keys" missing))
    (for-each (lambda (key)
                (unless (= 1 (count (lambda (k) (json-has? c k)) (list key (hex-key key))))
                  (error "needs exactly one of" key (hex-key key))))
              either)))

;; A narrow string's bytes, given as ASCII or as hexadecimal.
(define (narrow c key)
  (if (json-has? c key)
      (let ((text (json-ref c key)))
        (unless (and (string? text) (string-every (lambda (ch) (< 0 (char->integer ch) 128)) text))
          (error "not ASCII without a zero" key))
        (string->utf8 text))
      (unhex (json-ref c (hex-key key)))))

(define (ascii c key) (narrow (remove (lambda (pair) (equal? (car pair) (hex-key key))) c) key))

(define (cstring bv)
  (when (member 0 (bytevector->u8-list bv)) (error "a narrow string holds no zero byte"))
  (bytes-append bv (make-bytevector 1 0)))

(define (boolean value key)
  (unless (boolean? value) (error "true or false" key))
  value)

;;; ---------------------------------------------------------------- the run

(define layout #f)
(define lib #f)
(define (fn name) (ffiref-function lib name))
(define (image c) (unhex (json-ref (json-ref c "image") byte-order)))

(define (record-named name)
  (cond ((string=? name "SampleStructure") sample-structure)
        ((string=? name "UnionStructure") union-structure)
        (else (error "no record code for" name))))

(define (field-kind record name) (cadddr (packed-field record name)))

;; Writes the table's value into a field: integers as given, floats and
;; doubles from a flonum (float fields convert it, as C does).
(define (write-field! record bv name value)
  (case (field-kind record name)
    ((s8 u8 s16 s32) (packed-set! record bv name (int32 value)))
    ((float double) (packed-set! record bv name (double value)))
    (else (packed-set! record bv name (json-list value)))))

;; The field reads back as the table's value.
(define (check-field record bv name value)
  (let ((what (format #f "~a read back" name))
        (actual (packed-ref record bv name)))
    (case (field-kind record name)
      ((float) (check-double what (if (bits? value) value (float32 (double value))) actual))
      ((double) (check-double what (expected-double value) actual))
      ((bytes) (check what (json-list value) actual))
      (else (check what value actual)))))

;;; --- the runner's own cases

(define (export-found name)
  (when (memq (string->symbol name) (ffiref-missing lib))
    (check-failed (format #f "~a in the library" name) "found" "missing"))
  (unless (or (assq (string->symbol name) function-types) (string=? name data-symbol))
    (check-failed (format #f "~a declared by the binding" name) "declared" "not declared")))

(define (layout-scalar key declared) (check key (json-ref layout key) declared))

;; (size alignment ((name offset size) ...)) of a record as the binding
;; declares it; union members under their layout names (content.intValue).
(define (declared-layout name)
  (cond ((member name '("SampleStructure" "UnionStructure"))
         (let ((record (record-named name)))
           (list (packed-record-size record) 1
                 (map (lambda (f) (list (symbol->string (car f)) (cadr f) (caddr f))) (packed-record-fields record)))))
        (else
         (match (natural-layout (if (string=? name "KeyValueStructure") key-value-structure linked-structure))
           ((size alignment fields)
            (list size alignment (map (lambda (f) (cons (symbol->string (car f)) (cdr f))) fields)))))))

(define (layout-record name)
  (let* ((measured (json-ref (json-ref layout "records") name))
         (declared (declared-layout name))
         (fields (json-ref measured "fields")))
    (check "size" (json-ref measured "size") (car declared))
    (check "alignment" (json-ref measured "alignment") (cadr declared))
    (check "fields" (sort (map car fields) string<?)
           (sort (filter (lambda (n) (not (string-index n #\.))) (map car (caddr declared))) string<?))
    (for-each
     (lambda (pair)
       (let* ((name (car pair)) (place (cdr pair)) (entry (assoc name (caddr declared))))
         (check (format #f "~a offset" name) (json-ref place "offset") (cadr entry))
         (check (format #f "~a size" name) (json-ref place "size") (caddr entry))
         (for-each
          (lambda (member)
            (let* ((full (format #f "~a.~a" name (car member)))
                   (member-entry (assoc full (caddr declared))))
              (unless member-entry (check-failed full "declared" "not declared"))
              (check (format #f "~a offset" full) (+ (json-ref place "offset") (json-ref (cdr member) "offset"))
                     (cadr member-entry))
              (check (format #f "~a size" full) (json-ref (cdr member) "size") (caddr member-entry))))
          (json-ref place "members" '()))))
     fields)))

(define (bit-layout) (json-ref (json-ref layout "records") "BitStructure"))

(define (bit-values given)
  (map (lambda (f) (cons (car f) (json-ref given (symbol->string (car f)) 0))) bit-fields))

;; Field values as results show them: an object of the given fields.
(define (show-bit-values pairs) (map (lambda (p) (cons (symbol->string (car p)) (cdr p))) pairs))
(define (sorted-object object) (sort object (lambda (a b) (string<? (car a) (car b)))))

(define (layout-bit-structure)
  (check "size" (json-ref (bit-layout) "size") bit-structure-size)
  (check "alignment" (json-ref (bit-layout) "alignment") 1)
  (check "fields" (sort (map car (json-ref (bit-layout) "fields")) string<?)
         (sort (map (lambda (f) (symbol->string (car f))) bit-fields) string<?)))

;; The record's bytes with value in field and nothing else, as the layout
;; JSON's segments place it: the field's bits, most significant first, fill
;; each segment from high_bit down to low_bit.
(define (segments-image field value)
  (let* ((bit-field (json-ref (json-ref (bit-layout) "fields") field))
         (bytes (make-bytevector (json-ref (bit-layout) "size") 0))
         (remaining
          (fold (lambda (segment remaining)
                  (let* ((high (json-ref segment "high_bit"))
                         (low (json-ref segment "low_bit"))
                         (count (+ (- high low) 1))
                         (left (- remaining count))
                         (byte (json-ref segment "byte")))
                    (when (negative? left) (error "segments hold more bits than the width" field))
                    (bytevector-u8-set! bytes byte
                                        (logior (bytevector-u8-ref bytes byte)
                                                (ash (logand (ash value (- left)) (1- (ash 1 count))) low)))
                    left))
                (json-ref bit-field "width") (json-list (json-ref bit-field "segments")))))
    (unless (zero? remaining) (error "segments hold fewer bits than the width" field remaining))
    bytes))

(define (layout-bit-field field)
  (let* ((symbol (string->symbol field))
         (width (json-ref (json-ref (json-ref (bit-layout) "fields") field) "width"))
         (largest (1- (ash 1 width)))
         ;; 1010... from the top bit, then every bit alone: a periodic pattern
         ;; cannot tell two 2-bit segments apart, a walking bit places each one.
         (alternating (apply + (map (lambda (bit) (if (even? (- width 1 bit)) (ash 1 bit) 0)) (iota width))))
         (walking (map (lambda (bit) (ash 1 bit)) (iota width))))
    (check "width" width (or (assq-ref bit-fields symbol) 'none))
    (for-each
     (lambda (value)
       (let ((expected (segments-image field value))
             (only (map (lambda (f) (cons (car f) (if (eq? (car f) symbol) value 0))) bit-fields)))
         (check-bytes (format #f "~a = ~a" field value) expected (encode-bit-structure (list (cons symbol value))))
         (check (format #f "~a = ~a read back" field value)
                (show-bit-values only) (show-bit-values (decode-bit-structure expected)))))
     (delete-duplicates (cons* largest alternating walking)))))

(define (layout-sample sample)
  (let ((name (json-ref sample "record"))
        (bytes (unhex (json-ref sample "bytes")))
        (given (json-ref sample "values")))
    (if (string=? name "BitStructure")
        (let ((decoded (decode-bit-structure bytes)))
          (check-bytes "bytes" bytes (encode-bit-structure (map (lambda (p) (cons (string->symbol (car p)) (cdr p))) given)))
          (check "read back" (sorted-object given)
                 (sorted-object (map (lambda (p) (cons (car p) (assq-ref decoded (string->symbol (car p))))) given)))
          (when (json-has? sample "sum")
            (check "sum" (json-ref sample "sum") ((fn 'calculateSunFromBitStructure) (pointer bytes)))))
        (let* ((record (record-named name))
               (bv (make-packed record)))
          (for-each (lambda (p) (write-field! record bv (string->symbol (car p)) (cdr p))) given)
          (check-bytes "bytes" bytes bv)
          (for-each (lambda (p) (check-field record bytes (string->symbol (car p)) (cdr p))) given)))))

;;; --- the table's cases, one procedure per export

(define (case-sumStdCall c)
  (keys! c '("a" "b" "expect"))
  (check "result" (int32 (json-ref c "expect")) ((fn 'sumStdCall) (int32 (json-ref c "a")) (int32 (json-ref c "b")))))

(define (case-printStringCdeclCall c)
  (keys! c '() '("text" "stdout"))
  (let ((text (cstring (narrow c "text"))))
    (let-values (((result printed) (capture-stdout (lambda () ((fn 'printStringCdeclCall) (pointer text))))))
      (check-bytes "stdout" (narrow c "stdout") printed)
      (when (negative? result) (check-failed "result" "not negative" result)))))

(define (case-_data c)
  (keys! c '("initial" "size" "alignment" "write"))
  (let* ((initial (ascii c "initial"))
         (written (ascii c "write"))
         (size (json-ref c "size"))
         (alignment (json-ref c "alignment"))
         (data (ffiref-data lib))
         (zero (make-bytevector 1 0)))
    (when (or (>= (bytevector-length initial) size) (>= (bytevector-length written) size))
      (error "initial or write longer than size"))
    (check "size as the binding declares it" size data-size)
    (check (format #f "address modulo ~a" alignment) 0 (modulo (address data) alignment))
    (let* ((before (memory-bytes data size))
           (restored (bytes-append initial zero (subbytes before (1+ (bytevector-length initial))))))
      (check-bytes "initial" (bytes-append initial zero) (subbytes before 0 (1+ (bytevector-length initial))))
      (dynamic-wind
        (lambda () #t)
        (lambda ()
          (bytevector-copy! (bytes-append written zero) 0 (pointer->bytevector data size) 0 (1+ (bytevector-length written)))
          (check-bytes "after the write" (bytes-append written zero)
                       (memory-bytes (ffiref-data lib) (1+ (bytevector-length written)))))
        (lambda () (bytevector-copy! restored 0 (pointer->bytevector data size) 0 size)))
      (check-bytes "put back" restored (memory-bytes (ffiref-data lib) size)))))

(define sample-field-names (map car (packed-record-fields sample-structure)))

(define (case-copySampleStructure c)
  (let ((size (packed-record-size sample-structure)))
    (if (json-has? c "fields")
        (let ((fields (json-ref c "fields"))
              (source (make-packed sample-structure))
              (destination (filled size #x5A)))
          (keys! c '("fields" "image"))
          (check "fields given" (sort (map symbol->string sample-field-names) string<?) (sort (map car fields) string<?))
          (for-each (lambda (name) (write-field! sample-structure source name (json-ref fields (symbol->string name))))
                    sample-field-names)
          (check-bytes "image" (image c) source)
          ((fn 'copySampleStructure) (pointer source) (pointer destination))
          (check-bytes "destination" source destination)
          (for-each (lambda (name) (check-field sample-structure destination name (json-ref fields (symbol->string name))))
                    sample-field-names))
        (let ((bytes (begin (keys! c '("bytes")) (unhex (json-ref c "bytes")))))
          (unless (= (bytevector-length bytes) size) (error "bytes of the wrong length" (bytevector-length bytes)))
          (let* ((memory (bytes-append (filled 1 #x5A) bytes (filled 43 #x5A)))
                 (at (lambda (offset) (make-pointer (+ (address (pointer memory)) offset))))
                 (expected (bytes-append (filled 1 #x5A) bytes (filled 4 #x5A) bytes (filled 3 #x5A))))
            ((fn 'copySampleStructure) (at 1) (at 41))
            (check-bytes "buffer after the copy from 1 to 41" expected (bytes-copy memory))
            ((fn 'copySampleStructure) (at 41) (at 41))
            (check-bytes "buffer after copying 41 onto itself" expected (bytes-copy memory)))))))

(define (case-copyUnionStructure c)
  (keys! c '("tag" "member" "value" "image"))
  (let ((member-name (json-ref c "member")))
    (unless (member member-name '("intValue" "floatValue" "bytes")) (error "no member" member-name))
    (let ((name (string->symbol (string-append "content." member-name)))
          (source (make-packed union-structure))
          (destination (filled (packed-record-size union-structure) #x5A)))
      (write-field! union-structure source 'tag (json-ref c "tag"))
      (write-field! union-structure source name (json-ref c "value"))
      (check-bytes "image" (image c) source)
      ((fn 'copyUnionStructure) (pointer source) (pointer destination))
      (check-bytes "destination" source destination)
      (check-field union-structure destination 'tag (json-ref c "tag"))
      (check-field union-structure destination name (json-ref c "value")))))

(define (case-calculateSunFromBitStructure c)
  (if (json-has? c "values")
      (let* ((given (begin (keys! c '("values" "sum" "image")) (json-ref c "values")))
             (bytes (begin
                      (check "values given" (sort (map (lambda (f) (symbol->string (car f))) bit-fields) string<?)
                             (sort (map car given) string<?))
                      (encode-bit-structure (bit-values given)))))
        (check-bytes "image" (image c) bytes)
        (check "read back" (sorted-object given) (sorted-object (show-bit-values (decode-bit-structure bytes))))
        (check "sum" (json-ref c "sum") ((fn 'calculateSunFromBitStructure) (pointer bytes))))
      (begin
        (keys! c '("image" "sum"))
        (check "sum" (json-ref c "sum")
               ((fn 'calculateSunFromBitStructure) (pointer (bytes-append (image c) (filled 1 #xFF))))))))

(define (int32-bytes value)
  (let ((bv (make-bytevector 4))) (bytevector-s32-native-set! bv 0 value) bv))

(define (case-fillKeyValueStructure c)
  (keys! c '("key" "text"))
  (let* ((text (ascii c "text"))
         (key (int32 (json-ref c "key")))
         (integer (int32-bytes (lognot key)))
         (record (make-c-struct (map cdr key-value-structure) (list (pointer integer) %null-pointer)))
         (fields (lambda () (parse-c-struct record (map cdr key-value-structure)))))
    ((fn 'fillKeyValueStructure) record)
    (check "your integer" key (bytevector-s32-native-ref integer 0))
    (check "record.key" (show-address (address (pointer integer))) (show-address (address (car (fields)))))
    (let ((value (cadr (fields))))
      (when (null-pointer? value) (check-failed "record.value" (utf8->string text) 'null))
      (check-bytes "record.value" text (string->bytes-latin1 (pointer->string value -1 "ISO-8859-1")))
      ((fn 'fillKeyValueStructure) record)
      (check "record.value on a second call" (show-address (address value)) (show-address (address (cadr (fields))))))))

(define (case-findValueByKey c)
  (keys! c '("keys" "count" "key" "expect"))
  (let* ((keys (map int32 (json-list (json-ref c "keys"))))
         (count (int32 (json-ref c "count")))
         (expect (json-ref c "expect"))
         (types (map cdr key-value-structure))
         (size (sizeof types))
         (integers (make-bytevector (* 4 (max 1 (length keys))) 0))
         (texts (map (lambda (i) (cstring (string->utf8 (format #f "record ~a" i)))) (iota (length keys))))
         (records (make-bytevector (* size (max 1 (length keys))) 0)))
    (when (> count (length keys)) (error "count beyond keys"))
    (unless (or (eq? expect 'null) (and (exact-integer? expect) (<= 0 expect) (< expect (length keys))))
      (error "expect names no record"))
    (for-each (lambda (k text i)
                (bytevector-s32-native-set! integers (* 4 i) k)
                (let ((one (make-c-struct types (list (make-pointer (+ (address (pointer integers)) (* 4 i)))
                                                      (pointer text)))))
                  (bytevector-copy! (pointer->bytevector one size) 0 records (* i size) size)))
              keys texts (iota (length keys)))
    (let* ((result (address ((fn 'findValueByKey) (pointer records) count (int32 (json-ref c "key")))))
           (describe (lambda (n)
                       (let ((index (list-index (lambda (t) (= (address (pointer t)) n)) texts)))
                         (if index (format #f "value of record ~a" index) (show-address n))))))
      (check "result" (describe (if (eq? expect 'null) 0 (address (pointer (list-ref texts expect)))))
             (describe result)))))

(define (case-fillLinkedStructures c)
  (keys! c '("values"))
  (let* ((expected (json-list (json-ref c "values")))
         (types (map cdr linked-structure))
         (head (make-c-struct types (list -1 %null-pointer)))
         (nodes '()))
    ((fn 'fillLinkedStructures) head)
    (let ((seen
           (dynamic-wind
             (lambda () #t)
             (lambda ()
               (let loop ((node head) (seen '()))
                 (match (parse-c-struct node types)
                   ((value following)
                    (let ((seen (cons value seen)))
                      (cond ((null-pointer? following) (reverse seen))
                            ;; A chain longer than expected is wrong already; stop before a loop.
                            ((or (> (length seen) (length expected)) (= (address following) (address head))
                                 (member (address following) (map address nodes)))
                             (reverse seen))
                            (else (set! nodes (cons following nodes))
                                  (loop following seen))))))))
             (lambda () (for-each (lambda (node) (ffiref-operator-delete lib node)) nodes)))))
      (check "values along the chain" expected seen))))

(define (doubles->bytes doubles)
  (let ((bv (make-bytevector (* 8 (max 1 (length doubles))) 0)))
    (for-each (lambda (v i) (bytevector-ieee-double-native-set! bv (* 8 i) v)) doubles (iota (length doubles)))
    bv))

(define (case-findMinimum c)
  (keys! c '("array" "count" "expect"))
  (let ((array (map double (json-list (json-ref c "array"))))
        (count (int32 (json-ref c "count"))))
    (when (> count (length array)) (error "count beyond array"))
    (check-double "result" (expected-double (json-ref c "expect"))
                  ((fn 'findMinimum) (pointer (doubles->bytes array)) count))))

(define (case-removeDuplicates c)
  (keys! c '("array" "count" "expect"))
  (let* ((doubles (map double (json-list (json-ref c "array"))))
         (count (int32 (json-ref c "count")))
         (array (doubles->bytes doubles))
         (entry (bytes-copy array))
         (counter (int32-bytes count))
         (expect (json-ref c "expect")))
    (when (> count (length doubles)) (error "count beyond array"))
    ((fn 'removeDuplicates) (pointer array) (pointer counter))
    (let ((new-count (bytevector-s32-native-ref counter 0)))
      (if (eq? expect 'null)
          (begin (check "count" count new-count)
                 (check-bytes "array" entry array))
          (let ((expect (json-list expect)))
            (check "count" (length expect) new-count)
            (for-each (lambda (value i)
                        (let ((what (format #f "array[~a]" i)))
                          (if (bits? value) ; read from memory, not through a flonum
                              (check what (upcase-bits value) (bits-text (bytevector-u64-native-ref array (* 8 i)) 16))
                              (check-double what (double value) (bytevector-ieee-double-native-ref array (* 8 i))))))
                      expect (iota (length expect)))
            (let ((from (* 8 (max count 0))))
              (check-bytes (format #f "array from element ~a on" count) (subbytes entry from) (subbytes array from))))))))

;; A callback's procedure: calls are recorded, and an exception is kept
;; instead of unwinding through the library's C frames (the C side then gets
;; fallback). The second value raises the first one after the call.
(define (guarded proc fallback)
  (let ((kept #f))
    (values (lambda args
              (catch #t
                (lambda () (apply proc args))
                (lambda (key . rest) (unless kept (set! kept (cons key rest))) fallback)))
            (lambda () (when kept (apply throw kept))))))

(define (case-calculateSum c)
  (keys! c '("operand" "add" "expect"))
  (let ((add (int32 (json-ref c "add")))
        (operands '()))
    (let-values (((proc raise-kept!)
                  (guarded (lambda (operand) (set! operands (cons operand operands)) (wrap32 (+ operand add))) 0)))
      (let* ((callback (make-callback calculate-sum-callback proc))
             (result ((fn 'calculateSum) callback (int32 (json-ref c "operand")))))
        (raise-kept!)
        (check "callback calls with" (list (json-ref c "operand")) (reverse operands))
        (check "result" (int32 (json-ref c "expect")) result)))))

(define (case-createArray c)
  (keys! c '("args" "store"))
  (let* ((args (map int32 (json-list (json-ref c "args"))))
         (store (boolean (json-ref c "store") "store"))
         (yours (make-bytevector 12 0))
         (calls '()))
    (unless (= (length args) 3) (error "args: three integers"))
    (for-each (lambda (a i) (bytevector-s32-native-set! yours (* 4 i) a)) args (iota 3))
    (let-values (((proc raise-kept!)
                  (guarded (lambda (first second third slot)
                             (set! calls (cons (list first second third (show-address (address (read-pointer slot))))
                                               calls))
                             (when store
                               (bytevector-uint-set! (pointer->bytevector slot (sizeof '*)) 0 (address (pointer yours))
                                                     (native-endianness) (sizeof '*))))
                           *unspecified*)))
      (let* ((callback (make-callback create-array-callback proc))
             (result (address (apply (fn 'createArray) (append args (list callback))))))
        (raise-kept!)
        (check "callback calls with (first, second, third, slot holding)" (list (append args '("null"))) (reverse calls))
        (check "result" (show-address (if store (address (pointer yours)) 0)) (show-address result))
        (check "your array" args (map (lambda (i) (bytevector-s32-native-ref yours (* 4 i))) (iota 3)))))))

(define (case-fillArray c)
  (keys! c '("start" "count" "store" "expect" "stdout"))
  (let ((store (map int32 (json-list (json-ref c "store"))))
        (calls '()))
    (when (> (length store) (json-ref c "count")) (error "store longer than count"))
    (let-values (((proc raise-kept!)
                  (guarded (lambda (start count array)
                             (set! calls (cons (list start count) calls))
                             (unless (null? store)
                               (let ((memory (pointer->bytevector array (* 4 (length store)))))
                                 (for-each (lambda (v i) (bytevector-s32-native-set! memory (* 4 i) v))
                                           store (iota (length store))))))
                           *unspecified*)))
      (let ((callback (make-callback fill-array-callback proc)))
        (let-values (((result printed)
                      (capture-stdout (lambda () ((fn 'fillArray) (int32 (json-ref c "start"))
                                                  (int32 (json-ref c "count")) callback)))))
          (raise-kept!)
          (check "callback calls with (start, count)" (list (list (json-ref c "start") (json-ref c "count")))
                 (reverse calls))
          (check-bytes "stdout" (ascii c "stdout") printed)
          (check "result" (json-ref c "expect") result))))))

(define (case-removeDuplicatesFromString c)
  (keys! c '() '("input" "expect"))
  (let* ((input (narrow c "input"))
         (source (cstring input))
         (garbage (filled (sizeof '*) #x5A))
         (output (bytes-copy garbage)))
    ((fn 'removeDuplicatesFromString) (pointer source) (pointer output))
    (when (equal? output garbage) (check-failed "output pointer" "written" "left as it was"))
    (let ((result (read-pointer (pointer output))))
      (when (null-pointer? result) (check-failed "output" (hex (narrow c "expect")) 'null))
      (let ((text (dynamic-wind
                    (lambda () #t)
                    (lambda () (string->bytes-latin1 (pointer->string result -1 "ISO-8859-1")))
                    (lambda () (ffiref-operator-delete-array lib result)))))
        (check-bytes "output" (narrow c "expect") text)
        (check-bytes "input afterwards" (cstring input) source)))))

(define (string->bytes-latin1 s) (u8-list->bytevector (map char->integer (string->list s))))

(define first-longest #f)

(define (case-findLongest c)
  (keys! c '("list" "expect"))
  (let* ((expect (json-ref c "expect"))
         (list-bytes (wide-list (json-list (json-ref c "list"))))
         (result ((fn 'findLongest) (pointer list-bytes))))
    (when (null-pointer? result) (check-failed "result" expect 'null))
    (check "result as code points" (map char->integer (string->list expect))
           (map char->integer (string->list (read-wide result))))
    (unless first-longest (set! first-longest (address result)))
    (check "address (the first call's)" (show-address first-longest) (show-address (address result)))))

(define (case-convert c)
  (keys! c '("list" "expect"))
  (setlocale LC_CTYPE "C")
  (let* ((wide (wide-list (json-list (json-ref c "list"))))
         (expected (apply bytes-append (map (lambda (s) (cstring (string->utf8 s))) (json-list (json-ref c "expect")))))
         ;; Each string lands at its wide offset: never beyond the list's length.
         (output (filled (+ (quotient (bytevector-length wide) wchar-size) 8) #xAA)))
    ((fn 'convert) (pointer wide) (pointer output))
    (check-bytes "output" (bytes-append expected (filled 1 #xAA)) (subbytes output 0 (1+ (bytevector-length expected))))))

(define case-procedures
  `(("sumStdCall" . ,case-sumStdCall) ("printStringCdeclCall" . ,case-printStringCdeclCall) ("_data" . ,case-_data)
    ("copySampleStructure" . ,case-copySampleStructure) ("copyUnionStructure" . ,case-copyUnionStructure)
    ("calculateSunFromBitStructure" . ,case-calculateSunFromBitStructure)
    ("fillKeyValueStructure" . ,case-fillKeyValueStructure) ("findValueByKey" . ,case-findValueByKey)
    ("fillLinkedStructures" . ,case-fillLinkedStructures) ("findMinimum" . ,case-findMinimum)
    ("removeDuplicates" . ,case-removeDuplicates) ("calculateSum" . ,case-calculateSum)
    ("createArray" . ,case-createArray) ("fillArray" . ,case-fillArray)
    ("removeDuplicatesFromString" . ,case-removeDuplicatesFromString) ("findLongest" . ,case-findLongest)
    ("convert" . ,case-convert)))

;;; ----------------------------------------------------------- known faults

;; The leading numbers of a version: a part that is not all digits ends them.
(define (version-numbers text)
  (let loop ((parts (string-split (car (string-tokenize text)) #\.)) (numbers '()))
    (if (or (null? parts) (not (string-match "^[0-9]+$" (car parts))))
        (reverse numbers)
        (loop (cdr parts) (cons (string->number (car parts)) numbers)))))

(define (compare-versions a b)
  (let loop ((a (version-numbers a)) (b (version-numbers b)))
    (if (and (null? a) (null? b))
        0
        (let ((x (if (null? a) 0 (car a))) (y (if (null? b) 0 (car b))))
          (cond ((< x y) -1) ((> x y) 1) (else (loop (if (null? a) a (cdr a)) (if (null? b) b (cdr b)))))))))

(define (version-included? range)
  (or (not range)
      (and (not (and (json-has? range "from") (negative? (compare-versions ffi-version (json-ref range "from")))))
           (not (and (json-has? range "before") (>= (compare-versions ffi-version (json-ref range "before")) 0))))))

(define (names-case? pattern name)
  (if (string-suffix? "/*" pattern)
      (string-prefix? (substring pattern 0 (1- (string-length pattern))) name)
      (string=? pattern name)))

(define (load-known-faults path explicit abi)
  (if (not (file-exists? path))
      (begin (when explicit (setup-error "no known faults file ~a" path)) '())
      (let ((data (call-with-input-file path json->scm)))
        (unless (eqv? (json-ref data "format" #f) 1) (setup-error "~a: format ~a, not 1" path (json-ref data "format" #f)))
        (filter (lambda (entry)
                  (and (equal? (json-ref entry "ffi") ffi-name)
                       (version-included? (json-ref entry "versions" #f))
                       (let ((abis (json-ref entry "abis" #f))) (or (not abis) (member abi (json-list abis))))))
                (json-list (json-ref data "faults"))))))

;;; ------------------------------------------------------------------- main

(define (parse-options args)
  (let loop ((args args) (paths '()))
    (match args
      (() paths)
      (((? (lambda (a) (member a '("--library" "--layout" "--cases" "--results" "--known-faults"))) option) value . rest)
       (loop rest (acons (substring option 2) value paths)))
      ((other . _) (setup-error "unexpected argument ~a" other)))))

(define (option paths key variable)
  (or (assoc-ref paths key)
      (let ((v (getenv variable))) (and v (not (string-null? v)) v))))

;; (name . thunk) for every case, in the table's order after the runner's own.
(define (plan table)
  (let* ((bit-field-names (map car (json-ref (bit-layout) "fields")))
         (own
          (append
           (map (lambda (name) (cons (format #f "exports/~a" name) (lambda () (export-found name))))
                (json-list (json-ref table "exports")))
           (list (cons "layout/byte_order" (lambda () (layout-scalar "byte_order" byte-order)))
                 (cons "layout/pointer_size" (lambda () (layout-scalar "pointer_size" pointer-size)))
                 (cons "layout/wchar_size" (lambda () (layout-scalar "wchar_size" wchar-size))))
           (map (lambda (record) (cons (format #f "layout/~a" record) (lambda () (layout-record record))))
                '("SampleStructure" "UnionStructure" "KeyValueStructure" "LinkedStructure"))
           (list (cons "layout/BitStructure" layout-bit-structure))
           (map (lambda (field) (cons (format #f "layout/BitStructure.~a" field) (lambda () (layout-bit-field field))))
                (append (filter (lambda (f) (member f bit-field-names)) (map (lambda (f) (symbol->string (car f))) bit-fields))
                        (remove (lambda (f) (assq (string->symbol f) bit-fields)) bit-field-names)))
           (map (lambda (sample i) (cons (format #f "layout/sample-~a" i) (lambda () (layout-sample sample))))
                (json-list (json-ref layout "samples")) (iota (vector-length (json-ref layout "samples"))))))
         (cases (json-ref table "cases"))
         (exports (json-list (json-ref table "exports")))
         ;; JSON objects keep no order for every reader: the exports' order,
         ;; then any other export.
         (order (append (filter (lambda (e) (json-has? cases e)) exports)
                        (sort (remove (lambda (e) (member e exports)) (map car cases)) string<?))))
    (append
     own
     (append-map
      (lambda (export)
        (let ((seen '()) (procedure (assoc-ref case-procedures export)))
          (map (lambda (c)
                 (let ((name (format #f "~a/~a" export (json-ref c "name" ""))))
                   (if (member name seen)
                       (cons name (lambda () (error "a second case of this name")))
                       (begin
                         (set! seen (cons name seen))
                         (cons name (lambda ()
                                      (unless procedure (error "no code for export" export))
                                      (procedure c)))))))
               (json-list (json-ref cases export)))))
      order))))

(define (describe-error key args)
  (catch #t
    (lambda ()
      (match args
        (((? (lambda (x) (or (string? x) (not x))) who) (? string? message) (? list? arguments) . _)
         (format #f "~a~a" (if who (format #f "~a: " who) "") (apply format #f message arguments)))
        (_ (format #f "~a ~s" key args))))
    (lambda _ (format #f "~a ~s" key args))))

;; Runs one case: #f when it passed, else (list reason expected actual).
(define (outcome thunk)
  (catch #t
    (lambda () (thunk) #f)
    (lambda (key . args)
      (if (eq? key 'ffiref-check)
          (match args
            ((what expected actual)
             (list (format #f "~a: expected ~a, got ~a" what (show expected) (show actual)) expected actual)))
          (list (string-append "error: " (describe-error key args)) 'null 'null)))))

(define (show value)
  (catch #t (lambda () (scm->json-string (json-value value))) (lambda _ (format #f "~s" value))))

;; A value as guile-json writes it: lists become arrays, except association
;; lists with string keys, which are objects already.
(define (json-value value)
  (cond ((and (pair? value) (every (lambda (p) (and (pair? p) (string? (car p)))) value))
         (map (lambda (p) (cons (car p) (json-value (cdr p)))) value))
        ((list? value) (list->vector (map json-value value)))
        (else value)))

(define (main args)
  (let* ((paths (parse-options args))
         (library (option paths "library" "FFIREF_LIBRARY"))
         (layout-path (option paths "layout" "FFIREF_LAYOUT"))
         (cases-path (option paths "cases" "FFIREF_CASES"))
         (results-path (option paths "results" "FFIREF_RESULTS"))
         (explicit-faults (option paths "known-faults" "FFIREF_KNOWN_FAULTS"))
         (faults-path (or explicit-faults
                          (string-append (dirname (dirname (dirname (current-filename*))))
                                         "/conformance/known-faults.json"))))
    (for-each (lambda (value key) (unless value (setup-error "--~a or FFIREF_~a is needed" key (string-upcase key))))
              (list library layout-path cases-path) '("library" "layout" "cases"))
    (let ((table (call-with-input-file cases-path json->scm)))
      (unless (eqv? (json-ref table "format" #f) 1) (setup-error "~a: format ~a, not 1" cases-path (json-ref table "format" #f)))
      (set! layout (call-with-input-file layout-path json->scm))
      (set! lib (load-ffiref library))
      (let* ((abi (json-ref layout "abi"))
             (faults (load-known-faults faults-path explicit-faults abi))
             (cases (plan table))
             (names (map car cases))
             (results (and results-path (open-output-file results-path #:encoding "UTF-8")))
             (counts '()))
        (define (count-of status) (or (assoc-ref counts status) 0))
        (define* (report name status reason #:optional (extra '()))
          (set! counts (assoc-set! counts status (1+ (count-of status))))
          (when results
            (scm->json (append `(("ffi" . ,ffi-name) ("ffi_version" . ,ffi-version) ("abi" . ,abi) ("case" . ,name)
                                 ("status" . ,status) ("reason" . ,reason))
                               (map (lambda (p) (cons (car p) (json-value (cdr p)))) extra))
                       results)
            (newline results)
            (force-output results))
          (unless (string=? status "pass")
            (let ((failure (assoc-ref extra "failure")))
              (format #t "~a ~a: ~a\n" (string-upcase status) name
                      (if failure (format #f "~a (this time: ~a)" reason failure) reason))
              (force-output))))
        (for-each (lambda (skip)
                    (unless (any (lambda (n) (names-case? (car skip) n)) names)
                      (report (car skip) "fail" "declared skip names no case" '(("expected" . null) ("actual" . null)))))
                  skips)
        (for-each (lambda (entry)
                    (unless (any (lambda (n) (names-case? (json-ref entry "case") n)) names)
                      (report (json-ref entry "case") "fail" "known fault entry names no case"
                              '(("expected" . null) ("actual" . null)))))
                  faults)
        (for-each
         (lambda (named)
           (let* ((name (car named))
                  (skip (find (lambda (s) (names-case? (car s) name)) skips))
                  (entry (find (lambda (e) (names-case? (json-ref e "case") name)) faults)))
             (cond
              (skip (report name "skip" (cdr skip)))
              ((and entry (eq? #t (json-ref entry "crashes" #f)))
               (let ((evidence (json-ref entry "evidence")))
                 (report name "known-fault" (json-ref entry "reason")
                         `(("failure" . "not run: it crashes the process")
                           ("expected" . ,(json-ref evidence "expected" 'null))
                           ("actual" . ,(json-ref evidence "actual" 'null))))))
              (else
               (let ((failed (outcome (cdr named))))
                 (cond
                  ((and entry failed)
                   (report name "known-fault" (json-ref entry "reason")
                           `(("failure" . ,(car failed)) ("expected" . ,(cadr failed)) ("actual" . ,(caddr failed)))))
                  (entry (report name "fail" "passes: the known fault entry is out of date (narrow or remove it)"
                                 '(("expected" . null) ("actual" . null))))
                  (failed (report name "fail" (car failed)
                                  `(("expected" . ,(cadr failed)) ("actual" . ,(caddr failed)))))
                  (else (report name "pass" ""))))))))
         cases)
        (when results (close-port results))
        (format #t "~a passed, ~a failed~a~a\n" (count-of "pass") (count-of "fail")
                (if (positive? (count-of "skip")) (format #f ", ~a skipped" (count-of "skip")) "")
                (if (positive? (count-of "known-fault")) (format #f ", ~a known faults" (count-of "known-fault")) ""))
        (if (positive? (count-of "fail")) 1 0)))))

(define (current-filename*)
  (let ((file (current-filename)))
    (if (string-prefix? "/" file) file (string-append (getcwd) "/" file))))

;; Every case catches its own errors: what arrives here stopped the start.
(exit (catch #t
        (lambda () (main (cdr (command-line))))
        (lambda (key . args)
          (format (current-error-port) "runner.scm: ~a\n"
                  (if (eq? key 'ffiref-setup) (car args) (describe-error key args)))
          2)))
