(* SPDX-License-Identifier: MIT *)
(* ffiref for OCaml through ctypes and its libffi-backed Foreign (ctypes 0.20
   or later).

     module Lib = Ffiref.Load (struct let path = "/path/to/libffiref.so" end)
     let () = assert (Lib.sumStdCall 2l 3l = 5l)

   Build: ocamlfind ocamlc -thread -package ctypes.foreign -linkpkg ffiref.ml yours.ml

   ctypes places each field of a record it lays out at the next multiple of
   the field type's alignment, and has no packed attribute. The packed
   records are abstract types of their size with alignment 1, and their
   fields are field records holding the header's offsets, as ctypes' own
   stub generator (Cstubs_structs) makes fields it measured. ctypes then reads and writes such a field in place, with the processor's
   own load or store for its type at whatever address that is (on 32-bit Arm
   hard-float, a float at an odd offset stops the process with SIGBUS: VFP
   stores need word alignment; conformance/known-faults.json). ctypes has no
   bit-fields: BitStructure is its 3 bytes, encoded from the byte order
   ([BitStructure.encode]). It has no wchar_t either: a wide string is an
   array of int32_t code points (wchar_t is 4 bytes on Linux), in the ABI's
   byte order as any int32_t. *)

open Ctypes

(* ------------------------------------------------------------ records *)

(* A packed record: [size] bytes, alignment 1, no padding. *)
let packed_record name ~size = abstract ~name ~size ~alignment:1

