;;;; SPDX-License-Identifier: MIT
;;;;
;;;; ffiref through CFFI: the library's records, callback types and its 17
;;;; exports, declared from include/ffiref.h. Needs only CFFI; copy this file
;;;; into your project, then
;;;;
;;;;   (ffiref:load-ffiref "/path/to/libffiref.so")
;;;;   (ffiref:sum-std-call 2 3)  ; => 5
;;;;
;;;; CFFI has no packed records and no bit-fields: the packed records are
;;;; declared with the header's offsets and their alignment set to 1, and
;;;; BitStructure is three bytes that ENCODE-BIT-STRUCTURE fills from the byte
;;;; order (see BIT-FIELD-PLACES).

(defpackage #:ffiref
  (:use #:common-lisp)
  ;; The export removeDuplicates, not the sequence function.
  (:shadow #:remove-duplicates)
  (:export #:load-ffiref #:export-names #:data-pointer #:+data-size+ #:+wchar-size+
           #:sample-structure #:union-structure #:union-content #:bit-structure
           #:key-value-structure #:linked-structure
           #:+bit-structure-size+ #:bit-fields #:encode-bit-structure #:decode-bit-structure
           #:sum-std-call #:print-string-cdecl-call #:copy-sample-structure #:copy-union-structure
           #:calculate-sun-from-bit-structure #:fill-key-value-structure #:find-value-by-key
           #:fill-linked-structures #:find-minimum #:remove-duplicates #:calculate-sum #:create-array
           #:fill-array #:remove-duplicates-from-string #:find-longest #:convert
           #:operator-delete #:operator-delete-array #:read-wide-string #:wide-string-list))

(in-package #:ffiref)

(defun load-ffiref (path)
  "Loads the library by its path; returns CFFI's library object."
  (cffi:load-foreign-library (pathname path)))

(defparameter export-names
  '("sumStdCall" "printStringCdeclCall" "copySampleStructure" "copyUnionStructure"
    "calculateSunFromBitStructure" "fillKeyValueStructure" "findValueByKey" "fillLinkedStructures"
    "findMinimum" "removeDuplicates" "calculateSum" "createArray" "fillArray"
    "removeDuplicatesFromString" "findLongest" "convert" "_data")
  "Every name the library exports.")

;;; Records

(defmacro define-packed-record (name-and-size &body fields)
  "A defcstruct at the header's offsets with alignment 1: CFFI has no packed
records and would align the record to its widest field."
  `(progn
     (cffi:defcstruct ,name-and-size ,@fields)
     (setf (cffi::alignment (cffi::parse-type '(:struct ,(first name-and-size)))) 1)))

;; Packed, 36 bytes.
(define-packed-record (sample-structure :size 36)
  (first-byte :int8 :offset 0)
  (halfword :int16 :offset 1)
  (first-word :int32 :offset 3)
  (second-word :int32 :offset 7)
  (second-byte :int8 :offset 11)
  (third-word :int32 :offset 12)
  (single-float :float :offset 16)
  (first-doubleword :double :offset 20)
  (second-doubleword :double :offset 28))

(cffi:defcunion union-content
  (int-value :int32)
  (float-value :float)
  (bytes :uint8 :count 4))

;; Packed, 5 bytes: the tag, then the union at offset 1.
(define-packed-record (union-structure :size 5)
  (tag :uint8 :offset 0)
  (content (:union union-content) :offset 1))

;; Three bytes of bit-fields, packed.
(define-packed-record (bit-structure :size 3)
  (bytes :uint8 :count 3 :offset 0))

(defconstant +bit-structure-size+ 3)

;; Natural C layout.
(cffi:defcstruct key-value-structure
  (key :pointer)
  (value :pointer))

(cffi:defcstruct linked-structure
  (value :int32)
  (next :pointer))

;;; BitStructure: five unsigned bit-fields 1, 2, 3, 2 and 10 bits wide, in the
;;; allocation of the ABI's byte order. A field's places: (byte-index
;;; bits-in-that-byte bits-of-the-value), each a CL byte specifier.

(defparameter bit-fields '(("oneBit" . 1) ("twoBitsA" . 2) ("threeBits" . 3) ("twoBitsB" . 2) ("tenBits" . 10))
  "The bit-fields and their widths, in declaration order.")

(defparameter bit-field-places
  #+little-endian
  ;; Byte 0 from bit 0 upwards; tenBits: byte 1 low 8 bits, byte 2 bits 0-1.
  `(("oneBit" (0 ,(byte 1 0) ,(byte 1 0)))
    ("twoBitsA" (0 ,(byte 2 1) ,(byte 2 0)))
    ("threeBits" (0 ,(byte 3 3) ,(byte 3 0)))
    ("twoBitsB" (0 ,(byte 2 6) ,(byte 2 0)))
    ("tenBits" (1 ,(byte 8 0) ,(byte 8 0)) (2 ,(byte 2 0) ,(byte 2 8))))
  #+big-endian
  ;; Byte 0 from bit 7 downwards; tenBits: byte 1 high 8 bits, byte 2 bits 7-6.
  `(("oneBit" (0 ,(byte 1 7) ,(byte 1 0)))
    ("twoBitsA" (0 ,(byte 2 5) ,(byte 2 0)))
    ("threeBits" (0 ,(byte 3 2) ,(byte 3 0)))
    ("twoBitsB" (0 ,(byte 2 0) ,(byte 2 0)))
    ("tenBits" (1 ,(byte 8 0) ,(byte 8 2)) (2 ,(byte 2 6) ,(byte 2 0)))))

(defun encode-bit-structure (values)
  "The 3 bytes of a BitStructure holding VALUES, an alist (field-name . value);
fields not named are 0."
  (let ((bytes (make-array +bit-structure-size+ :element-type '(unsigned-byte 8) :initial-element 0)))
    (loop for (field . value) in values
          for places = (or (cdr (assoc field bit-field-places :test #'string=))
                           (error "BitStructure has no field ~S" field))
          do (loop for (index in-byte in-value) in places
                   do (setf (aref bytes index) (dpb (ldb in-value value) in-byte (aref bytes index)))))
    bytes))

(defun decode-bit-structure (bytes)
  "The fields of a BitStructure's 3 bytes, an alist in declaration order."
  (loop for (field . places) in bit-field-places
        collect (cons field (loop with value = 0
                                  for (index in-byte in-value) in places
                                  do (setf value (dpb (ldb in-byte (aref bytes index)) in-value value))
                                  finally (return value)))))

;;; Callback types are CFFI's :pointer, made with defcallback:
;;;   int32_t (int32_t operand)                                calculateSum
;;;   void (int32_t, int32_t, int32_t, int32_t **arraySlot)    createArray
;;;   void (int32_t start, int32_t count, int32_t *array)      fillArray

;;; Functions

(cffi:defcfun ("sumStdCall" sum-std-call) :int32 (a :int32) (b :int32))
(cffi:defcfun ("printStringCdeclCall" print-string-cdecl-call) :int32 (text :pointer))
(cffi:defcfun ("copySampleStructure" copy-sample-structure) :void
  (source (:pointer (:struct sample-structure))) (destination (:pointer (:struct sample-structure))))
(cffi:defcfun ("copyUnionStructure" copy-union-structure) :void
  (source (:pointer (:struct union-structure))) (destination (:pointer (:struct union-structure))))
(cffi:defcfun ("calculateSunFromBitStructure" calculate-sun-from-bit-structure) :int32
  (record (:pointer (:struct bit-structure))))
(cffi:defcfun ("fillKeyValueStructure" fill-key-value-structure) :void
  (record (:pointer (:struct key-value-structure))))
(cffi:defcfun ("findValueByKey" find-value-by-key) :pointer
  (records (:pointer (:struct key-value-structure))) (count :int32) (key :int32))
(cffi:defcfun ("fillLinkedStructures" fill-linked-structures) :void
  (head (:pointer (:struct linked-structure))))
(cffi:defcfun ("findMinimum" find-minimum) :double (array (:pointer :double)) (count :int32))
(cffi:defcfun ("removeDuplicates" remove-duplicates) :void (array (:pointer :double)) (count (:pointer :int32)))
(cffi:defcfun ("calculateSum" calculate-sum) :int32 (callback :pointer) (operand :int32))
(cffi:defcfun ("createArray" create-array) (:pointer :int32)
  (first :int32) (second :int32) (third :int32) (callback :pointer))
(cffi:defcfun ("fillArray" fill-array) :int32 (start :int32) (count :int32) (callback :pointer))
(cffi:defcfun ("removeDuplicatesFromString" remove-duplicates-from-string) :void
  (input :pointer) (output (:pointer :pointer)))
(cffi:defcfun ("findLongest" find-longest) :pointer (list :pointer))
(cffi:defcfun ("convert" convert) :void (list :pointer) (output :pointer))

;; Memory the library hands out comes from C++ operator new / new[].
(cffi:defcfun ("_ZdlPv" operator-delete) :void (memory :pointer))
(cffi:defcfun ("_ZdaPv" operator-delete-array) :void (memory :pointer))

;;; Data: char _data[13]

(defconstant +data-size+ 13)

(defun data-pointer ()
  (or (cffi:foreign-symbol-pointer "_data") (error "the library exports no _data")))

;;; Wide strings: wchar_t is UTF-32 in the native byte order on Linux.

(defconstant +wchar-size+ 4)

(defun read-wide-string (pointer)
  "The zero-terminated wide string at POINTER."
  (cffi:foreign-string-to-lisp pointer :encoding #+little-endian :utf-32le #+big-endian :utf-32be))

(defun wide-string-list (strings)
  "Foreign memory holding STRINGS, each with its zero wchar_t, then one more
zero wchar_t; free it with cffi:foreign-free."
  (let* ((count (+ 1 (reduce #'+ strings :key (lambda (s) (1+ (length s))))))
         (memory (cffi:foreign-alloc :uint32 :count count :initial-element 0))
         (index 0))
    (dolist (s strings memory)
      (loop for char across s
            do (setf (cffi:mem-aref memory :uint32 index) (char-code char))
               (incf index))
      (incf index))))
