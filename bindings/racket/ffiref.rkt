#lang racket/base
;; SPDX-License-Identifier: MIT
;;
;; ffiref for Racket through ffi/unsafe: the records, callback types and the
;; 17 exports. Copy this file to bind the library; runner.rkt beside it shows
;; every export in use.
;;
;;   (require "ffiref.rkt")
;;   (define lib (load-ffiref "/path/to/libffiref.so"))
;;   ((ffiref-function lib 'sumStdCall) 2 3) ; => 5
;;
;; The packed records are cstructs with #:alignment 1, which gives their
;; fields the packed offsets (the record itself still reports the alignment of
;; its widest field). ffi/unsafe has no bit-fields: BitStructure is its 3 raw
;; bytes, which encode-bit-structure fills in the platform's allocation,
;; derived from the byte order. wchar_t is a 4-byte UTF-32 code point on
;; Linux, which _string/ucs-4 reads and writes in the native byte order.

(require ffi/unsafe)

(provide load-ffiref ffiref? ffiref-path ffiref-missing ffiref-function ffiref-data
         ffiref-operator-delete ffiref-operator-delete-array
         function-types data-symbol data-size
         _SampleStructure _SampleStructure-pointer make-SampleStructure SampleStructure?
         SampleStructure-firstByte SampleStructure-halfword SampleStructure-firstWord
         SampleStructure-secondWord SampleStructure-secondByte SampleStructure-thirdWord
         SampleStructure-singleFloat SampleStructure-firstDoubleword SampleStructure-secondDoubleword
         set-SampleStructure-firstByte! set-SampleStructure-halfword! set-SampleStructure-firstWord!
         set-SampleStructure-secondWord! set-SampleStructure-secondByte! set-SampleStructure-thirdWord!
         set-SampleStructure-singleFloat! set-SampleStructure-firstDoubleword!
         set-SampleStructure-secondDoubleword!
         _UnionContent union-members
         _UnionStructure _UnionStructure-pointer UnionStructure?
         UnionStructure-tag-byte UnionStructure-content set-UnionStructure-tag-byte!
         _BitStructure bit-fields bit-structure-size encode-bit-structure decode-bit-structure
         _KeyValueStructure _KeyValueStructure-pointer make-KeyValueStructure
         KeyValueStructure-key KeyValueStructure-value
         set-KeyValueStructure-key! set-KeyValueStructure-value!
         _LinkedStructure _LinkedStructure-pointer make-LinkedStructure
         LinkedStructure-value LinkedStructure-next
         _CalculateSumCallback _CreateArrayCallback _FillArrayCallback
         declared-layout wchar-size wide-list read-wide)

;; ------------------------------------------------------------------ records

;; Packed: alignment 1 for the fields, no padding. Memory the library sees
;; must not move while it runs, so records come from 'atomic-interior.
(define-cstruct _SampleStructure
  ([firstByte _int8]
   [halfword _int16]
   [firstWord _int32]
   [secondWord _int32]
   [secondByte _int8]
   [thirdWord _int32]
   [singleFloat _float]
   [firstDoubleword _double]
   [secondDoubleword _double])
  #:alignment 1 #:malloc-mode 'atomic-interior)

;; The union's members, in the order union-ref and union-set! number them.
(define union-members '(intValue floatValue bytes))
(define _UnionContent (_union _int32 _float (_array _uint8 4)))

;; The header's field is `tag`; define-cstruct already binds UnionStructure-tag
;; (the tag of the record's C pointers), so the field is tag-byte here.
(define-cstruct _UnionStructure
  ([tag-byte _uint8]
   [content _UnionContent])
  #:alignment 1 #:malloc-mode 'atomic-interior)

;; Three bytes the library reads as five unsigned bit-fields.
(define bit-structure-size 3)
(define _BitStructure (_array _uint8 bit-structure-size))
(define bit-fields '((oneBit . 1) (twoBitsA . 2) (threeBits . 3) (twoBitsB . 2) (tenBits . 10)))

;; Where each field starts in the 24 bits of the record read as one integer in
;; the platform's byte order: GCC fills a little-endian unit from bit 0 up and
;; a big-endian one from bit 23 down.
(define (bit-shifts)
  (let loop ([fields bit-fields] [used 0] [shifts '()])
    (if (null? fields)
        (reverse shifts)
        (let* ([field (car fields)] [width (cdr field)])
          (loop (cdr fields) (+ used width)
                (cons (cons (car field) (if (system-big-endian?) (- 24 used width) used)) shifts))))))

;; The 3 bytes of a record holding values, an association list of field
;; names and values (fields left out are 0).
(define (encode-bit-structure values)
  (define unit
    (for/fold ([unit 0]) ([field+value (in-list values)])
      (define field (car field+value))
      (define value (cdr field+value))
      (define width (or (assq field bit-fields)
                        (raise-argument-error 'encode-bit-structure "a BitStructure field" field)))
      (unless (and (exact-nonnegative-integer? value) (< value (arithmetic-shift 1 (cdr width))))
        (raise-arguments-error 'encode-bit-structure "value does not fit its field"
                               "field" field "value" value))
      (bitwise-ior unit (arithmetic-shift value (cdr (assq field (bit-shifts)))))))
  (define bytes (integer->integer-bytes unit 4 #f (system-big-endian?)))
  (if (system-big-endian?) (subbytes bytes 1 4) (subbytes bytes 0 3)))

;; The field values of a record's 3 bytes, in bit-fields' order.
(define (decode-bit-structure bytes)
  (unless (= (bytes-length bytes) bit-structure-size)
    (raise-argument-error 'decode-bit-structure "3 bytes" bytes))
  (define unit
    (integer-bytes->integer (if (system-big-endian?) (bytes-append #"\0" bytes) (bytes-append bytes #"\0"))
                            #f (system-big-endian?)))
  (for/list ([field (in-list bit-fields)])
    (cons (car field)
          (bitwise-and (arithmetic-shift unit (- (cdr (assq (car field) (bit-shifts)))))
                       (sub1 (arithmetic-shift 1 (cdr field)))))))

;; Natural C layout: the pointer size of the platform.
(define-cstruct _KeyValueStructure
  ([key _pointer]     ; int32_t *: the caller's integer
   [value _pointer])  ; const char *: never dereferenced by the library
  #:malloc-mode 'atomic-interior)

(define-cstruct _LinkedStructure
  ([value _int32]
   [next _pointer])   ; NULL ends the chain
  #:malloc-mode 'atomic-interior)

;; Size, alignment and ((field offset size) ...) of every record as declared
;; here, under the layout data's field names.
(define (declared-layout)
  (define (record type names types)
    (list (ctype-sizeof type) (ctype-alignof type)
          (for/list ([name (in-list names)] [offset (in-list (compute-offsets types (record-alignment type)))]
                     [field-type (in-list types)])
            (list name offset (ctype-sizeof field-type)))))
  (define sample-types (list _int8 _int16 _int32 _int32 _int8 _int32 _float _double _double))
  (define union-structure (record _UnionStructure '("tag" "content") (list _uint8 _UnionContent)))
  (list
   (cons "SampleStructure"
         (record _SampleStructure
                 '("firstByte" "halfword" "firstWord" "secondWord" "secondByte" "thirdWord" "singleFloat"
                   "firstDoubleword" "secondDoubleword")
                 sample-types))
   ;; The union's members all start where the union does.
   (cons "UnionStructure"
         (list (car union-structure) (cadr union-structure)
               (append (caddr union-structure)
                       (for/list ([member (in-list union-members)] [type (list _int32 _float (_array _uint8 4))])
                         (list (format "content.~a" member) 1 (ctype-sizeof type))))))
   (cons "KeyValueStructure" (record _KeyValueStructure '("key" "value") (list _pointer _pointer)))
   (cons "LinkedStructure" (record _LinkedStructure '("value" "next") (list _int32 _pointer)))))

;; compute-offsets needs the alignment a record was declared with.
(define (record-alignment type)
  (if (or (eq? type _SampleStructure) (eq? type _UnionStructure)) 1 #f))

;; ---------------------------------------------------------------- callbacks

;; A Racket procedure passed where one of these is expected becomes a C
;; function pointer for the duration of the call (and as long as the
;; procedure is reachable). An exception must not unwind through the
;; library's C frames: catch it inside the procedure.
(define _CalculateSumCallback (_fun _int32 -> _int32))
(define _CreateArrayCallback (_fun _int32 _int32 _int32 _pointer -> _void))  ; int32_t **arraySlot
(define _FillArrayCallback (_fun _int32 _int32 _pointer -> _void))           ; int32_t *array

;; ------------------------------------------------------------------ exports

;; The 16 functions. FFIREF_STDCALL and FFIREF_CDECL are the one default
;; convention everywhere but 32-bit Windows. Memory arguments are _pointer:
;; a cpointer, or #f for NULL.
(define function-types
  (list
   (cons 'sumStdCall (_fun _int32 _int32 -> _int32))
   (cons 'printStringCdeclCall (_fun _pointer -> _int32))                     ; const char *text
   (cons 'copySampleStructure (_fun _pointer _pointer -> _void))
   (cons 'copyUnionStructure (_fun _pointer _pointer -> _void))
   (cons 'calculateSunFromBitStructure (_fun _pointer -> _int32))
   (cons 'fillKeyValueStructure (_fun _pointer -> _void))
   (cons 'findValueByKey (_fun _pointer _int32 _int32 -> _pointer))         ; the record's value pointer
   (cons 'fillLinkedStructures (_fun _pointer -> _void))
   (cons 'findMinimum (_fun _pointer _int32 -> _double))                    ; const double *array
   (cons 'removeDuplicates (_fun _pointer _pointer -> _void))               ; double *, int32_t *count
   (cons 'calculateSum (_fun _CalculateSumCallback _int32 -> _int32))
   (cons 'createArray (_fun _int32 _int32 _int32 _CreateArrayCallback -> _pointer))
   (cons 'fillArray (_fun _int32 _int32 _FillArrayCallback -> _int32))
   (cons 'removeDuplicatesFromString (_fun _pointer _pointer -> _void))     ; const char *, char **output
   ;; The library's static buffer, as an address: read it with read-wide.
   (cons 'findLongest (_fun _string/ucs-4 -> _pointer))
   (cons 'convert (_fun _string/ucs-4 _pointer -> _void))))

;; char _data[13]: writable, aligned to 4.
(define data-symbol "_data")
(define data-size 13)

(struct ffiref (path library functions missing))

;; The library loaded by path. A missing export does not stop loading: it is
;; listed by ffiref-missing and ffiref-function raises for it.
(define (load-ffiref path)
  (define library (ffi-lib path))
  (define functions
    (for*/hasheq ([entry (in-list function-types)]
                  [function (in-value (get-ffi-obj (symbol->string (car entry)) library (cdr entry)
                                                   (lambda () #f)))]
                  #:when function)
      (values (car entry) function)))
  (define missing
    (append (for/list ([entry (in-list function-types)] #:unless (hash-ref functions (car entry) #f))
              (car entry))
            (if (symbol-address library data-symbol) '() (list (string->symbol data-symbol)))))
  (ffiref path library functions missing))

(define (symbol-address library name)
  (with-handlers ([exn:fail? (lambda (e) #f)])
    (ffi-obj-ref name library)))

(define (ffiref-function lib name)
  (hash-ref (ffiref-functions lib) name
            (lambda () (error 'ffiref-function "~a has no function ~a" (ffiref-path lib) name))))

;; The address of _data, looked up anew on every call.
(define (ffiref-data lib)
  (or (symbol-address (ffiref-library lib) data-symbol)
      (error 'ffiref-data "~a has no symbol ~a" (ffiref-path lib) data-symbol)))

;; Memory the library hands out comes from C++ operator new (the nodes of
;; fillLinkedStructures) and new[] (the string of removeDuplicatesFromString).
;; The C++ runtime the library needs supplies the matching operators, found
;; through the library's own handle by their mangled names.
(define (ffiref-operator-delete lib pointer)
  ((get-ffi-obj "_ZdlPv" (ffiref-library lib) (_fun _pointer -> _void)) pointer))

(define (ffiref-operator-delete-array lib pointer)
  ((get-ffi-obj "_ZdaPv" (ffiref-library lib) (_fun _pointer -> _void)) pointer))

;; ------------------------------------------------------------- wide strings

(define wchar-size 4)

;; A wide string list as findLongest and convert take it: each string and its
;; zero, end to end; _string/ucs-4 adds the closing zero.
(define (wide-list strings)
  (for ([s (in-list strings)])
    (when (or (zero? (string-length s)) (for/or ([c (in-string s)]) (char=? c #\nul)))
      (raise-argument-error 'wide-list "strings that are not empty and hold no zero" strings)))
  (apply string-append (for/list ([s (in-list strings)]) (string-append s "\0"))))

;; The zero-terminated wide string at pointer.
(define (read-wide pointer)
  (cast pointer _pointer _string/ucs-4))