(* A field of a packed record at [offset], whatever its type's alignment. *)
let packed_field (type a s) (_ : s abstract typ) name ~offset (ftype : a typ) : (a, s abstract) field =
  { Ctypes_static.ftype; foffset = offset; fname = name }

(* 36 bytes, alignment 1. *)
module SampleStructure = struct
  type s
  type t = s abstract

  let t : t typ = packed_record "SampleStructure" ~size:36
  let firstByte = packed_field t "firstByte" ~offset:0 int8_t
  let halfword = packed_field t "halfword" ~offset:1 int16_t
  let firstWord = packed_field t "firstWord" ~offset:3 int32_t
  let secondWord = packed_field t "secondWord" ~offset:7 int32_t
  let secondByte = packed_field t "secondByte" ~offset:11 int8_t
  let thirdWord = packed_field t "thirdWord" ~offset:12 int32_t
  let singleFloat = packed_field t "singleFloat" ~offset:16 float
  let firstDoubleword = packed_field t "firstDoubleword" ~offset:20 double
  let secondDoubleword = packed_field t "secondDoubleword" ~offset:28 double
end

(* The 4-byte union: ctypes lays unions out as C does. *)
module UnionContent = struct
  type s
  type t = s union

  let t : t typ = union "UnionContent"
  let intValue = field t "intValue" int32_t
  let floatValue = field t "floatValue" float
  let bytes = field t "bytes" (array 4 uint8_t)
  let () = seal t
end

(* 5 bytes, alignment 1: the tag, then the union at offset 1. *)
module UnionStructure = struct
  type s
  type t = s abstract

  let t : t typ = packed_record "UnionStructure" ~size:5
  let tag = packed_field t "tag" ~offset:0 uint8_t
  let content = packed_field t "content" ~offset:1 UnionContent.t
end

(* 3 bytes, alignment 1: five unsigned bit-fields, held as bytes. *)
module BitStructure = struct
  type s
  type t = s abstract

  let t : t typ = packed_record "BitStructure" ~size:3
  let bytes = packed_field t "bytes" ~offset:0 (array 3 uint8_t)

  (* The fields in declaration order, with their widths. *)
  let fields = [ ("oneBit", 1); ("twoBitsA", 2); ("threeBits", 3); ("twoBitsB", 2); ("tenBits", 10) ]

  (* Where GCC allocates each field for the byte order: from bit 0 of a
     little-endian 24-bit unit upwards, or from bit 23 of a big-endian one
     downwards. *)
  let shifts =
    let _, shifts =
      List.fold_left
        (fun (before, shifts) (name, width) ->
          let shift = if Sys.big_endian then 24 - before - width else before in
          (before + width, (name, shift) :: shifts))
        (0, []) fields
    in
    shifts

  (* The 3 bytes (a string) of a record with these values; a field not
     named is 0. *)
  let encode values =
    let unit =
      List.fold_left
        (fun unit (name, value) ->
          match List.assoc_opt name fields with
          | None -> invalid_arg ("BitStructure has no field " ^ name)
          | Some width ->
              if value < 0 || value >= 1 lsl width then
                invalid_arg (Printf.sprintf "BitStructure.%s = %d does not fit %d bits" name value width);
              unit lor (value lsl List.assoc name shifts))
        0 values
    in
    let byte k = Char.chr ((unit lsr (8 * k)) land 0xFF) in
    if Sys.big_endian then String.init 3 (fun i -> byte (2 - i)) else String.init 3 byte

  (* [(field, value)] of a record's 3 bytes, in declaration order. *)
  let decode bytes =
    if String.length bytes <> 3 then invalid_arg "BitStructure.decode: 3 bytes";
    let byte i = Char.code bytes.[if Sys.big_endian then 2 - i else i] in
    let unit = byte 0 lor (byte 1 lsl 8) lor (byte 2 lsl 16) in
    List.map (fun (name, width) -> (name, (unit lsr List.assoc name shifts) land ((1 lsl width) - 1))) fields

  (* A record holding these values, and the values a record holds. *)
  let make values =
    let record = make t in
    let array = getf record bytes in
    String.iteri (fun i c -> CArray.set array i (Unsigned.UInt8.of_int (Char.code c))) (encode values);
    record

  let values record =
    let array = getf record bytes in
    decode (String.init 3 (fun i -> Char.chr (Unsigned.UInt8.to_int (CArray.get array i))))
end

(* The records holding pointers have natural layout, which ctypes computes. *)
module KeyValueStructure = struct
  type s
  type t = s structure

  let t : t typ = structure "KeyValueStructure"
  let key = field t "key" (ptr_opt int32_t)
  let value = field t "value" (ptr_opt char)
  let () = seal t
end

module LinkedStructure = struct
  type s
  type t = s structure

  let t : t typ = structure "LinkedStructure"
  let value = field t "value" int32_t
  let next = field t "next" (ptr_opt t)
  let () = seal t
end

(* ------------------------------------------------------------ callbacks *)

(* An OCaml function passed for one of these lives as a C function only as
   long as the OCaml closure does: keep it reachable until the call returns.
   An exception must not leave it (it would unwind through the library's C
   frames): catch it inside and return a neutral value. *)
let calculate_sum_callback = Foreign.funptr (int32_t @-> returning int32_t)

let create_array_callback =
  Foreign.funptr (int32_t @-> int32_t @-> int32_t @-> ptr (ptr_opt int32_t) @-> returning void)

let fill_array_callback = Foreign.funptr (int32_t @-> int32_t @-> ptr int32_t @-> returning void)

(* ------------------------------------------------------------ wide strings *)

(* wchar_t is a 4-byte code point on Linux. *)
let wchar_t = int32_t

(* A wide string list from code points: each string and its zero, end to
   end, then one more zero. *)
let wide_list strings =
  let units = List.concat_map (fun s -> List.map Int32.of_int s @ [ 0l ]) strings @ [ 0l ] in
  CArray.of_list wchar_t units

(* The code points of the zero-terminated wide string at [p]. *)
let wide_string_at p =
  let rec read i acc =
    let unit = !@(p +@ i) in
    if unit = 0l then List.rev acc else read (i + 1) (Int32.to_int unit :: acc)
  in
  read 0 []

(* ------------------------------------------------------------ the library *)

let exports =
  [ "sumStdCall"; "printStringCdeclCall"; "copySampleStructure"; "copyUnionStructure";
    "calculateSunFromBitStructure"; "fillKeyValueStructure"; "findValueByKey";
    "fillLinkedStructures"; "findMinimum"; "removeDuplicates"; "calculateSum"; "createArray";
    "fillArray"; "removeDuplicatesFromString"; "findLongest"; "convert"; "_data" ]

let data_size = 13

module type LIBRARY = sig
  val path : string
end

(* Loads the library by path. An export it lacks does not stop loading: it
   is in [missing], and calling it raises. FFIREF_STDCALL and FFIREF_CDECL
   are the one default convention everywhere but 32-bit Windows. *)
module Load (L : LIBRARY) = struct
  let library = Dl.dlopen ~filename:L.path ~flags:[ Dl.RTLD_NOW; Dl.RTLD_LOCAL ]

  let missing =
    List.filter
      (fun symbol ->
        match Dl.dlsym ~handle:library ~symbol with _ -> false | exception Dl.DL_error _ -> true)
      exports

  (* Another view of an export (or of any symbol the library's handle finds). *)
  let foreign name typ = Foreign.foreign ~from:library ~stub:true name typ
  let sumStdCall = foreign "sumStdCall" (int32_t @-> int32_t @-> returning int32_t)
  let printStringCdeclCall = foreign "printStringCdeclCall" (string @-> returning int32_t)

  let copySampleStructure =
    foreign "copySampleStructure" (ptr SampleStructure.t @-> ptr SampleStructure.t @-> returning void)

  let copyUnionStructure =
    foreign "copyUnionStructure" (ptr UnionStructure.t @-> ptr UnionStructure.t @-> returning void)

  let calculateSunFromBitStructure =
    foreign "calculateSunFromBitStructure" (ptr BitStructure.t @-> returning int32_t)

  let fillKeyValueStructure = foreign "fillKeyValueStructure" (ptr KeyValueStructure.t @-> returning void)

  let findValueByKey =
    foreign "findValueByKey"
      (ptr KeyValueStructure.t @-> int32_t @-> int32_t @-> returning (ptr_opt char))

  let fillLinkedStructures = foreign "fillLinkedStructures" (ptr LinkedStructure.t @-> returning void)
  let findMinimum = foreign "findMinimum" (ptr double @-> int32_t @-> returning double)
  let removeDuplicates = foreign "removeDuplicates" (ptr double @-> ptr int32_t @-> returning void)
  let calculateSum = foreign "calculateSum" (calculate_sum_callback @-> int32_t @-> returning int32_t)

  let createArray =
    foreign "createArray"
      (int32_t @-> int32_t @-> int32_t @-> create_array_callback @-> returning (ptr_opt int32_t))

  let fillArray =
    foreign "fillArray" (int32_t @-> int32_t @-> fill_array_callback @-> returning int32_t)

  let removeDuplicatesFromString =
    foreign "removeDuplicatesFromString" (string @-> ptr (ptr_opt char) @-> returning void)

  let findLongest = foreign "findLongest" (ptr wchar_t @-> returning (ptr_opt wchar_t))
  let convert = foreign "convert" (ptr wchar_t @-> ptr char @-> returning void)

  (* char _data[13]. *)
  let data () = Foreign.foreign_value ~from:library "_data" (array data_size char)

  (* operator delete and delete[]: the library's handle also finds what its
     dependencies (the C++ runtime) export. *)
  let operator_delete = foreign "_ZdlPv" (ptr void @-> returning void)
  let operator_delete_array = foreign "_ZdaPv" (ptr void @-> returning void)
end
