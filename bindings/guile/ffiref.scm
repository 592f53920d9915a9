;;; SPDX-License-Identifier: MIT
;;;
;;; ffiref for Guile through (system foreign): the records, callback types and
;;; the 17 exports. Copy this file to bind the library; runner.scm beside it
;;; shows every export in use.
;;;
;;;   (add-to-load-path "/folder/of/this/file")
;;;   (use-modules (ffiref))
;;;   (define lib (load-ffiref "/path/to/libffiref.so"))
;;;   ((ffiref-function lib 'sumStdCall) 2 3) ; => 5
;;;
;;; (system foreign) lays C structs out naturally (make-c-struct,
;;; parse-c-struct) and has no packed records, unions or bit-fields. So the
;;; pointer records are C structs, the packed records are bytevectors read and
;;; written at the header's offsets, the union is its 4 bytes read as each
;;; member, BitStructure is encoded by hand from the byte order, and wide
;;; strings are UTF-32 in the native byte order (wchar_t on Linux).

(define-module (ffiref)
  #:use-module (system foreign)
  #:use-module (system foreign-library)
  #:use-module (rnrs bytevectors)
  #:use-module (srfi srfi-1)
  #:use-module (srfi srfi-9)
  #:export (load-ffiref ffiref? ffiref-path ffiref-missing ffiref-function ffiref-data
            ffiref-operator-delete ffiref-operator-delete-array
            function-types data-symbol data-size byte-order pointer-size wchar-size
            packed-record? packed-record-name packed-record-size packed-record-fields
            sample-structure union-structure make-packed packed-ref packed-set! packed-field
            packed-field-offset packed-field-size
            bit-fields bit-structure-size encode-bit-structure decode-bit-structure
            key-value-structure linked-structure natural-layout
            calculate-sum-callback create-array-callback fill-array-callback make-callback
            wide-list read-wide))

;;; ---------------------------------------------------------------- records

(define byte-order (if (eq? (native-endianness) (endianness big)) "big" "little"))
(define pointer-size (sizeof '*))

;; A packed record: alignment 1, no padding, fields at the header's offsets.
;; Each field is (name offset size kind); a kind says how its bytes read:
;; s8 s16 s32 u8 float double, or bytes (the raw bytes, a list of integers).
(define-record-type <packed-record>
  (make-packed-record name size fields)
  packed-record?
  (name packed-record-name)
  (size packed-record-size)
  (fields packed-record-fields))

(define (packed-field record name)
  (or (assq name (packed-record-fields record))
      (error "no such field" (packed-record-name record) name)))
(define packed-field-offset cadr)
(define packed-field-size caddr)

(define sample-structure
  (make-packed-record
   'SampleStructure 36
   '((firstByte 0 1 s8) (halfword 1 2 s16) (firstWord 3 4 s32) (secondWord 7 4 s32) (secondByte 11 1 s8)
     (thirdWord 12 4 s32) (singleFloat 16 4 float) (firstDoubleword 20 8 double)
     (secondDoubleword 28 8 double))))

;; A tag and the 4-byte union, whose members all start at offset 1.
(define union-structure
  (make-packed-record
   'UnionStructure 5
   '((tag 0 1 u8) (content 1 4 bytes)
     (content.intValue 1 4 s32) (content.floatValue 1 4 float) (content.bytes 1 4 bytes))))

;; A record of zero bytes. Its memory is the bytevector's, which the garbage
;; collector does not move: pass (bytevector->pointer record) to the library.
(define (make-packed record)
  (make-bytevector (packed-record-size record) 0))

;; The value of a field (or union member) of the record's bytes, which may be
;; a bytevector of the record or of a larger buffer starting at start.
(define* (packed-ref record bv name #:optional (start 0))
  (let* ((field (packed-field record name))
         (at (+ start (packed-field-offset field)))
         (order (native-endianness)))
    (case (cadddr field)
      ((s8) (bytevector-s8-ref bv at))
      ((u8) (bytevector-u8-ref bv at))
      ((s16) (bytevector-s16-ref bv at order))
      ((s32) (bytevector-s32-ref bv at order))
      ((float) (bytevector-ieee-single-ref bv at order))
      ((double) (bytevector-ieee-double-ref bv at order))
      ((bytes) (map (lambda (i) (bytevector-u8-ref bv (+ at i))) (iota (packed-field-size field)))))))

;; Writes a field: integers must fit, a float field converts the number as C
;; does, bytes takes a list of integers.
(define* (packed-set! record bv name value #:optional (start 0))
  (let* ((field (packed-field record name))
         (at (+ start (packed-field-offset field)))
         (order (native-endianness)))
    (case (cadddr field)
      ((s8) (bytevector-s8-set! bv at value))
      ((u8) (bytevector-u8-set! bv at value))
      ((s16) (bytevector-s16-set! bv at value order))
      ((s32) (bytevector-s32-set! bv at value order))
      ((float) (bytevector-ieee-single-set! bv at value order))
      ((double) (bytevector-ieee-double-set! bv at value order))
      ((bytes)
       (unless (and (list? value) (= (length value) (packed-field-size field)))
         (error "bytes of the wrong length" name value))
       (for-each (lambda (b i) (bytevector-u8-set! bv (+ at i) b)) value (iota (length value)))))))

;; Three bytes the library reads as five unsigned bit-fields.
(define bit-structure-size 3)
(define bit-fields '((oneBit . 1) (twoBitsA . 2) (threeBits . 3) (twoBitsB . 2) (tenBits . 10)))

;; Where each field starts in the 24 bits of the record read as one integer in
;; the platform's byte order: GCC fills a little-endian unit from bit 0 up and
;; a big-endian one from bit 23 down.
(define bit-shifts
  (let loop ((fields bit-fields) (used 0) (shifts '()))
    (if (null? fields)
        (reverse shifts)
        (let ((width (cdar fields)))
          (loop (cdr fields) (+ used width)
                (cons (cons (caar fields) (if (string=? byte-order "big") (- 24 used width) used)) shifts))))))

;; The 3 bytes of a record holding values, an association list of field
;; names and values (fields left out are 0).
(define (encode-bit-structure values)
  (let ((unit (fold (lambda (field+value unit)
                      (let* ((field (car field+value))
                             (value (cdr field+value))
                             (width (or (assq-ref bit-fields field) (error "no BitStructure field" field))))
                        (unless (and (exact-integer? value) (<= 0 value) (< value (ash 1 width)))
                          (error "value does not fit its field" field value))
                        (logior unit (ash value (assq-ref bit-shifts field)))))
                    0 values))
        (bytes (make-bytevector bit-structure-size 0)))
    (for-each (lambda (i)
                (bytevector-u8-set! bytes i
                                    (logand #xFF (ash unit (- (* 8 (if (string=? byte-order "big") (- 2 i) i)))))))
              (iota bit-structure-size))
    bytes))

;; The field values of a record's 3 bytes, in bit-fields' order.
(define (decode-bit-structure bytes)
  (unless (= (bytevector-length bytes) bit-structure-size)
    (error "BitStructure is 3 bytes" bytes))
  (let ((unit (fold (lambda (i unit)
                      (logior unit (ash (bytevector-u8-ref bytes i)
                                        (* 8 (if (string=? byte-order "big") (- 2 i) i)))))
                    0 (iota bit-structure-size))))
    (map (lambda (field)
           (cons (car field) (logand (ash unit (- (assq-ref bit-shifts (car field)))) (1- (ash 1 (cdr field))))))
         bit-fields)))

;; Natural C layout, as make-c-struct and parse-c-struct lay it out: the
;; field names and their types.
(define key-value-structure '((key . *) (value . *)))   ; int32_t *key, const char *value
(define linked-structure `((value . ,int32) (next . *))) ; next: NULL ends the chain

;; Size, alignment and ((name offset size) ...) of a natural record, as
;; (system foreign) lays it out.
(define (natural-layout record)
  (let loop ((fields record) (offset 0) (out '()))
    (if (null? fields)
        (list (sizeof (map cdr record)) (alignof (map cdr record)) (reverse out))
        (let* ((type (cdar fields))
               (at (* (alignof type) (quotient (+ offset (alignof type) -1) (alignof type)))))
          (loop (cdr fields) (+ at (sizeof type)) (cons (list (caar fields) at (sizeof type)) out))))))

;;; -------------------------------------------------------------- callbacks

;; (return-type . argument-types) of the callback types.
(define calculate-sum-callback (cons int32 (list int32)))
(define create-array-callback (cons void (list int32 int32 int32 '*))) ; int32_t **arraySlot
(define fill-array-callback (cons void (list int32 int32 '*)))         ; int32_t *array

;; A C function pointer that calls proc. Keep the pointer (and so proc)
;; reachable while the library may call it. An exception must not unwind
;; through the library's C frames: catch it inside proc.
(define (make-callback type proc)
  (procedure->pointer (car type) proc (cdr type)))

;;; ---------------------------------------------------------------- exports

;; The 16 functions: (name return-type argument-types ...). FFIREF_STDCALL and
;; FFIREF_CDECL are the one default convention everywhere but 32-bit Windows.
;; Every pointer is '*: a pointer object, %null-pointer for NULL.
(define function-types
  `((sumStdCall ,int32 ,int32 ,int32)
    (printStringCdeclCall ,int32 *)                   ; const char *text
    (copySampleStructure ,void * *)
    (copyUnionStructure ,void * *)
    (calculateSunFromBitStructure ,int32 *)
    (fillKeyValueStructure ,void *)
    (findValueByKey * * ,int32 ,int32)                ; the record's value pointer
    (fillLinkedStructures ,void *)
    (findMinimum ,double * ,int32)                    ; const double *array
    (removeDuplicates ,void * *)                      ; double *array, int32_t *count
    (calculateSum ,int32 * ,int32)
    (createArray * ,int32 ,int32 ,int32 *)
    (fillArray ,int32 ,int32 ,int32 *)
    (removeDuplicatesFromString ,void * *)            ; const char *input, char **output
    (findLongest * *)                                 ; the library's static buffer
    (convert ,void * *)))

;; char _data[13]: writable, aligned to 4.
(define data-symbol "_data")
(define data-size 13)

(define-record-type <ffiref>
  (make-ffiref path library functions missing)
  ffiref?
  (path ffiref-path)
  (library ffiref-library)
  (functions ffiref-functions)
  (missing ffiref-missing))

(define (symbol-pointer library name)
  (catch #t (lambda () (foreign-library-pointer library name)) (lambda _ #f)))

;; The library loaded by path. A missing export does not stop loading: it is
;; listed by ffiref-missing and ffiref-function raises for it.
(define (load-ffiref path)
  (let* ((library (load-foreign-library path))
         (functions
          (filter-map (lambda (entry)
                        (let ((name (symbol->string (car entry))))
                          (and (symbol-pointer library name)
                               (cons (car entry)
                                     (foreign-library-function library name #:return-type (cadr entry)
                                                               #:arg-types (cddr entry))))))
                      function-types))
         (missing (append (remove (lambda (name) (assq name functions)) (map car function-types))
                          (if (symbol-pointer library data-symbol) '() (list (string->symbol data-symbol))))))
    (make-ffiref path library functions missing)))

(define (ffiref-function lib name)
  (or (assq-ref (ffiref-functions lib) name)
      (error "the library has no function" (ffiref-path lib) name)))

;; The address of _data, looked up anew on every call.
(define (ffiref-data lib)
  (or (symbol-pointer (ffiref-library lib) data-symbol)
      (error "the library has no symbol" (ffiref-path lib) data-symbol)))

;; Memory the library hands out comes from C++ operator new (the nodes of
;; fillLinkedStructures) and new[] (the string of removeDuplicatesFromString).
;; The C++ runtime the library needs supplies the matching operators, found
;; through the library's own handle by their mangled names.
(define (ffiref-operator-delete lib pointer)
  ((foreign-library-function (ffiref-library lib) "_ZdlPv" #:return-type void #:arg-types '(*)) pointer))

(define (ffiref-operator-delete-array lib pointer)
  ((foreign-library-function (ffiref-library lib) "_ZdaPv" #:return-type void #:arg-types '(*)) pointer))

;;; ----------------------------------------------------------- wide strings

;; wchar_t on Linux: a 4-byte UTF-32 code point.
(define wchar-size 4)

;; A wide string list as findLongest and convert take it: each string and its
;; zero wchar_t, end to end, then one more zero. A bytevector: pass
;; (bytevector->pointer list).
(define (wide-list strings)
  (for-each (lambda (s)
              (when (or (string-null? s) (string-index s #\nul))
                (error "a wide string list holds strings that are not empty and hold no zero" strings)))
            strings)
  (string->utf32 (string-append (apply string-append (map (lambda (s) (string-append s "\x00")) strings)) "\x00")
                 (native-endianness)))

;; The zero-terminated wide string at pointer, reading at most limit
;; characters.
(define* (read-wide pointer #:optional (limit 4096))
  (let loop ((count 0))
    (when (>= count limit) (error "no zero wchar_t within the limit" limit))
    (if (zero? (bytevector-u32-native-ref (pointer->bytevector pointer wchar-size (* count wchar-size)) 0))
        (utf32->string (pointer->bytevector pointer (* count wchar-size)) (native-endianness))
        (loop (1+ count)))))
