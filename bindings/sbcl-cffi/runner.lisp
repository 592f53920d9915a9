;;;; SPDX-License-Identifier: MIT
;;;;
;;;; Runs ffiref's case table through the CFFI binding (ffiref.lisp), in this
;;;; one process; started by run.lisp. Reads JSON with yason.

(defpackage #:ffiref-runner
  (:use #:common-lisp)
  (:export #:main))

(in-package #:ffiref-runner)

(defparameter ffi-name "sbcl-cffi")

;; Cases CFFI cannot express, with the reason. None today.
(defparameter skips '())

;;; ---------------------------------------------------------------- checks

(define-condition check-failed (error)
  ((what :initarg :what :reader what)
   (expected :initarg :expected :reader expected)
   (actual :initarg :actual :reader actual))
  (:report (lambda (c stream) (format stream "~a: expected ~a, got ~a" (what c)
                                      (json-text (expected c)) (json-text (actual c))))))

(defun check-failed (what expected actual)
  (error 'check-failed :what what :expected expected :actual actual))

(defun check (what expected actual)
  (unless (equalp expected actual) (check-failed what expected actual)))

(defun check-bytes (what expected actual)
  (unless (equalp expected actual) (check-failed what (hex expected) (hex actual))))

;;; ---------------------------------------------------------------- JSON

(defun read-json (path)
  "JSON as yason reads it: objects as hash tables, arrays as lists, true and
false as yason's symbols, null as :null."
  (with-open-file (in path :external-format :utf-8)
    (let ((*read-default-float-format* 'double-float)
          (*read-eval* nil)
          (yason:*parse-json-booleans-as-symbols* t)
          (yason:*parse-json-null-as-keyword* t))
      (yason:parse in))))

(defun json-ref (object key &optional (default nil default-p))
  (multiple-value-bind (value found) (gethash key object)
    (cond (found value)
          (default-p default)
          (t (error "the case has no key ~s" key)))))

(defun json-has (object key) (nth-value 1 (gethash key object)))

(defun json-value (value)
  "VALUE as yason writes it: lists become arrays, :null null."
  (cond ((eq value :null) 'null)
        ((eq value t) 'yason:true)
        ((and (listp value) value) (map 'vector #'json-value value))
        (t value)))

(defun json-text (value)
  (with-output-to-string (out) (yason:encode (json-value value) out)))

;;; ---------------------------------------------------------------- values

(defun hex (bytes)
  (format nil "~{~2,'0X~^ ~}" (coerce bytes 'list)))

(defun unhex (text)
  (unless (and (stringp text)
               (or (string= text "")
                   (and (= 2 (mod (length text) 3))
                        (loop for i from 0 below (length text)
                              always (if (= 2 (mod i 3))
                                         (char= (char text i) #\Space)
                                         (digit-char-p (char text i) 16))))))
    (error "not hexadecimal bytes: ~s" text))
  (coerce (loop for i from 0 below (length text) by 3
                collect (parse-integer text :start i :end (+ i 2) :radix 16))
          '(vector (unsigned-byte 8))))

(defun bits-p (value)
  "A double or float the table writes as its bits: 0x and 16 or 8 hex digits."
  (and (stringp value) (member (length value) '(10 18)) (string= "0x" value :end2 2)
       (every (lambda (c) (digit-char-p c 16)) (subseq value 2))))

(defun signed32 (n) (if (>= n (expt 2 31)) (- n (expt 2 32)) n))

(defun wrap32 (n) (signed32 (ldb (byte 32 0) n)))

(defun bits->float (value)
  (let ((n (parse-integer value :start 2 :radix 16)))
    (if (= (length value) 18)
        (sb-kernel:make-double-float (signed32 (ldb (byte 32 32) n)) (ldb (byte 32 0) n))
        (sb-kernel:make-single-float (signed32 n)))))

(defun bits-of (x)
  "The bits of a double (16 hex digits) or single float (8), as the table writes them."
  (etypecase x
    (double-float (format nil "0x~8,'0X~8,'0X" (ldb (byte 32 0) (sb-kernel:double-float-high-bits x))
                          (sb-kernel:double-float-low-bits x)))
    (single-float (format nil "0x~8,'0X" (ldb (byte 32 0) (sb-kernel:single-float-bits x))))))

(defun table-double (value)
  "A double of the table: a number, nan, inf, -inf, -0, or bits."
  (cond ((realp value) (coerce value 'double-float))
        ((bits-p value) (coerce (bits->float value) 'double-float))
        ((equal value "nan") (bits->float "0x7FF8000000000000"))
        ((equal value "inf") sb-ext:double-float-positive-infinity)
        ((equal value "-inf") sb-ext:double-float-negative-infinity)
        ((equal value "-0") -0d0)
        (t (error "not a double: ~s" value))))

(defun table-float (value)
  (if (and (bits-p value) (= (length value) 10))
      (bits->float value)
      (coerce (table-double value) 'single-float)))

(defun nan-p (x) (and (floatp x) (/= x x)))

(defun same-double-p (a b)
  (if (or (nan-p a) (nan-p b))
      (and (nan-p a) (nan-p b))
      (and (= a b) (= (float-sign a) (float-sign b)))))

(defun show-double (x)
  (cond ((nan-p x) "nan")
        ((> x most-positive-double-float) "inf")
        ((< x most-negative-double-float) "-inf")
        ((and (zerop x) (minusp (float-sign x))) "-0")
        (t x)))

(defun check-double (what expected actual)
  "EXPECTED is the table's value: bits must match exactly; otherwise a NaN
matches a NaN and a zero's sign counts."
  (if (bits-p expected)
      (let ((got (bits-of (if (= (length expected) 18) (coerce actual 'double-float) actual))))
        (unless (string-equal got expected) (check-failed what expected got)))
      (let ((wanted (table-double expected)))
        (unless (same-double-p wanted (coerce actual 'double-float))
          (check-failed what (show-double wanted) (show-double (coerce actual 'double-float)))))))

(defun int32 (value)
  (unless (and (integerp value) (= value (wrap32 value))) (error "not a 32-bit integer: ~s" value))
  value)

(defun true-p (value key)
  (case value (yason:true t) (yason:false nil) (t (error "~a: true or false" key))))

(defun hex-key (key) (concatenate 'string key "_hex"))

(defun keys! (c required &optional either)
  "A case holds exactly its name and these keys; of each pair in EITHER
(KEY and KEY_hex) exactly one."
  ;; on_windows applies on Windows ABIs only, where this runner never runs.
  (let ((allowed (append '("name" "on_windows") required (loop for k in either collect k collect (hex-key k)))))
    (maphash (lambda (k v) (declare (ignore v))
               (unless (member k allowed :test #'string=) (error "unknown key ~s" k)))
             c)
    (dolist (k required) (unless (json-has c k) (error "the case has no key ~s" k)))
    (dolist (k either)
      (unless (= 1 (count-if (lambda (key) (json-has c key)) (list k (hex-key k))))
        (error "needs exactly one of ~s and ~s" k (hex-key k))))))

(defun narrow (c key)
  "A narrow string's bytes, from ASCII text or hexadecimal."
  (if (json-has c key)
      (let ((text (json-ref c key)))
        (unless (and (stringp text) (every (lambda (ch) (< 0 (char-code ch) 128)) text))
          (error "~a: ASCII without a zero byte" key))
        (map '(vector (unsigned-byte 8)) #'char-code text))
      (unhex (json-ref c (hex-key key)))))

(defun bytes (&rest parts)
  "The bytes of PARTS, each a byte sequence or (count . byte)."
  (coerce (loop for part in parts
                append (if (consp part)
                           (make-list (car part) :initial-element (cdr part))
                           (coerce part 'list)))
          '(vector (unsigned-byte 8))))

;;; ---------------------------------------------------------------- memory

(defmacro with-memory ((var size &optional (fill 0)) &body body)
  "Foreign memory of SIZE bytes filled with FILL, freed afterwards."
  `(let ((,var (cffi:foreign-alloc :uint8 :count (max 1 ,size) :initial-element ,fill)))
     (unwind-protect (progn ,@body) (cffi:foreign-free ,var))))

(defun memory-bytes (pointer count)
  (coerce (loop for i below count collect (cffi:mem-aref pointer :uint8 i)) '(vector (unsigned-byte 8))))

(defun put-bytes (pointer bytes &optional (offset 0))
  (loop for b across bytes for i from offset do (setf (cffi:mem-aref pointer :uint8 i) b)))

(defun address (pointer) (cffi:pointer-address pointer))

(defun show-address (n) (if (zerop n) "null" (format nil "0x~(~x~)" n)))

(defun c-string-bytes (pointer)
  (coerce (loop for i from 0 for b = (cffi:mem-aref pointer :uint8 i) until (zerop b) collect b)
          '(vector (unsigned-byte 8))))

(defun capture-stdout (thunk)
  "What THUNK's foreign calls wrote to file descriptor 1: its result and the bytes."
  (finish-output *standard-output*)
  (cffi:foreign-funcall "fflush" :pointer (cffi:null-pointer) :int)
  (cffi:with-foreign-string (template (format nil "~a/ffiref-stdout-XXXXXX"
                                              (or (sb-posix:getenv "TMPDIR") "/tmp")))
    (let ((fd (cffi:foreign-funcall "mkstemp" :pointer template :int)))
      (when (minusp fd) (error "mkstemp failed"))
      (let ((path (cffi:foreign-string-to-lisp template))
            (saved (cffi:foreign-funcall "dup" :int 1 :int)))
        (unwind-protect
             (let ((result (unwind-protect
                                (progn (cffi:foreign-funcall "dup2" :int fd :int 1 :int)
                                       (funcall thunk))
                             (cffi:foreign-funcall "fflush" :pointer (cffi:null-pointer) :int)
                             (cffi:foreign-funcall "dup2" :int saved :int 1 :int))))
               (values result
                       (with-open-file (in path :element-type '(unsigned-byte 8))
                         (let ((data (make-array (file-length in) :element-type '(unsigned-byte 8))))
                           (read-sequence data in)
                           data))))
          (cffi:foreign-funcall "close" :int saved :int)
          (cffi:foreign-funcall "close" :int fd :int)
          (delete-file path))))))

;;; ---------------------------------------------------------------- records

(defparameter records
  '(("SampleStructure" . (:struct ffiref:sample-structure))
    ("UnionStructure" . (:struct ffiref:union-structure))
    ("KeyValueStructure" . (:struct ffiref:key-value-structure))
    ("LinkedStructure" . (:struct ffiref:linked-structure))))

(defun record-type (name)
  (or (cdr (assoc name records :test #'string=)) (error "no record code for ~a" name)))

(defun slot-symbol (c-name)
  "The binding's slot of a C field name: firstByte is FIRST-BYTE."
  (let ((name (with-output-to-string (out)
                (loop for ch across c-name
                      do (when (upper-case-p ch) (write-char #\- out))
                         (write-char (char-upcase ch) out)))))
    (or (find-symbol name '#:ffiref) (error "the binding declares no field ~a" c-name))))

(defun c-name (slot)
  "firstByte for FIRST-BYTE."
  (let ((parts (loop with s = (string-downcase (symbol-name slot))
                     for start = 0 then (1+ dash)
                     for dash = (position #\- s :start start)
                     collect (subseq s start dash)
                     while dash)))
    (format nil "~a~{~@(~a~)~}" (first parts) (rest parts))))

;; CFFI counts the elements of array slots only.
(defun slot-count (type slot)
  (if (typep (gethash slot (cffi::slots (cffi::parse-type type))) 'cffi::aggregate-struct-slot)
      (cffi:foreign-slot-count type slot)
      1))

(defun field-place (type path)
  "(type offset size count) of a field, PATH reaching into members (content.intValue)."
  (let* ((dot (position #\. path))
         (slot (slot-symbol (subseq path 0 dot)))
         (slot-type (cffi:foreign-slot-type type slot))
         (offset (cffi:foreign-slot-offset type slot))
         (count (slot-count type slot)))
    (if dot
        (destructuring-bind (member-type member-offset size member-count)
            (field-place slot-type (subseq path (1+ dot)))
          (list member-type (+ offset member-offset) size member-count))
        (list slot-type offset (* count (cffi:foreign-type-size slot-type)) count))))

(defun write-field (pointer type path value)
  "Writes the table's value into a field: integers as given, a float from a
double (or its bits), byte arrays element by element."
  (destructuring-bind (slot-type offset size count) (field-place type path)
    (declare (ignore size))
    (let ((at (cffi:inc-pointer pointer offset)))
      (cond ((> count 1)
             (loop for v in value for i from 0 do (setf (cffi:mem-aref at slot-type i) (int32 v))))
            ((eq slot-type :float) (setf (cffi:mem-ref at :float) (table-float value)))
            ((eq slot-type :double) (setf (cffi:mem-ref at :double) (table-double value)))
            (t (setf (cffi:mem-ref at slot-type) (int32 value)))))))

(defun check-field (pointer type path value)
  "The field reads back as the table's value."
  (destructuring-bind (slot-type offset size count) (field-place type path)
    (declare (ignore size))
    (let ((at (cffi:inc-pointer pointer offset))
          (what (format nil "~a read back" path)))
      (cond ((> count 1) (check what value (loop for i below count collect (cffi:mem-aref at slot-type i))))
            ((eq slot-type :float)
             (check-double what (if (bits-p value) value (coerce (table-float value) 'double-float))
                           (cffi:mem-ref at :float)))
            ((eq slot-type :double) (check-double what value (cffi:mem-ref at :double)))
            (t (check what value (cffi:mem-ref at slot-type)))))))

;;; ---------------------------------------------------------------- the runner's own cases

(defvar *layout*)
(defvar *big-endian*)

(defun image (c) (unhex (json-ref (json-ref c "image") (if *big-endian* "big" "little"))))

(defun case-export (name)
  (unless (cffi:foreign-symbol-pointer name)
    (check-failed (format nil "~a in the library" name) "found" "missing"))
  (unless (member name ffiref:export-names :test #'string=)
    (check-failed (format nil "~a declared by the binding" name) "declared" "not declared")))

(defun native-byte-order ()
  (cffi:with-foreign-object (word :uint16)
    (setf (cffi:mem-ref word :uint16) 1)
    (if (= 1 (cffi:mem-ref word :uint8)) "little" "big")))

(defun layout-record (name)
  (let* ((measured (json-ref (json-ref *layout* "records") name))
         (type (record-type name))
         (fields (json-ref measured "fields")))
    (check "size" (json-ref measured "size") (cffi:foreign-type-size type))
    (check "alignment" (json-ref measured "alignment") (cffi:foreign-type-alignment type))
    (check "fields" (sort (loop for k being the hash-keys of fields collect k) #'string<)
           (sort (mapcar #'c-name (cffi:foreign-slot-names type)) #'string<))
    (maphash (lambda (field place)
               (destructuring-bind (slot-type offset size count) (field-place type field)
                 (declare (ignore slot-type count))
                 (check (format nil "~a (offset size)" field)
                        (list (json-ref place "offset") (json-ref place "size")) (list offset size))
                 (maphash (lambda (member member-place)
                            (let ((path (format nil "~a.~a" field member)))
                              (check (format nil "~a (offset size)" path)
                                     (list (+ offset (json-ref member-place "offset")) (json-ref member-place "size"))
                                     (subseq (field-place type path) 1 3))))
                          (json-ref place "members" (make-hash-table)))))
             fields)))

(defun bit-layout () (json-ref (json-ref *layout* "records") "BitStructure"))

(defun layout-bit-structure ()
  (let ((type '(:struct ffiref:bit-structure)))
    (check "size" (json-ref (bit-layout) "size") (cffi:foreign-type-size type))
    (check "alignment" (json-ref (bit-layout) "alignment") (cffi:foreign-type-alignment type))
    (check "array stride" (* 2 (json-ref (bit-layout) "size"))
           (address (cffi:mem-aptr (cffi:null-pointer) type 2)))
    (check "fields" (sort (loop for k being the hash-keys of (json-ref (bit-layout) "fields") collect k) #'string<)
           (sort (mapcar #'car ffiref:bit-fields) #'string<))))

(defun segments-image (values)
  "The bytes of a BitStructure holding VALUES (an alist), as the layout JSON's
segments place them: a field's bits, most significant first, fill each
segment from high_bit down to low_bit."
  (let ((image (make-array (json-ref (bit-layout) "size") :element-type '(unsigned-byte 8) :initial-element 0)))
    (loop for (field . value) in values
          for place = (json-ref (json-ref (bit-layout) "fields") field)
          for remaining = (json-ref place "width")
          do (dolist (segment (json-ref place "segments"))
               (loop for bit from (json-ref segment "high_bit") downto (json-ref segment "low_bit")
                     do (decf remaining)
                        (when (logbitp remaining value)
                          (setf (ldb (byte 1 bit) (aref image (json-ref segment "byte"))) 1)))))
    image))

(defun layout-bit-field (field)
  (let* ((width (json-ref (json-ref (json-ref (bit-layout) "fields") field) "width"))
         (largest (1- (ash 1 width))))
    (check "width" width (cdr (assoc field ffiref:bit-fields :test #'string=)))
    ;; The largest value, a pattern that no repetition can fake, then each
    ;; single bit: a wrong segment order shows in one of them.
    (dolist (value (remove-duplicates (list* largest (logior 1 (logand #b1011010011 largest))
                                             (loop for k below width collect (ash 1 k)))))
      (let ((values (list (cons field value))))
        (check-bytes (format nil "~a = ~a" field value) (segments-image values)
                     (ffiref:encode-bit-structure values))
        (check (format nil "~a = ~a read back" field value)
               (mapcar (lambda (f) (if (string= (car f) field) value 0)) ffiref:bit-fields)
               (mapcar #'cdr (ffiref:decode-bit-structure (segments-image values))))))))

(defun hash-alist (table) (loop for k being the hash-keys of table using (hash-value v) collect (cons k v)))

(defun bit-sum (image)
  (with-memory (record (length image))
    (put-bytes record image)
    (ffiref:calculate-sun-from-bit-structure record)))

(defun layout-sample (sample)
  (let ((name (json-ref sample "record"))
        (wanted (unhex (json-ref sample "bytes")))
        (values (hash-alist (json-ref sample "values"))))
    (if (string= name "BitStructure")
        (progn
          (check-bytes "bytes" wanted (ffiref:encode-bit-structure values))
          (check "read back" (sort (copy-list values) #'string< :key #'car)
                 (sort (remove-if-not (lambda (f) (assoc (car f) values :test #'string=))
                                      (ffiref:decode-bit-structure wanted))
                       #'string< :key #'car))
          (when (json-has sample "sum")
            (check "sum" (json-ref sample "sum") (bit-sum wanted))))
        (let ((type (record-type name)))
          (with-memory (record (cffi:foreign-type-size type))
            (loop for (path . value) in values do (write-field record type path value))
            (check-bytes "bytes" wanted (memory-bytes record (length wanted)))
            (loop for (path . value) in values do (check-field record type path value)))))))

;;; ---------------------------------------------------------------- callbacks

;; What a callback does in the case at hand, and the first error it caught:
;; an error must not unwind through the library's C frames, so the callback
;; returns a neutral value and the case fails with the error afterwards.
(defvar *callback* nil)
(defvar *callback-error* nil)

(defmacro guarded (fallback &body body)
  `(handler-case (progn ,@body)
     (error (e) (unless *callback-error* (setf *callback-error* e)) ,fallback)))

(cffi:defcallback calculate-sum-callback :int32 ((operand :int32))
  (guarded 0 (funcall *callback* operand)))

(cffi:defcallback create-array-callback :void ((first :int32) (second :int32) (third :int32) (slot :pointer))
  (guarded nil (funcall *callback* first second third slot)))

(cffi:defcallback fill-array-callback :void ((start :int32) (count :int32) (array :pointer))
  (guarded nil (funcall *callback* start count array)))

(defun call-with-callback (body thunk)
  "Runs THUNK with BODY as the callbacks' work; then raises what they caught."
  (let ((*callback* body) (*callback-error* nil))
    (multiple-value-prog1 (funcall thunk)
      (when *callback-error* (error *callback-error*)))))

;;; ---------------------------------------------------------------- the table's cases

(defun case-sum-std-call (c)
  (keys! c '("a" "b" "expect"))
  (check "result" (int32 (json-ref c "expect"))
         (ffiref:sum-std-call (int32 (json-ref c "a")) (int32 (json-ref c "b")))))

(defun case-print-string-cdecl-call (c)
  (keys! c '() '("text" "stdout"))
  (let ((text (narrow c "text")))
    (with-memory (string (1+ (length text)))
      (put-bytes string text)
      (multiple-value-bind (result printed) (capture-stdout (lambda () (ffiref:print-string-cdecl-call string)))
        (check-bytes "stdout" (narrow c "stdout") printed)
        (when (minusp result) (check-failed "result" "not negative" result))))))

(defun case-data (c)
  (keys! c '("initial" "size" "alignment" "write"))
  (let* ((initial (narrow c "initial"))
         (written (narrow c "write"))
         (size (json-ref c "size"))
         (alignment (json-ref c "alignment"))
         (data (ffiref:data-pointer)))
    (when (or (>= (length initial) size) (>= (length written) size))
      (error "initial or write longer than size"))
    (check "size as the binding declares it" size ffiref:+data-size+)
    (check (format nil "address modulo ~a" alignment) 0 (mod (address data) alignment))
    (let ((before (memory-bytes data size)))
      (check-bytes "initial" (bytes initial '(1 . 0)) (subseq before 0 (1+ (length initial))))
      (unwind-protect
           (progn
             (put-bytes data (bytes written '(1 . 0)))
             (check-bytes "after the write" (bytes written '(1 . 0))
                          (memory-bytes (ffiref:data-pointer) (1+ (length written)))))
        (put-bytes data before))
      (check-bytes "put back" before (memory-bytes (ffiref:data-pointer) size)))))

(defparameter sample-type '(:struct ffiref:sample-structure))

(defun case-copy-sample-structure (c)
  (let ((size (cffi:foreign-type-size sample-type)))
    (if (json-has c "fields")
        (let ((fields (progn (keys! c '("fields" "image")) (json-ref c "fields"))))
          (check "fields given" (sort (mapcar #'c-name (cffi:foreign-slot-names sample-type)) #'string<)
                 (sort (mapcar #'car (hash-alist fields)) #'string<))
          (with-memory (source size)
            (with-memory (destination size #x5A)
              (maphash (lambda (path value) (write-field source sample-type path value)) fields)
              (check-bytes "image" (image c) (memory-bytes source size))
              (ffiref:copy-sample-structure source destination)
              (check-bytes "destination" (memory-bytes source size) (memory-bytes destination size))
              (maphash (lambda (path value) (check-field destination sample-type path value)) fields))))
        (let ((record (progn (keys! c '("bytes")) (unhex (json-ref c "bytes")))))
          (unless (= (length record) size) (error "~a bytes, not ~a" (length record) size))
          ;; Both records at odd addresses: the copy must not need alignment.
          (with-memory (buffer 80 #x5A)
            (put-bytes buffer record 1)
            (let ((expected (bytes '(1 . #x5A) record '(4 . #x5A) record '(3 . #x5A))))
              (ffiref:copy-sample-structure (cffi:inc-pointer buffer 1) (cffi:inc-pointer buffer 41))
              (check-bytes "buffer after the copy from 1 to 41" expected (memory-bytes buffer 80))
              (ffiref:copy-sample-structure (cffi:inc-pointer buffer 41) (cffi:inc-pointer buffer 41))
              (check-bytes "buffer after copying 41 onto itself" expected (memory-bytes buffer 80))))))))

(defun case-copy-union-structure (c)
  (keys! c '("tag" "member" "value" "image"))
  (let* ((type '(:struct ffiref:union-structure))
         (size (cffi:foreign-type-size type))
         (member (json-ref c "member"))
         (path (format nil "content.~a" member)))
    (unless (member member '("intValue" "floatValue" "bytes") :test #'equal) (error "no member ~s" member))
    (with-memory (source size)
      (with-memory (destination size #x5A)
        (write-field source type "tag" (json-ref c "tag"))
        (write-field source type path (json-ref c "value"))
        (check-bytes "image" (image c) (memory-bytes source size))
        (ffiref:copy-union-structure source destination)
        (check-bytes "destination" (memory-bytes source size) (memory-bytes destination size))
        (check-field destination type "tag" (json-ref c "tag"))
        (check-field destination type path (json-ref c "value"))))))

(defun case-calculate-sun-from-bit-structure (c)
  (if (json-has c "values")
      (let ((given (progn (keys! c '("values" "sum" "image")) (hash-alist (json-ref c "values")))))
        (check "values given" (sort (mapcar #'car ffiref:bit-fields) #'string<)
               (sort (mapcar #'car given) #'string<))
        (let ((record (ffiref:encode-bit-structure given)))
          (check-bytes "image" (image c) record)
          (check "read back" (mapcar (lambda (f) (json-ref (json-ref c "values") (car f))) ffiref:bit-fields)
                 (mapcar #'cdr (ffiref:decode-bit-structure record)))
          (check "sum" (json-ref c "sum") (bit-sum record))))
      (progn
        (keys! c '("image" "sum"))
        ;; The byte after the record counts for nothing.
        (check "sum" (json-ref c "sum") (bit-sum (bytes (image c) '(1 . #xFF)))))))

(defparameter key-value-type '(:struct ffiref:key-value-structure))

(defun case-fill-key-value-structure (c)
  (keys! c '("key" "text"))
  (let ((key (int32 (json-ref c "key")))
        (text (narrow c "text")))
    (cffi:with-foreign-objects ((integer :int32) (record key-value-type))
      (setf (cffi:mem-ref integer :int32) (lognot key)
            (cffi:foreign-slot-value record key-value-type 'ffiref::key) integer
            (cffi:foreign-slot-value record key-value-type 'ffiref::value) (cffi:null-pointer))
      (ffiref:fill-key-value-structure record)
      (check "your integer" key (cffi:mem-ref integer :int32))
      (check "record.key" (show-address (address integer))
             (show-address (address (cffi:foreign-slot-value record key-value-type 'ffiref::key))))
      (let ((value (cffi:foreign-slot-value record key-value-type 'ffiref::value)))
        (when (cffi:null-pointer-p value) (check-failed "record.value" (map 'string #'code-char text) :null))
        (check-bytes "record.value" text (c-string-bytes value))
        (ffiref:fill-key-value-structure record)
        (check "record.value on a second call" (show-address (address value))
               (show-address (address (cffi:foreign-slot-value record key-value-type 'ffiref::value))))))))

(defun case-find-value-by-key (c)
  (keys! c '("keys" "count" "key" "expect"))
  (let* ((keys (mapcar #'int32 (json-ref c "keys")))
         (n (length keys))
         (count (int32 (json-ref c "count")))
         (expect (json-ref c "expect"))
         (texts (loop for i below n collect (cffi:foreign-string-alloc (format nil "record ~a" i)))))
    (when (> count n) (error "count beyond keys"))
    (unless (or (eq expect :null) (and (integerp expect) (< -1 expect n))) (error "expect names no record"))
    (unwind-protect
         (with-memory (integers (* 4 n))
           (with-memory (records (* n (cffi:foreign-type-size key-value-type)))
             (loop for k in keys for text in texts for i from 0
                   for record = (cffi:mem-aptr records key-value-type i)
                   do (setf (cffi:mem-aref integers :int32 i) k
                            (cffi:foreign-slot-value record key-value-type 'ffiref::key)
                            (cffi:mem-aptr integers :int32 i)
                            (cffi:foreign-slot-value record key-value-type 'ffiref::value) text))
             (flet ((describe-address (n)
                      (let ((index (position n texts :key #'address)))
                        (if index (format nil "value of record ~a" index) (show-address n)))))
               (check "result"
                      (describe-address (if (eq expect :null) 0 (address (nth expect texts))))
                      (describe-address (address (ffiref:find-value-by-key records count
                                                                           (int32 (json-ref c "key")))))))))
      (mapc #'cffi:foreign-string-free texts))))

(defun case-fill-linked-structures (c)
  (keys! c '("values"))
  (let ((expected (json-ref c "values"))
        (type '(:struct ffiref:linked-structure))
        (nodes '()))
    (cffi:with-foreign-object (head type)
      (setf (cffi:foreign-slot-value head type 'ffiref::value) -1
            (cffi:foreign-slot-value head type 'ffiref::next) (cffi:null-pointer))
      (ffiref:fill-linked-structures head)
      (check "values along the chain" expected
             (unwind-protect
                  (loop for node = head then next
                        for next = (cffi:foreign-slot-value node type 'ffiref::next)
                        collect (cffi:foreign-slot-value node type 'ffiref::value)
                        ;; A chain longer than expected is wrong already: stop before a loop.
                        until (or (cffi:null-pointer-p next) (> (length nodes) (length expected)))
                        do (push next nodes))
               (mapc #'ffiref:operator-delete nodes))))))

(defmacro with-doubles ((var values) &body body)
  `(let ((values ,values))
     (with-memory (,var (* 8 (length values)))
       (loop for v in values for i from 0 do (setf (cffi:mem-aref ,var :double i) (table-double v)))
       ,@body)))

(defun case-find-minimum (c)
  (keys! c '("array" "count" "expect"))
  (let ((count (int32 (json-ref c "count"))))
    (when (> count (length (json-ref c "array"))) (error "count beyond array"))
    (with-doubles (array (json-ref c "array"))
      (check-double "result" (json-ref c "expect") (ffiref:find-minimum array count)))))

(defun case-remove-duplicates (c)
  (keys! c '("array" "count" "expect"))
  (let* ((count (int32 (json-ref c "count")))
         (length (length (json-ref c "array")))
         (expect (json-ref c "expect")))
    (when (> count length) (error "count beyond array"))
    (with-doubles (array (json-ref c "array"))
      (cffi:with-foreign-object (counter :int32)
        (setf (cffi:mem-ref counter :int32) count)
        (let ((entry (memory-bytes array (* 8 length))))
          (ffiref:remove-duplicates array counter)
          (let ((new-count (cffi:mem-ref counter :int32))
                (after (memory-bytes array (* 8 length))))
            (if (eq expect :null)
                (progn (check "count" count new-count)
                       (check-bytes "array" entry after))
                (progn
                  (check "count" (length expect) new-count)
                  (loop for value in expect for i from 0
                        for what = (format nil "array[~a]" i)
                        do (if (bits-p value) ; from memory, not through a float
                               (check what (string-upcase value)
                                      (format nil "0x~16,'0X" (cffi:mem-aref array :uint64 i)))
                               (check-double what value (cffi:mem-aref array :double i))))
                  (let ((from (* 8 (max count 0))))
                    (check-bytes (format nil "array from element ~a on" count)
                                 (subseq entry from) (subseq after from)))))))))))

(defun case-calculate-sum (c)
  (keys! c '("operand" "add" "expect"))
  (let ((add (int32 (json-ref c "add")))
        (operand (int32 (json-ref c "operand")))
        (calls '()))
    (let ((result (call-with-callback (lambda (n) (push n calls) (wrap32 (+ n add)))
                                      (lambda () (ffiref:calculate-sum (cffi:callback calculate-sum-callback)
                                                                       operand)))))
      (check "callback calls with" (list operand) (reverse calls))
      (check "result" (int32 (json-ref c "expect")) result))))

(defun case-create-array (c)
  (keys! c '("args" "store"))
  (let ((args (mapcar #'int32 (json-ref c "args")))
        (store (true-p (json-ref c "store") "store"))
        (calls '()))
    (unless (= 3 (length args)) (error "args: three integers"))
    (with-memory (yours 12)
      (loop for a in args for i from 0 do (setf (cffi:mem-aref yours :int32 i) a))
      (let ((result (call-with-callback
                     (lambda (first second third slot)
                       (push (list first second third (show-address (address (cffi:mem-ref slot :pointer)))) calls)
                       (when store (setf (cffi:mem-ref slot :pointer) yours)))
                     (lambda () (apply #'ffiref:create-array
                                       (append args (list (cffi:callback create-array-callback))))))))
        (check "callback calls with (first second third slot-holding)" (list (append args '("null")))
               (reverse calls))
        (check "result" (show-address (if store (address yours) 0)) (show-address (address result)))
        (check "your array" args (loop for i below 3 collect (cffi:mem-aref yours :int32 i)))))))

(defun case-fill-array (c)
  (keys! c '("start" "count" "store" "expect" "stdout"))
  (let ((start (int32 (json-ref c "start")))
        (count (int32 (json-ref c "count")))
        (store (mapcar #'int32 (json-ref c "store")))
        (calls '()))
    (when (> (length store) count) (error "store longer than count"))
    (multiple-value-bind (result printed)
        (capture-stdout
         (lambda ()
           (call-with-callback
            (lambda (start count array)
              (push (list start count) calls)
              (loop for v in store for i from 0 do (setf (cffi:mem-aref array :int32 i) v)))
            (lambda () (ffiref:fill-array start count (cffi:callback fill-array-callback))))))
      (check "callback calls with (start count)" (list (list start count)) (reverse calls))
      (check-bytes "stdout" (narrow c "stdout") printed)
      (check "result" (json-ref c "expect") result))))

(defun case-remove-duplicates-from-string (c)
  (keys! c '() '("input" "expect"))
  (let ((input (bytes (narrow c "input") '(1 . 0))))
    (with-memory (source (length input))
      (put-bytes source input)
      (cffi:with-foreign-object (output :pointer)
        (let ((garbage (cffi:make-pointer #x5A5A5A5A)))
          (setf (cffi:mem-ref output :pointer) garbage)
          (ffiref:remove-duplicates-from-string source output)
          (let ((result (cffi:mem-ref output :pointer)))
            (when (= (address result) (address garbage)) (check-failed "output pointer" "written" "left as it was"))
            (when (cffi:null-pointer-p result) (check-failed "output" (hex (narrow c "expect")) :null))
            (let ((text (unwind-protect (c-string-bytes result) (ffiref:operator-delete-array result))))
              (check-bytes "output" (narrow c "expect") text)
              (check-bytes "input afterwards" input (memory-bytes source (length input))))))))))

(defvar *first-longest* nil)

(defun case-find-longest (c)
  (keys! c '("list" "expect"))
  (let ((list (ffiref:wide-string-list (json-ref c "list")))
        (expect (json-ref c "expect")))
    (unwind-protect
         (let ((result (ffiref:find-longest list)))
           (when (cffi:null-pointer-p result) (check-failed "result" expect :null))
           (check "result as code points" (map 'list #'char-code expect)
                  (map 'list #'char-code (ffiref:read-wide-string result)))
           (unless *first-longest* (setf *first-longest* (address result)))
           (check "address (the first call's)" (show-address *first-longest*) (show-address (address result))))
      (cffi:foreign-free list))))

(defun case-convert (c)
  (keys! c '("list" "expect"))
  ;; glibc's LC_CTYPE is 0.
  (cffi:foreign-funcall "setlocale" :int 0 :string "C" :pointer)
  (let* ((strings (json-ref c "list"))
         (list (ffiref:wide-string-list strings))
         (expected (apply #'bytes (loop for s in (json-ref c "expect") collect (map 'vector #'char-code s)
                                        collect '(1 . 0)))))
    (unwind-protect
         ;; Each string lands at its wide offset: never beyond the list's length.
         (with-memory (output (+ 8 (reduce #'+ strings :key (lambda (s) (1+ (length s))))) #xAA)
           (ffiref:convert list output)
           (check-bytes "output" (bytes expected '(1 . #xAA)) (memory-bytes output (1+ (length expected)))))
      (cffi:foreign-free list))))

(defparameter case-functions
  '(("sumStdCall" . case-sum-std-call) ("printStringCdeclCall" . case-print-string-cdecl-call)
    ("_data" . case-data) ("copySampleStructure" . case-copy-sample-structure)
    ("copyUnionStructure" . case-copy-union-structure)
    ("calculateSunFromBitStructure" . case-calculate-sun-from-bit-structure)
    ("fillKeyValueStructure" . case-fill-key-value-structure) ("findValueByKey" . case-find-value-by-key)
    ("fillLinkedStructures" . case-fill-linked-structures) ("findMinimum" . case-find-minimum)
    ("removeDuplicates" . case-remove-duplicates) ("calculateSum" . case-calculate-sum)
    ("createArray" . case-create-array) ("fillArray" . case-fill-array)
    ("removeDuplicatesFromString" . case-remove-duplicates-from-string) ("findLongest" . case-find-longest)
    ("convert" . case-convert)))

;;; ---------------------------------------------------------------- known faults

(defun version-numbers (text)
  "The leading numbers of a version: a part that is not all digits ends them."
  (loop for start = 0 then (1+ dot)
        for dot = (position #\. text :start start)
        for part = (subseq text start dot)
        while (and (plusp (length part)) (every #'digit-char-p part))
        collect (parse-integer part)
        while dot))

(defun compare-versions (a b)
  (loop for x = (version-numbers a) then (rest x)
        for y = (version-numbers b) then (rest y)
        while (or x y)
        do (let ((p (or (first x) 0)) (q (or (first y) 0)))
             (when (/= p q) (return (if (< p q) -1 1))))
        finally (return 0)))

(defun names-case-p (pattern name)
  (let ((n (length pattern)))
    (if (and (> n 1) (string= "/*" pattern :start2 (- n 2)))
        (and (>= (length name) (1- n)) (string= pattern name :end1 (1- n) :end2 (1- n)))
        (string= pattern name))))

(defun known-faults (path explicit abi version)
  (cond ((probe-file path)
         (let ((data (read-json path)))
           (unless (eql 1 (json-ref data "format" nil)) (error "~a: format ~a, not 1" path (json-ref data "format" nil)))
           (remove-if-not
            (lambda (entry)
              (let ((range (json-ref entry "versions" nil))
                    (abis (json-ref entry "abis" nil)))
                (and (equal (json-ref entry "ffi") ffi-name)
                     (or (null abis) (member abi abis :test #'equal))
                     (or (null range)
                         (and (or (not (json-has range "from"))
                                  (>= (compare-versions version (json-ref range "from")) 0))
                              (or (not (json-has range "before"))
                                  (minusp (compare-versions version (json-ref range "before")))))))))
            (json-ref data "faults"))))
        (explicit (error "no known faults file ~a" path))
        (t '())))

;;; ---------------------------------------------------------------- the run

(defun plan (table)
  "(name . thunk) for every case: the runner's own, then the table's."
  (let* ((exports (json-ref table "exports"))
         (cases (json-ref table "cases"))
         (bit-names (loop for k being the hash-keys of (json-ref (bit-layout) "fields") collect k))
         (samples (json-ref *layout* "samples" '())))
    (append
     (loop for name in exports collect (let ((name name)) (cons (format nil "exports/~a" name) (lambda () (case-export name)))))
     (list (cons "layout/byte_order" (lambda () (check "byte_order" (json-ref *layout* "byte_order") (native-byte-order))))
           (cons "layout/pointer_size" (lambda () (check "pointer_size" (json-ref *layout* "pointer_size")
                                                         (cffi:foreign-type-size :pointer))))
           (cons "layout/wchar_size" (lambda () (check "wchar_size" (json-ref *layout* "wchar_size") ffiref:+wchar-size+))))
     (loop for (name) in records collect (let ((name name)) (cons (format nil "layout/~a" name) (lambda () (layout-record name)))))
     (list (cons "layout/BitStructure" #'layout-bit-structure))
     (loop for field in (union (mapcar #'car ffiref:bit-fields) bit-names :test #'string=)
           collect (let ((field field)) (cons (format nil "layout/BitStructure.~a" field) (lambda () (layout-bit-field field)))))
     (loop for sample in samples for i from 0
           collect (let ((sample sample)) (cons (format nil "layout/sample-~a" i) (lambda () (layout-sample sample)))))
     ;; JSON objects keep no order for every reader: the exports' order, then any other.
     (loop for export in (append (remove-if-not (lambda (e) (json-has cases e)) exports)
                                 (sort (remove-if (lambda (e) (member e exports :test #'string=)) (mapcar #'car (hash-alist cases)))
                                       #'string<))
           for function = (cdr (assoc export case-functions :test #'string=))
           append (let ((seen '()) (export export) (function function))
                    (loop for c in (json-ref cases export)
                          collect (let* ((c c) (name (format nil "~a/~a" export (json-ref c "name" ""))))
                                    (cons name
                                          (if (member name seen :test #'string=)
                                              (lambda () (error "a second case of this name"))
                                              (progn (push name seen)
                                                     (lambda ()
                                                       (unless function (error "no code for export ~a" export))
                                                       (funcall function c))))))))))))

(defun outcome (thunk)
  "NIL when the case passed, else (reason expected actual)."
  (handler-case (progn (funcall thunk) nil)
    (check-failed (c) (list (princ-to-string c) (expected c) (actual c)))
    (error (e) (list (format nil "error: ~a" (remove #\Newline (princ-to-string e))) :null :null))))

(defun option (options key variable)
  (or (cdr (assoc key options :test #'string=))
      (let ((v (sb-posix:getenv variable))) (and v (plusp (length v)) v))))

(defun parse-options (args)
  (loop while args
        collect (let ((name (pop args)))
                  (unless (and args (member name '("--library" "--layout" "--cases" "--results" "--known-faults"
                                                   "--cffi-version")
                                            :test #'string=))
                    (error "unexpected argument ~a" name))
                  (cons (subseq name 2) (pop args)))))

(defun ffi-version (options)
  "SBCL's version and CFFI's: ASDF's version of the system, or where that has
none (Debian's CFFI), the one its package gives (--cffi-version)."
  (let* ((sbcl (lisp-implementation-version))
         (end (or (position-if-not (lambda (ch) (or (digit-char-p ch) (char= ch #\.))) sbcl) (length sbcl))))
    (format nil "~a (CFFI ~a)" (string-right-trim "." (subseq sbcl 0 end))
            (or (asdf:component-version (asdf:find-system "cffi"))
                (option options "cffi-version" "FFIREF_CFFI_VERSION")
                "unknown"))))

(defun run (args)
  (let* ((options (parse-options args))
         (library (option options "library" "FFIREF_LIBRARY"))
         (layout-path (option options "layout" "FFIREF_LAYOUT"))
         (cases-path (option options "cases" "FFIREF_CASES"))
         (results-path (option options "results" "FFIREF_RESULTS"))
         (explicit-faults (option options "known-faults" "FFIREF_KNOWN_FAULTS"))
         (faults-path (or explicit-faults
                          (namestring (merge-pathnames "../../conformance/known-faults.json"
                                                       (asdf:system-source-directory "ffiref-runner")))))
         (version (ffi-version options))
         (counts (make-hash-table :test #'equal)))
    (loop for (value . key) in (list (cons library "library") (cons layout-path "layout") (cons cases-path "cases"))
          unless value do (error "--~a or FFIREF_~:@(~a~) is needed" key key))
    (let ((table (read-json cases-path)))
      (unless (eql 1 (json-ref table "format" nil)) (error "~a: format ~a, not 1" cases-path (json-ref table "format" nil)))
      (setf *layout* (read-json layout-path)
            *big-endian* (equal (json-ref *layout* "byte_order") "big"))
      (ffiref:load-ffiref library)
      (let* ((abi (json-ref *layout* "abi"))
             (faults (known-faults faults-path explicit-faults abi version))
             (cases (plan table))
             (results (and results-path (open results-path :direction :output :if-exists :supersede
                                                           :external-format :utf-8))))
        (labels ((report (name status reason &optional extra)
                   (incf (gethash status counts 0))
                   (when results
                     (yason:with-output (results)
                       (yason:with-object ()
                         (loop for (key . value) in (list* (cons "ffi" ffi-name) (cons "ffi_version" version)
                                                           (cons "abi" abi) (cons "case" name)
                                                           (cons "status" status) (cons "reason" reason) extra)
                               do (yason:encode-object-element key (json-value value)))))
                     (terpri results)
                     (finish-output results))
                   (unless (string= status "pass")
                     (let ((failure (cdr (assoc "failure" extra :test #'string=))))
                       (format t "~:@(~a~) ~a: ~a~@[ (this time: ~a)~]~%" status name reason failure)
                       (finish-output))))
                 (names-any (pattern) (some (lambda (c) (names-case-p pattern (car c))) cases)))
          (loop for (pattern . reason) in skips
                unless (names-any pattern)
                  do (report pattern "fail" "declared skip names no case" '(("expected" . :null) ("actual" . :null))))
          (dolist (entry faults)
            (unless (names-any (json-ref entry "case"))
              (report (json-ref entry "case") "fail" "known fault entry names no case"
                      '(("expected" . :null) ("actual" . :null)))))
          (loop for (name . thunk) in cases
                for skip = (find-if (lambda (s) (names-case-p (car s) name)) skips)
                for entry = (find-if (lambda (e) (names-case-p (json-ref e "case") name)) faults)
                do (cond
                     (skip (report name "skip" (cdr skip)))
                     ((and entry (eq 'yason:true (json-ref entry "crashes" nil)))
                      (let ((evidence (json-ref entry "evidence")))
                        (report name "known-fault" (json-ref entry "reason")
                                `(("failure" . "not run: it crashes the process")
                                  ("expected" . ,(json-ref evidence "expected" :null))
                                  ("actual" . ,(json-ref evidence "actual" :null))))))
                     (t
                      (destructuring-bind (&optional reason expected actual) (outcome thunk)
                        (cond ((and entry reason)
                               (report name "known-fault" (json-ref entry "reason")
                                       `(("failure" . ,reason) ("expected" . ,expected) ("actual" . ,actual))))
                              (entry
                               (report name "fail" "passes: the known fault entry is out of date (narrow or remove it)"
                                       '(("expected" . :null) ("actual" . :null))))
                              (reason (report name "fail" reason `(("expected" . ,expected) ("actual" . ,actual))))
                              (t (report name "pass" "")))))))
          (when results (close results))
          (flet ((n (status) (gethash status counts 0)))
            (format t "~a passed, ~a failed~[~:;, ~:*~a skipped~]~[~:;, ~:*~a known faults~]~%"
                    (n "pass") (n "fail") (n "skip") (n "known-fault")))
          (if (plusp (gethash "fail" counts 0)) 1 0))))))

(defun main (args)
  "Runs the case table; the exit status: 0 when no case failed, 1 when one
did, 2 when the run could not start. Every case catches its own errors."
  (sb-int:with-float-traps-masked (:invalid :divide-by-zero :overflow :underflow :inexact)
    (handler-case (run args)
      (error (e)
        (format *error-output* "runner.lisp: ~a~%" e)
        2))))
