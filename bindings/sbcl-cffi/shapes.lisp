;;;; SPDX-License-Identifier: MIT
;;;;
;;;; Makes every call of the call shapes through CFFI and reports what it sent
;;;; and got back; conformance/judge_shapes.py judges. Started by
;;;; run-shapes.lisp; reads JSON with yason.
;;;;
;;;; Every type is made at run time from the cases file: a record is a
;;;; defcstruct or defcunion, passed by value through cffi-libffi, its values
;;;; written and read here member by member (CFFI's own plists take no array
;;;; members); a call is a foreign-funcall-pointer form (the -varargs one for
;;;; a variadic function) compiled on first use; a callback a defcallback.

(defpackage #:ffiref-shapes
  (:use #:common-lisp)
  (:export #:main))

(in-package #:ffiref-shapes)

;; What CFFI cannot express, with the reason: (pattern . reason).
(defparameter skips
  '(("feature:long-double"
     . "CFFI has no long double type: (foreign-funcall \"scalar_long_double\" :long-double 1d0 :long-double) stops with \"Unknown CFFI type :LONG-DOUBLE\"")
    ("feature:callback-record"
     . "defcallback takes no record by value, as argument or result: (defcallback f (:struct F32x2) ((a (:struct F32x2)) (b :float)) ...) stops with \"(:STRUCT F32X2) fell through ECASE expression. Wanted one of (:CHAR :UNSIGNED-CHAR :SHORT :UNSIGNED-SHORT :INT :UNSIGNED-INT :LONG :UNSIGNED-LONG :LONG-LONG :UNSIGNED-LONG-LONG :FLOAT :DOUBLE :POINTER :VOID)\"")))

;;; ---------------------------------------------------------------- cases

(defvar *cases*)

(defun read-json (path)
  "JSON as yason reads it: objects as hash tables, arrays as lists, true and
false as yason's symbols, null as :null."
  (with-open-file (in path :external-format :utf-8)
    (let ((yason:*parse-json-booleans-as-symbols* t)
          (yason:*parse-json-null-as-keyword* t))
      (yason:parse in))))

(defun ref (object key &optional (default nil default-p))
  (multiple-value-bind (value found) (gethash key object)
    (cond (found value)
          (default-p default)
          (t (error "no key ~s" key)))))

(defun record (name) (ref (ref *cases* "records") name nil))
(defun callback (name) (ref (ref *cases* "callbacks") name nil))
(defun function-of (c) (ref (ref *cases* "functions") (ref c "function")))
(defun union-p (record) (string= (ref record "kind") "union"))

(defun written-members (record)
  "The members a value of the cases holds: a union's value is its first member's."
  (let ((members (ref record "members")))
    (if (union-p record) (list (first members)) members)))

(defun skipped-p (pattern c)
  (if (and (> (length pattern) 8) (string= "feature:" pattern :end2 8))
      (member (subseq pattern 8) (ref (function-of c) "features") :test #'string=)
      (glob-match-p pattern (ref c "name"))))

(defun glob-match-p (pattern text &optional (p 0) (i 0))
  (cond ((= p (length pattern)) (= i (length text)))
        ((char= (char pattern p) #\*)
         (loop for j from i to (length text) thereis (glob-match-p pattern text (1+ p) j)))
        ((= i (length text)) nil)
        ((or (char= (char pattern p) #\?) (char= (char pattern p) (char text i)))
         (glob-match-p pattern text (1+ p) (1+ i)))))

;;; ---------------------------------------------------------------- types

(defun scalar-type (name)
  "The CFFI type of a scalar of the cases, or NIL. char is the byte of its
sign on this ABI; :bool is CFFI's one-byte boolean."
  (if (string= name "char")
      (if (eq (ref *cases* "char_signed") 'yason:true) :char :uchar)
      (cdr (assoc name '(("int8_t" . :int8) ("uint8_t" . :uint8) ("int16_t" . :int16) ("uint16_t" . :uint16)
                         ("int32_t" . :int32) ("uint32_t" . :uint32) ("int64_t" . :int64)
                         ("uint64_t" . :uint64) ("bool" . :bool) ("float" . :float) ("double" . :double)
                         ("pointer" . :pointer) ("size_t" . :size))
                  :test #'string=))))

(defun record-symbol (name) (intern (format nil "SHAPE-~a" name) '#:ffiref-shapes))
(defun member-symbol (member) (intern (ref member "name") '#:ffiref-shapes))

(defvar *defined* (make-hash-table :test #'equal))

(defun aggregate (name)
  "The CFFI type of a record of the cases, (:struct ...) or (:union ...),
defined on first use with its members' records first. A struct's values are
translated by methods of its own type class, as CFFI's :class option has it."
  (let ((record (record name))
        (symbol (record-symbol name)))
    (unless (gethash name *defined*)
      (let ((fields (loop for member in (ref record "members")
                          collect `(,(member-symbol member) ,(member-type (ref member "type"))
                                    ,@(when (ref member "count" nil) `(:count ,(ref member "count"))))))
            (class (intern (format nil "SHAPE-~a-TYPE" name) '#:ffiref-shapes)))
        (if (union-p record)
            (eval `(cffi:defcunion ,symbol ,@fields))
            (eval `(progn
                     (cffi:defcstruct (,symbol :class ,class) ,@fields)
                     (defmethod cffi:translate-into-foreign-memory ((value list) (type ,class) memory)
                       (store memory ,name value))
                     (defmethod cffi:translate-from-foreign (memory (type ,class))
                       (load-value memory ,name)))))
        (setf (gethash name *defined*) t)))
    (list (if (union-p record) :union :struct) symbol)))

(defun member-type (name) (or (scalar-type name) (aggregate name)))

;; A union by value, as its first member's value in a list: defcunion has no
;; :class, so this type of its own translates its values.
(cffi:define-foreign-type union-value ()
  ((name :initarg :name :reader name)))

(cffi:define-parse-method union-value (name)
  (make-instance 'union-value :name name :actual-type (aggregate name)))

(defmethod cffi:translate-into-foreign-memory (value (type union-value) memory)
  (store memory (name type) value))

(defmethod cffi:translate-from-foreign (memory (type union-value))
  (load-value memory (name type)))

(defun call-type (name)
  "A type of a function's signature: a record by value, a callback a pointer."
  (cond ((scalar-type name))
        ((and (record name) (union-p (record name))) `(union-value ,name))
        ((record name) (aggregate name))
        (t :pointer)))

;;; ---------------------------------------------------------------- values

(defun bits->float (text)
  "A float or double of the cases, \"0x\" and its bits."
  (let ((bits (parse-integer text :start 2 :radix 16)))
    (cffi:with-foreign-object (memory :uint64)
      (if (= (length text) 10)
          (progn (setf (cffi:mem-ref memory :uint32) bits) (cffi:mem-ref memory :float))
          (progn (setf (cffi:mem-ref memory :uint64) bits) (cffi:mem-ref memory :double))))))

(defun float->bits (x)
  (cffi:with-foreign-object (memory :uint64)
    (etypecase x
      (single-float (setf (cffi:mem-ref memory :float) x) (format nil "0x~8,'0X" (cffi:mem-ref memory :uint32)))
      (double-float (setf (cffi:mem-ref memory :double) x) (format nil "0x~16,'0X" (cffi:mem-ref memory :uint64))))))

(defun number-of (value) (if (stringp value) (parse-integer value) value))

(defun lisp-value (name value)
  "A scalar of the cases as CFFI takes it."
  (cond ((member name '("float" "double") :test #'string=) (bits->float value))
        ((string= name "bool") (eq value 'yason:true))
        ((string= name "char") (if (and (eq (scalar-type name) :char) (> value 127)) (- value 256) value))
        ((string= name "pointer") (cffi:make-pointer (number-of value)))
        (t (number-of value))))

(defun written (name value)
  "A scalar CFFI handed back, as the cases write it (load-value reads records)."
  (cond ((member name '("float" "double") :test #'string=) (float->bits value))
        ((string= name "bool") (if value 'yason:true 'yason:false))
        ((string= name "char") (logand value 255))
        ((string= name "pointer") (princ-to-string (cffi:pointer-address value)))
        ((member name '("int64_t" "uint64_t" "size_t") :test #'string=) (princ-to-string value))
        (t value)))

(defun store (memory name value)
  "Writes a value of the cases at MEMORY: a record member by member, at the
places CFFI gives them."
  (let ((record (record name)))
    (if (not record)
        (setf (cffi:mem-ref memory (scalar-type name)) (lisp-value name value))
        (loop for member in (written-members record)
              for member-value in value
              for place = (cffi:foreign-slot-pointer memory (aggregate name) (member-symbol member))
              for type = (ref member "type")
              do (if (ref member "count" nil)
                     (loop for element in member-value
                           for i from 0
                           do (store (cffi:mem-aptr place (member-type type) i) type element))
                     (store place type member-value))))))

(defun load-value (memory name)
  "A value at MEMORY, as the cases write it."
  (let ((record (record name)))
    (if (not record)
        (written name (cffi:mem-ref memory (scalar-type name)))
        (coerce (loop for member in (written-members record)
                      for place = (cffi:foreign-slot-pointer memory (aggregate name) (member-symbol member))
                      for type = (ref member "type")
                      collect (if (ref member "count" nil)
                                  (coerce (loop for i below (ref member "count")
                                                collect (load-value (cffi:mem-aptr place (member-type type) i) type))
                                          'vector)
                                  (load-value place type)))
                'vector))))

;;; ---------------------------------------------------------------- calls

(defvar *callers* (make-hash-table :test #'equal))

(defun caller (function-name)
  "A compiled function of the function pointer and the arguments that calls a
function of the cases with its signature."
  (or (gethash function-name *callers*)
      (setf (gethash function-name *callers*)
            (let* ((function (ref (ref *cases* "functions") function-name))
                   (types (ref function "args"))
                   (fixed (ref function "fixed" nil))
                   (syms (loop repeat (length types) collect (gensym "A")))
                   (pairs (loop for type in types for sym in syms collect (call-type type) collect sym))
                   (result (call-type (ref function "result"))))
              (compile nil (if fixed
                               `(lambda (pointer ,@syms)
                                  (cffi:foreign-funcall-pointer-varargs
                                   pointer () ,(subseq pairs 0 (* 2 fixed)) ,@(subseq pairs (* 2 fixed)) ,result))
                               `(lambda (pointer ,@syms)
                                  (cffi:foreign-funcall-pointer pointer () ,@pairs ,result))))))))

(defvar *answer* nil "What the callback of the call under way does with its arguments.")
(defvar *callbacks* (make-hash-table :test #'equal))

(defun callback-pointer (name)
  "A C function pointer of a callback type of the cases: a defcallback that
hands its arguments to *answer*."
  (or (gethash name *callbacks*)
      (setf (gethash name *callbacks*)
            (let* ((callback (callback name))
                   (symbol (intern (format nil "CALLBACK-~a" name) '#:ffiref-shapes))
                   (args (loop for type in (ref callback "args") collect (list (gensym "A") (call-type type)))))
              (eval `(cffi:defcallback ,symbol ,(call-type (ref callback "result")) ,args
                       (funcall *answer* (list ,@(mapcar #'first args)))))
              (cffi:get-callback symbol)))))

(defvar *seen*)

(defun call (c)
  "Makes one case's call: its result, what the library saw and what the
callback received, as (key . value) pairs of the report."
  (let* ((function (function-of c))
         (types (ref function "args"))
         (received nil)
         (failed nil)
         (args (loop for type in types
                     for value in (ref c "args")
                     collect (cond ((record type) value)
                                   ((callback type) (callback-pointer type))
                                   (t (lisp-value type value)))))
         (callback (find-if #'callback types))
         (*answer*
           (when callback
             (let* ((signature (callback callback))
                    (result-type (ref signature "result"))
                    (answer (lisp-value result-type (ref (ref c "callback") "result"))))
               ;; No condition may leave a callback: keep it for after the call.
               (lambda (got)
                 (handler-case
                     (setf received (coerce (mapcar #'written (ref signature "args") got) 'vector))
                   (error (e) (setf failed e)))
                 answer))))
         (result (apply (caller (ref c "function")) (cffi:foreign-symbol-pointer (ref c "function")) args))
         (seen (cffi:foreign-funcall-pointer *seen* () :string)))
    (when failed (error failed))
    (append (list (cons "result" (if (record (ref function "result"))
                                     result
                                     (written (ref function "result") result)))
                  (cons "seen" seen))
            (when callback (list (cons "callback" received))))))

;;; ---------------------------------------------------------------- main

(defun parse-options (args)
  (loop while args
        collect (let ((name (pop args)))
                  (unless (and args (member name '("--library" "--shapes" "--report" "--after" "--cffi-version")
                                            :test #'string=))
                    (error "unexpected argument ~a" name))
                  (cons (subseq name 2) (pop args)))))

(defun option (options key) (cdr (assoc key options :test #'string=)))

(defun ffi-version (options)
  "As the case runner names it: SBCL's version and CFFI's, ASDF's version of
the system or, where that has none (Debian's CFFI), its package's (--cffi-version)."
  (let* ((sbcl (lisp-implementation-version))
         (end (or (position-if-not (lambda (ch) (or (digit-char-p ch) (char= ch #\.))) sbcl) (length sbcl))))
    (format nil "~a (CFFI ~a)" (string-right-trim "." (subseq sbcl 0 end))
            (or (asdf:component-version (asdf:find-system "cffi"))
                (option options "cffi-version")
                "unknown"))))

(defun write-line* (report pairs)
  (yason:with-output (report)
    (yason:with-object ()
      (loop for (key . value) in pairs do (yason:encode-object-element key value))))
  (terpri report)
  (finish-output report))

(defun run (args)
  (let ((options (parse-options args)))
    (dolist (key '("library" "shapes" "report"))
      (unless (option options key) (error "--~a is needed" key)))
    (setf *cases* (read-json (option options "shapes")))
    (unless (eql 1 (ref *cases* "format" nil)) (error "~a: format ~a, not 1" (option options "shapes") (ref *cases* "format" nil)))
    (cffi:load-foreign-library (option options "library"))
    (setf *seen* (cffi:foreign-symbol-pointer (ref *cases* "seen")))
    (let* ((after (option options "after"))
           (todo (if after
                     (rest (member after (ref *cases* "cases") :key (lambda (c) (ref c "name")) :test #'string=))
                     (ref *cases* "cases"))))
      (with-open-file (report (option options "report") :direction :output :if-exists :supersede
                                                        :external-format :utf-8)
        (write-line* report (list (cons "ffi_version" (ffi-version options))
                                  (cons "skips" (let ((table (make-hash-table :test #'equal)))
                                                  (loop for (pattern . reason) in skips
                                                        do (setf (gethash pattern table) reason))
                                                  table))))
        (dolist (c todo)
          (let ((name (ref c "name"))
                (skip (find-if (lambda (s) (skipped-p (car s) c)) skips)))
            (write-line* report
                         (if skip
                             (list (cons "case" name) (cons "status" "skip") (cons "reason" (cdr skip)))
                             (handler-case (list* (cons "case" name) (cons "status" "called") (call c))
                               (error (e)
                                 (list (cons "case" name) (cons "status" "error")
                                       (cons "reason" (remove #\Newline (princ-to-string e))))))))))))
    0))

(defun main (args)
  "Writes the report; the exit status is 0, or 2 when the run could not start."
  (sb-int:with-float-traps-masked (:invalid :divide-by-zero :overflow :underflow :inexact)
    (handler-case (run args)
      (error (e)
        (format *error-output* "shapes.lisp: ~a~%" e)
        2))))
