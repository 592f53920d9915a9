(* SPDX-License-Identifier: MIT *)
(* Runs ffiref's case table through OCaml ctypes (Foreign, over libffi), in
   this one process.

     echo 'let version = "0.20.1"' > ctypes_version.ml    # the ctypes you link
     ocamlfind ocamlc -thread -package ctypes.foreign,unix -linkpkg \
       ctypes_version.ml ffiref.ml runner.ml -o runner.bc
     ocamlrun runner.bc --library PREFIX/lib/libffiref.so \
       --layout PREFIX/share/ffiref/ffiref-layout-TRIPLE.json \
       --cases PREFIX/share/ffiref/conformance/cases.json [--results out.jsonl] [--known-faults F]

   ctypes has no version query at run time: Ctypes_version says which ctypes
   the runner is linked with. Every path falls back to FFIREF_LIBRARY,
   FFIREF_LAYOUT, FFIREF_CASES, FFIREF_RESULTS and FFIREF_KNOWN_FAULTS. Exit
   status: 0 when no case failed, 1 when one did, 2 when the run could not
   start.

   Link it with the ctypes of the processor it runs on: ctypes' bytecode
   archives hold that processor's C type sizes and libffi ABI codes. The rest
   of the bytecode runs under the ocamlrun of every 32- and 64-bit ABI: an
   OCaml int has 31 bits there, so 32-bit values are Int32, addresses
   nativeint, and no literal needs more than 31 bits. *)

open Ctypes

let ffi_name = "ocaml-ctypes"
let ffi_version = Ctypes_version.version

(* Cases ctypes cannot express, with the reason. None: what it lacks
   (packed records, bit-fields, wchar_t) the binding places, encodes or
   declares another way. *)
let skips : (string * string) list = []

(* What cannot run under qemu-user on some ABIs. ctypes reads and writes a
   packed record's fields with the loads and stores of their types; Linux on
   MIPS fixes such a misaligned user-space access up in the kernel, qemu-user
   stops the process with SIGBUS instead, which would end the run. *)
let misaligned =
  "qemu-user stops a misaligned access to a packed field with SIGBUS, which Linux on MIPS fixes up in the kernel; \
   ctypes moves such fields with the loads and stores of their types"

let under_emulator =
  let packed_fields =
    [ "layout/sample-10"; "layout/sample-11"; "layout/sample-12"; "copySampleStructure/fields";
      "copySampleStructure/limits-and-nan-payloads"; "copyUnionStructure/int"; "copyUnionStructure/float-minus-zero";
      "copyUnionStructure/float-nan-payload" ]
  in
  [ ("mipsel-linux-gnu", packed_fields); ("mips64el-linux-gnuabi64", packed_fields) ]

let skips_for abi =
  skips @ List.map (fun case -> (case, misaligned)) (Option.value ~default:[] (List.assoc_opt abi under_emulator))

exception Setup of string

(* ------------------------------------------------------------ JSON *)

module Json = struct
  (* Numbers keep their text: the reader cannot know whether a number is an
     int32, a double or a count. *)
  type t =
    | Null
    | Bool of bool
    | Number of string
    | String of string (* UTF-8 *)
    | Array of t list
    | Object of (string * t) list

  let parse text =
    let n = String.length text in
    let pos = ref 0 in
    let fail what = failwith (Printf.sprintf "JSON: %s at byte %d" what !pos) in
    let peek () = if !pos < n then text.[!pos] else '\000' in
    let rec skip () =
      match peek () with
      | ' ' | '\t' | '\n' | '\r' ->
          incr pos;
          skip ()
      | _ -> ()
    in
    let expect c =
      skip ();
      if peek () <> c then fail (Printf.sprintf "expected '%c'" c);
      incr pos
    in
    let literal word v =
      let length = String.length word in
      if !pos + length <= n && String.sub text !pos length = word then (
        pos := !pos + length;
        v)
      else fail "unknown literal"
    in
    let hex4 () =
      if !pos + 4 > n then fail "short \\u escape";
      let digits = String.sub text !pos 4 in
      String.iter (function '0' .. '9' | 'a' .. 'f' | 'A' .. 'F' -> () | _ -> fail "bad \\u escape") digits;
      pos := !pos + 4;
      int_of_string ("0x" ^ digits)
    in
    let string () =
      let b = Buffer.create 16 in
      incr pos;
      let rec go () =
        if !pos >= n then fail "unterminated string";
        let c = text.[!pos] in
        incr pos;
        match c with
        | '"' -> Buffer.contents b
        | '\\' ->
            if !pos >= n then fail "unterminated string";
            let e = text.[!pos] in
            incr pos;
            (match e with
            | '"' | '\\' | '/' -> Buffer.add_char b e
            | 'b' -> Buffer.add_char b '\b'
            | 'f' -> Buffer.add_char b '\012'
            | 'n' -> Buffer.add_char b '\n'
            | 'r' -> Buffer.add_char b '\r'
            | 't' -> Buffer.add_char b '\t'
            | 'u' ->
                let unit = hex4 () in
                let code =
                  if unit >= 0xD800 && unit < 0xDC00 then (
                    if not (!pos + 2 <= n && text.[!pos] = '\\' && text.[!pos + 1] = 'u') then
                      fail "lone surrogate";
                    pos := !pos + 2;
                    let low = hex4 () in
                    if low < 0xDC00 || low > 0xDFFF then fail "lone surrogate";
                    0x10000 + ((unit - 0xD800) lsl 10) + (low - 0xDC00))
                  else if unit >= 0xDC00 && unit <= 0xDFFF then fail "lone surrogate"
                  else unit
                in
                Buffer.add_utf_8_uchar b (Uchar.of_int code)
            | _ -> fail "bad escape");
            go ()
        | c ->
            Buffer.add_char b c;
            go ()
      in
      go ()
    in
    let number () =
      let start = !pos in
      while
        !pos < n && match text.[!pos] with '0' .. '9' | '-' | '+' | '.' | 'e' | 'E' -> true | _ -> false
      do
        incr pos
      done;
      if !pos = start then fail "unexpected character";
      Number (String.sub text start (!pos - start))
    in
    let rec value () =
      skip ();
      match peek () with
      | '{' ->
          incr pos;
          skip ();
          if peek () = '}' then (
            incr pos;
            Object [])
          else
            let rec members acc =
              skip ();
              if peek () <> '"' then fail "expected a key";
              let k = string () in
              expect ':';
              let v = value () in
              skip ();
              match peek () with
              | ',' ->
                  incr pos;
                  members ((k, v) :: acc)
              | '}' ->
                  incr pos;
                  Object (List.rev ((k, v) :: acc))
              | _ -> fail "expected ',' or '}'"
            in
            members []
      | '[' ->
          incr pos;
          skip ();
          if peek () = ']' then (
            incr pos;
            Array [])
          else
            let rec elements acc =
              let v = value () in
              skip ();
              match peek () with
              | ',' ->
                  incr pos;
                  elements (v :: acc)
              | ']' ->
                  incr pos;
                  Array (List.rev (v :: acc))
              | _ -> fail "expected ',' or ']'"
            in
            elements []
      | '"' -> String (string ())
      | 't' -> literal "true" (Bool true)
      | 'f' -> literal "false" (Bool false)
      | 'n' -> literal "null" Null
      | _ -> number ()
    in
    let v = value () in
    skip ();
    if !pos <> n then fail "text after the value";
    v

  let rec write b = function
    | Null -> Buffer.add_string b "null"
    | Bool v -> Buffer.add_string b (if v then "true" else "false")
    | Number s -> Buffer.add_string b s
    | String s ->
        Buffer.add_char b '"';
        String.iter
          (function
            | '"' -> Buffer.add_string b "\\\""
            | '\\' -> Buffer.add_string b "\\\\"
            | '\n' -> Buffer.add_string b "\\n"
            | c when Char.code c < 0x20 -> Buffer.add_string b (Printf.sprintf "\\u%04x" (Char.code c))
            | c -> Buffer.add_char b c)
          s;
        Buffer.add_char b '"'
    | Array items ->
        Buffer.add_char b '[';
        List.iteri
          (fun i item ->
            if i > 0 then Buffer.add_string b ", ";
            write b item)
          items;
        Buffer.add_char b ']'
    | Object members ->
        Buffer.add_char b '{';
        List.iteri
          (fun i (k, v) ->
            if i > 0 then Buffer.add_string b ", ";
            write b (String k);
            Buffer.add_string b ": ";
            write b v)
          members;
        Buffer.add_char b '}'

  let to_string v =
    let b = Buffer.create 64 in
    write b v;
    Buffer.contents b

  let member key = function
    | Object members -> ( match List.assoc_opt key members with Some v -> v | None -> Null)
    | _ -> Null

  let has key = function Object members -> List.mem_assoc key members | _ -> false
  let keys = function Object members -> List.map fst members | _ -> []
  let items = function Array items -> items | v -> failwith ("not an array: " ^ to_string v)

  let text = function
    | String s -> s
    | v -> failwith ("not a string: " ^ to_string v)
end

(* ------------------------------------------------------------ failures *)

(* A check that did not hold: what, and the expected and actual values as
   results show them. *)
exception Check_failed of string * Json.t * Json.t

let failed what expected actual = raise (Check_failed (what, expected, actual))

let check what expected actual =
  if expected <> actual then failed what expected actual

(* ------------------------------------------------------------ values *)

let hex_bytes s = String.concat " " (List.init (String.length s) (fun i -> Printf.sprintf "%02X" (Char.code s.[i])))

let unhex text =
  let n = String.length text in
  let digit c =
    match c with
    | '0' .. '9' -> Char.code c - 48
    | 'A' .. 'F' -> Char.code c - 55
    | _ -> failwith ("not hexadecimal bytes: " ^ text)
  in
  if n > 0 && n mod 3 <> 2 then failwith ("not hexadecimal bytes: " ^ text);
  String.init
    ((n + 1) / 3)
    (fun i ->
      if i > 0 && text.[(3 * i) - 1] <> ' ' then failwith ("not hexadecimal bytes: " ^ text);
      Char.chr ((16 * digit text.[3 * i]) + digit text.[(3 * i) + 1]))

let bytes_value v = Json.String (hex_bytes v)

(* A 32-bit integer of the table. *)
let int32 = function
  | Json.Number s when not (String.contains s '.' || String.contains s 'e' || String.contains s 'E') -> (
      match Int32.of_string_opt s with
      | Some v when Int32.to_string v = s -> v
      | _ -> failwith ("not a 32-bit integer: " ^ s))
  | v -> failwith ("not a 32-bit integer: " ^ Json.to_string v)

let int32_value v = Json.Number (Int32.to_string v)

(* A small integer of the table (a count, a byte, a bit-field). *)
let small = function
  | Json.Number s -> (
      match int_of_string_opt s with
      | Some v when string_of_int v = s && abs v <= 0x3FFFFFFF -> v
      | _ -> failwith ("not a small integer: " ^ s))
  | v -> failwith ("not a small integer: " ^ Json.to_string v)

let int_value v = Json.Number (string_of_int v)

let boolean = function Json.Bool b -> b | v -> failwith ("not true or false: " ^ Json.to_string v)

(* The bits of a value written as "0x" and [digits] hexadecimal digits;
   None for a value written otherwise. *)
let bits_text digits = function
  | Json.String s when String.length s >= 2 && String.sub s 0 2 = "0x" ->
      let hex = String.sub s 2 (String.length s - 2) in
      if String.length hex <> digits || not (String.for_all (function '0' .. '9' | 'A' .. 'F' -> true | _ -> false) hex)
      then failwith (Printf.sprintf "not the bits of a %d-byte value: %s" (digits / 2) s);
      Some s
  | _ -> None

let double_bits v = Option.map Int64.of_string (bits_text 16 v)
let float_bits v = Option.map Int32.of_string (bits_text 8 v)
let show_bits64 b = Json.String (Printf.sprintf "0x%016LX" b)
let show_bits32 b = Json.String (Printf.sprintf "0x%08lX" b)

(* A double of the table: a number, a word, or its bits. *)
let to_double v =
  match double_bits v with
  | Some b -> Int64.float_of_bits b
  | None -> (
      match v with
      | Json.Number s -> float_of_string s
      | Json.String "nan" -> Float.nan
      | Json.String "inf" -> Float.infinity
      | Json.String "-inf" -> Float.neg_infinity
      | Json.String "-0" -> -0.
      | v -> failwith ("not a double: " ^ Json.to_string v))

let negative_sign x = Int64.logand (Int64.bits_of_float x) Int64.min_int <> 0L

let same_double a b =
  if Float.is_nan a || Float.is_nan b then Float.is_nan a && Float.is_nan b
  else a = b && negative_sign a = negative_sign b

(* The shortest text that reads back as the same double. *)
let show_double x =
  if Float.is_nan x then Json.String "nan"
  else if x = Float.infinity then Json.String "inf"
  else if x = Float.neg_infinity then Json.String "-inf"
  else if x = 0. && negative_sign x then Json.String "-0"
  else
    let rec shortest precision =
      let s = Printf.sprintf "%.*g" precision x in
      if precision >= 17 || float_of_string s = x then s else shortest (precision + 1)
    in
    Json.Number (shortest 1)

(* A double rounded to float, as a float field holds it. *)
let float32 x = Int32.float_of_bits (Int32.bits_of_float x)

(* A floating value of the table for a field of [size] bytes: bits (8
   digits for a float field) as the number of those bits. *)
let floating size v =
  if size = 4 then match float_bits v with Some b -> Int32.float_of_bits b | None -> to_double v
  else to_double v

(* [expected] as the table writes a double (a number, a word or bits). *)
let check_double what expected actual =
  match double_bits expected with
  | Some b -> check what (show_bits64 b) (show_bits64 (Int64.bits_of_float actual))
  | None ->
      let expected = to_double expected in
      if not (same_double expected actual) then failed what (show_double expected) (show_double actual)

(* A floating field read back: its bits when the table gives bits, else the
   same double (rounded to float for a float field). *)
let check_floating what size expected actual =
  if size = 4 then
    match float_bits expected with
    | Some b -> check what (show_bits32 b) (show_bits32 (Int32.bits_of_float actual))
    | None ->
        let e = float32 (to_double expected) in
        if not (same_double e actual) then failed what (show_double e) (show_double actual)
  else check_double what expected actual

(* Code points of a UTF-8 string (the JSON reader's strings are valid). *)
let code_points s =
  let n = String.length s in
  let rec go i acc =
    if i >= n then List.rev acc
    else
      let c = Char.code s.[i] in
      let length, lead = if c < 0x80 then (1, c) else if c < 0xE0 then (2, c land 0x1F) else if c < 0xF0 then (3, c land 0x0F) else (4, c land 0x07) in
      let code = ref lead in
      for k = 1 to length - 1 do
        code := (!code lsl 6) lor (Char.code s.[i + k] land 0x3F)
      done;
      go (i + length) (!code :: acc)
  in
  go 0 []

(* ------------------------------------------------------------ memory *)

(* Memory of n bytes from calloc, released when the pointer is collected. *)
let buffer n = allocate_n char ~count:(max n 1)
let poke p s = String.iteri (fun i c -> (p +@ i) <-@ c) s
let peek p n = string_from_ptr p ~length:n
let char_ptr p = from_voidp char (to_voidp p)
let address p = raw_address_of_ptr (to_voidp p)
let address_opt = function Some p -> address p | None -> 0n
let show_address a = Json.String (if a = 0n then "null" else Printf.sprintf "0x%nx" a)

(* The bytes of a record value. *)
let record_bytes t r = peek (char_ptr (addr r)) (sizeof t)

(* A zero-terminated copy of bytes in C memory. *)
let c_string s =
  let p = buffer (String.length s + 1) in
  poke p s;
  p

(* An address that is not null and points nowhere, built at run time (a
   literal of 64 bits cannot be loaded by a 32-bit ocamlrun). *)
let garbage_address =
  let rec build k a = if k = 0 then a else build (k - 1) (Nativeint.logor (Nativeint.shift_left a 8) 0x5An) in
  build (Sys.word_size / 8) 0n

let fflush = Foreign.foreign "fflush" (ptr_opt void @-> returning int)
let setlocale = Foreign.foreign "setlocale" (int @-> string @-> returning (ptr_opt char))

(* What a function wrote to file descriptor 1 while [f] ran, and its result. *)
let capture_stdout f =
  flush stdout;
  ignore (fflush None);
  let path = Filename.temp_file "ffiref-stdout-" "" in
  let file = Unix.openfile path [ Unix.O_RDWR; Unix.O_TRUNC ] 0o600 in
  let saved = Unix.dup Unix.stdout in
  let result =
    Fun.protect
      ~finally:(fun () ->
        ignore (fflush None);
        Unix.dup2 saved Unix.stdout;
        Unix.close saved;
        Unix.close file)
      (fun () ->
        Unix.dup2 file Unix.stdout;
        f ())
  in
  let channel = open_in_bin path in
  let printed = really_input_string channel (in_channel_length channel) in
  close_in channel;
  Sys.remove path;
  (result, printed)

(* ------------------------------------------------------------ case keys *)

(* A case holds exactly its name and these keys (the table never has
   others, so a stray key is a misspelt one); [either] lists narrow-string
   pairs of which exactly one is present. *)
let keys_of ?(either = []) case required =
  (* on_windows applies on Windows ABIs only, where this runner never runs. *)
  let allowed = ("name" :: "on_windows" :: required) @ List.concat_map (fun k -> [ k; k ^ "_hex" ]) either in
  let stray = List.filter (fun k -> not (List.mem k allowed)) (Json.keys case) in
  if stray <> [] then failwith ("unknown keys " ^ String.concat ", " (List.sort compare stray));
  let missing = List.filter (fun k -> not (Json.has k case)) required in
  if missing <> [] then failwith ("missing keys " ^ String.concat ", " missing);
  List.iter
    (fun k ->
      if Json.has k case = Json.has (k ^ "_hex") case then failwith (Printf.sprintf "needs exactly one of %s, %s_hex" k k))
    either

(* A narrow string's bytes, given as ASCII or as hexadecimal. *)
let narrow case key =
  if Json.has key case then (
    let s = Json.text (Json.member key case) in
    String.iter (fun c -> if c = '\000' || Char.code c > 0x7F then failwith (key ^ " is not ASCII without a zero")) s;
    s)
  else unhex (Json.text (Json.member (key ^ "_hex") case))

let ( @: ) key case = Json.member key case

(* ------------------------------------------------------------ the run *)

(* What Ffiref.Load gives. *)
module type LIBRARY = module type of Ffiref.Load (struct
  let path = ""
end)

module Run (Lib : LIBRARY) (Layout : sig
  val layout : Json.t
end) =
struct
  open Ffiref

  let layout = Layout.layout
  let byte_order = Json.text ("byte_order" @: layout)
  let image case = unhex (Json.text (byte_order @: ("image" @: case)))

  (* --- the packed records' fields, by the table's names *)

  type _ kind =
    | Byte : int kind (* int8_t *)
    | Half : int kind (* int16_t *)
    | Word : int32 kind
    | Tag : Unsigned.UInt8.t kind
    | Float : float kind
    | Double : float kind
    | Bytes4 : Unsigned.UInt8.t carray kind

  type 's place = Place : string * ('a, 's) field * 'a kind -> 's place

  let sample_fields =
    SampleStructure.
      [ Place ("firstByte", firstByte, Byte); Place ("halfword", halfword, Half);
        Place ("firstWord", firstWord, Word); Place ("secondWord", secondWord, Word);
        Place ("secondByte", secondByte, Byte); Place ("thirdWord", thirdWord, Word);
        Place ("singleFloat", singleFloat, Float); Place ("firstDoubleword", firstDoubleword, Double);
        Place ("secondDoubleword", secondDoubleword, Double) ]

  let union_members =
    UnionContent.
      [ Place ("intValue", intValue, Word); Place ("floatValue", floatValue, Float); Place ("bytes", bytes, Bytes4) ]

  let place places name =
    match List.find_opt (fun (Place (n, _, _)) -> n = name) places with
    | Some p -> p
    | None -> failwith ("no field " ^ name)

  (* Writes a value of the table into a field, through ctypes. *)
  let set (type a k) (record : (a, k) structured) (Place (name, f, kind) : (a, k) structured place) v =
    match kind with
    | Byte -> setf record f (small v)
    | Half -> setf record f (small v)
    | Word -> setf record f (int32 v)
    | Tag -> setf record f (Unsigned.UInt8.of_int (small v))
    | Float -> setf record f (floating 4 v)
    | Double -> setf record f (floating 8 v)
    | Bytes4 ->
        let values = List.map small (Json.items v) in
        if List.length values <> 4 then failwith (name ^ ": four bytes");
        List.iteri (fun i b -> CArray.set (getf record f) i (Unsigned.UInt8.of_int b)) values

  (* Checks that a field reads back, through ctypes, as the table's value. *)
  let check_field (type a k) (record : (a, k) structured) (Place (name, f, kind) : (a, k) structured place) v =
    let what = name ^ " read back" in
    match kind with
    | Byte -> check what (int_value (small v)) (int_value (getf record f))
    | Half -> check what (int_value (small v)) (int_value (getf record f))
    | Word -> check what (int32_value (int32 v)) (int32_value (getf record f))
    | Tag -> check what (int_value (small v)) (int_value (Unsigned.UInt8.to_int (getf record f)))
    | Float -> check_floating what 4 v (getf record f)
    | Double -> check_floating what 8 v (getf record f)
    | Bytes4 ->
        check what
          (Json.Array (List.map (fun b -> int_value (small b)) (Json.items v)))
          (Json.Array (List.map (fun b -> int_value (Unsigned.UInt8.to_int b)) (CArray.to_list (getf record f))))

  (* A record of [t] with every byte [fill]. *)
  let filled t fill =
    let r = make t in
    poke (char_ptr (addr r)) (String.make (sizeof t) fill);
    r

  (* A UnionStructure field or member by the layout's names: "tag" or
     "content.MEMBER". *)
  let set_union record name v =
    match String.split_on_char '.' name with
    | [ "tag" ] -> set record (Place ("tag", UnionStructure.tag, Tag)) v
    | [ "content"; member ] -> set (getf record UnionStructure.content) (place union_members member) v
    | _ -> failwith ("no field " ^ name)

  let check_union record name v =
    match String.split_on_char '.' name with
    | [ "tag" ] -> check_field record (Place ("tag", UnionStructure.tag, Tag)) v
    | [ "content"; member ] -> check_field (getf record UnionStructure.content) (place union_members member) v
    | _ -> failwith ("no field " ^ name)

  (* --- the runner's own cases *)

  let export_found name =
    if List.mem name Lib.missing then failed (name ^ " in the library") (Json.String "found") (Json.String "missing");
    if not (List.mem name Ffiref.exports) then
      failed (name ^ " declared by the binding") (Json.String "declared") (Json.String "not declared")

  let layout_scalar key declared = check key (key @: layout) declared

  (* (name, offset, size, members) of the fields as the binding declares them. *)
  let field_of f = Json.Object [ ("offset", int_value f.Ctypes_static.foffset); ("size", int_value (sizeof (field_type f))) ]

  let declared_fields = function
    | "SampleStructure" ->
        List.map (fun (Place (name, f, _)) -> (name, field_of f)) sample_fields
    | "UnionStructure" ->
        let members = List.map (fun (Place (name, f, _)) -> (name, field_of f)) union_members in
        [ ("tag", field_of UnionStructure.tag);
          ( "content",
            Json.Object
              [ ("offset", int_value UnionStructure.content.Ctypes_static.foffset);
                ("size", int_value (sizeof UnionContent.t)); ("members", Json.Object members) ] ) ]
    | "KeyValueStructure" -> [ ("key", field_of KeyValueStructure.key); ("value", field_of KeyValueStructure.value) ]
    | "LinkedStructure" -> [ ("value", field_of LinkedStructure.value); ("next", field_of LinkedStructure.next) ]
    | name -> failwith ("no record " ^ name)

  let declared_size_alignment = function
    | "SampleStructure" -> (sizeof SampleStructure.t, alignment SampleStructure.t)
    | "UnionStructure" -> (sizeof UnionStructure.t, alignment UnionStructure.t)
    | "KeyValueStructure" -> (sizeof KeyValueStructure.t, alignment KeyValueStructure.t)
    | "LinkedStructure" -> (sizeof LinkedStructure.t, alignment LinkedStructure.t)
    | name -> failwith ("no record " ^ name)

  let sorted_keys v = Json.Array (List.map (fun k -> Json.String k) (List.sort compare (Json.keys v)))

  (* Offsets and sizes of fields and of a union's members, where measured. *)
  let rec check_fields prefix measured declared =
    check (prefix ^ "fields") (sorted_keys measured) (sorted_keys declared);
    List.iter
      (fun name ->
        let m = name @: measured and d = name @: declared in
        check (prefix ^ name ^ " offset") ("offset" @: m) ("offset" @: d);
        check (prefix ^ name ^ " size") ("size" @: m) ("size" @: d);
        if Json.has "members" m then check_fields (prefix ^ name ^ ".") ("members" @: m) ("members" @: d))
      (List.sort compare (Json.keys measured))

  let layout_record name =
    let measured = name @: ("records" @: layout) in
    let size, align = declared_size_alignment name in
    check "size" ("size" @: measured) (int_value size);
    check "alignment" ("alignment" @: measured) (int_value align);
    check_fields "" ("fields" @: measured) (Json.Object (declared_fields name))

  let bit_layout () = "BitStructure" @: ("records" @: layout)

  let layout_bit_structure () =
    let measured = bit_layout () in
    check "size" ("size" @: measured) (int_value (sizeof BitStructure.t));
    check "alignment" ("alignment" @: measured) (int_value (alignment BitStructure.t));
    check "array stride" ("size" @: measured) (int_value (sizeof (array 2 BitStructure.t) / 2));
    check "fields" (sorted_keys ("fields" @: measured))
      (Json.Array (List.map (fun (k, _) -> Json.String k) (List.sort compare BitStructure.fields)))

  (* The record's bytes with [value] in [field] and nothing else, as the
     layout JSON's segments place it: the field's bits, most significant
     first, fill each segment from high_bit down to low_bit. *)
  let segments_image field value =
    let measured = bit_layout () in
    let bit_field = field @: ("fields" @: measured) in
    let bytes = Array.make (small ("size" @: measured)) 0 in
    let remaining =
      List.fold_left
        (fun remaining segment ->
          let high = small ("high_bit" @: segment) and low = small ("low_bit" @: segment) in
          let count = high - low + 1 in
          let remaining = remaining - count in
          if remaining < 0 then failwith (field ^ ": segments hold more bits than its width");
          let byte = small ("byte" @: segment) in
          bytes.(byte) <- bytes.(byte) lor (((value lsr remaining) land ((1 lsl count) - 1)) lsl low);
          remaining)
        (small ("width" @: bit_field))
        (Json.items ("segments" @: bit_field))
    in
    if remaining <> 0 then failwith (Printf.sprintf "%s: segments hold %d bits fewer than its width" field remaining);
    String.init (Array.length bytes) (fun i -> Char.chr bytes.(i))

  let values_value values = Json.Object (List.map (fun (k, v) -> (k, int_value v)) (List.sort compare values))

  let layout_bit_field field =
    let width = small ("width" @: (field @: ("fields" @: bit_layout ()))) in
    check "width" (int_value width)
      (match List.assoc_opt field BitStructure.fields with Some w -> int_value w | None -> Json.Null);
    let largest = (1 lsl width) - 1 in
    (* The largest, 1011010011 cut to the width with bit 0 set, then every
       bit alone: a periodic pattern cannot tell two 2-bit segments apart, a
       walking bit places each one. *)
    let values = largest :: ((0b1011010011 land largest) lor 1) :: List.init width (fun k -> 1 lsl k) in
    let values = List.sort_uniq compare values in
    List.iter
      (fun value ->
        let expected = segments_image field value in
        check (Printf.sprintf "%s = %d" field value) (bytes_value expected) (bytes_value (BitStructure.encode [ (field, value) ]));
        let only = List.map (fun (k, _) -> (k, if k = field then value else 0)) BitStructure.fields in
        check (Printf.sprintf "%s = %d read back" field value) (values_value only) (values_value (BitStructure.decode expected)))
      values

  let bit_values v = List.map (fun k -> (k, small (k @: v))) (Json.keys v)

  let layout_sample sample =
    let name = Json.text ("record" @: sample) in
    let bytes = unhex (Json.text ("bytes" @: sample)) in
    let values = "values" @: sample in
    match name with
    | "BitStructure" ->
        let given = bit_values values in
        check "bytes" (bytes_value bytes) (bytes_value (BitStructure.encode given));
        let read = BitStructure.decode bytes in
        check "read back" (values_value given) (values_value (List.filter (fun (k, _) -> List.mem_assoc k given) read));
        if Json.has "sum" sample then
          check "sum" ("sum" @: sample) (int32_value (Lib.calculateSunFromBitStructure (addr (BitStructure.make given))))
    | "SampleStructure" ->
        let record = filled SampleStructure.t '\000' in
        let names = List.sort compare (Json.keys values) in
        List.iter (fun k -> set record (place sample_fields k) (k @: values)) names;
        check "bytes" (bytes_value bytes) (bytes_value (record_bytes SampleStructure.t record));
        List.iter (fun k -> check_field record (place sample_fields k) (k @: values)) names
    | "UnionStructure" ->
        let record = filled UnionStructure.t '\000' in
        let names = List.sort compare (Json.keys values) in
        List.iter (fun k -> set_union record k (k @: values)) names;
        check "bytes" (bytes_value bytes) (bytes_value (record_bytes UnionStructure.t record));
        List.iter (fun k -> check_union record k (k @: values)) names
    | name -> failwith ("no sample code for record " ^ name)

  (* --- the table's cases, one function per export *)

  let sumStdCall c =
    keys_of c [ "a"; "b"; "expect" ];
    check "result" (int32_value (int32 ("expect" @: c)))
      (int32_value (Lib.sumStdCall (int32 ("a" @: c)) (int32 ("b" @: c))))

  let printStringCdeclCall c =
    keys_of c [] ~either:[ "text"; "stdout" ];
    let text = narrow c "text" in
    let result, printed = capture_stdout (fun () -> Lib.printStringCdeclCall text) in
    check "stdout" (bytes_value (narrow c "stdout")) (bytes_value printed);
    if result < 0l then failed "result" (Json.String "not negative") (int32_value result)

  let _data c =
    keys_of c [ "initial"; "size"; "alignment"; "write" ];
    let initial = narrow c "initial" and written = narrow c "write" in
    let size = small ("size" @: c) and align = small ("alignment" @: c) in
    if String.length initial >= size || String.length written >= size then failwith "initial or write longer than size";
    check "size as the binding declares it" (int_value size) (int_value Ffiref.data_size);
    let data = Lib.data () in
    let start = CArray.start !@data in
    check
      (Printf.sprintf "address modulo %d" align)
      (int_value 0)
      (int_value (Nativeint.to_int (Nativeint.rem (address start) (Nativeint.of_int align))));
    let before = peek start size in
    check "initial" (bytes_value (initial ^ "\000")) (bytes_value (String.sub before 0 (String.length initial + 1)));
    let restored = initial ^ "\000" ^ String.sub before (String.length initial + 1) (size - String.length initial - 1) in
    Fun.protect
      ~finally:(fun () -> poke start restored)
      (fun () ->
        poke start (written ^ "\000");
        let again = CArray.start !@(Lib.data ()) in
        check "after the write" (bytes_value (written ^ "\000")) (bytes_value (peek again (String.length written + 1))));
    check "put back" (bytes_value restored) (bytes_value (peek (CArray.start !@(Lib.data ())) size))

  let copySampleStructure c =
    let t = SampleStructure.t in
    if Json.has "fields" c then (
      keys_of c [ "fields"; "image" ];
      let fields = "fields" @: c in
      check "fields given"
        (Json.Array (List.map (fun (Place (n, _, _)) -> Json.String n) sample_fields |> List.sort compare))
        (sorted_keys fields);
      let names = List.sort compare (Json.keys fields) in
      let source = filled t '\000' in
      List.iter (fun k -> set source (place sample_fields k) (k @: fields)) names;
      check "image" (bytes_value (image c)) (bytes_value (record_bytes t source));
      let destination = filled t '\x5A' in
      Lib.copySampleStructure (addr source) (addr destination);
      check "destination" (bytes_value (record_bytes t source)) (bytes_value (record_bytes t destination));
      List.iter (fun k -> check_field destination (place sample_fields k) (k @: fields)) names)
    else (
      keys_of c [ "bytes" ];
      let bytes = unhex (Json.text ("bytes" @: c)) in
      if String.length bytes <> sizeof t then failwith (Printf.sprintf "bytes: %d, not %d" (String.length bytes) (sizeof t));
      (* Odd addresses inside one buffer: the record needs no alignment. *)
      let memory = buffer 80 in
      poke memory ("\x5A" ^ bytes ^ String.make 43 '\x5A');
      let at offset = from_voidp t (to_voidp (memory +@ offset)) in
      Lib.copySampleStructure (at 1) (at 41);
      let expected = "\x5A" ^ bytes ^ String.make 4 '\x5A' ^ bytes ^ String.make 3 '\x5A' in
      check "buffer after the copy from 1 to 41" (bytes_value expected) (bytes_value (peek memory 80));
      Lib.copySampleStructure (at 41) (at 41);
      check "buffer after copying 41 onto itself" (bytes_value expected) (bytes_value (peek memory 80)))

  let copyUnionStructure c =
    keys_of c [ "tag"; "member"; "value"; "image" ];
    let t = UnionStructure.t in
    let member = "content." ^ Json.text ("member" @: c) in
    let source = filled t '\000' in
    set_union source "tag" ("tag" @: c);
    set_union source member ("value" @: c);
    check "image" (bytes_value (image c)) (bytes_value (record_bytes t source));
    let destination = filled t '\x5A' in
    Lib.copyUnionStructure (addr source) (addr destination);
    check "destination" (bytes_value (record_bytes t source)) (bytes_value (record_bytes t destination));
    check_union destination "tag" ("tag" @: c);
    check_union destination member ("value" @: c)

  let calculateSunFromBitStructure c =
    if Json.has "values" c then (
      keys_of c [ "values"; "sum"; "image" ];
      let values = bit_values ("values" @: c) in
      check "values given"
        (Json.Array (List.map (fun (k, _) -> Json.String k) (List.sort compare BitStructure.fields)))
        (sorted_keys ("values" @: c));
      let record = BitStructure.make values in
      check "image" (bytes_value (image c)) (bytes_value (record_bytes BitStructure.t record));
      check "read back" (values_value values) (values_value (BitStructure.values record));
      check "sum" (int32_value (int32 ("sum" @: c))) (int32_value (Lib.calculateSunFromBitStructure (addr record))))
    else (
      keys_of c [ "image"; "sum" ];
      (* The record just before a 0xFF byte. *)
      let memory = buffer 4 in
      poke memory (image c ^ "\xFF");
      let sum = Lib.calculateSunFromBitStructure (from_voidp BitStructure.t (to_voidp memory)) in
      check "sum" (int32_value (int32 ("sum" @: c))) (int32_value sum))

  let fillKeyValueStructure c =
    keys_of c [ "key"; "text" ];
    let text = narrow c "text" and k = int32 ("key" @: c) in
    let integer = allocate int32_t (Int32.lognot k) in
    let record = make KeyValueStructure.t in
    setf record KeyValueStructure.key (Some integer);
    setf record KeyValueStructure.value None;
    Lib.fillKeyValueStructure (addr record);
    check "your integer" (int32_value k) (int32_value !@integer);
    check "record.key" (show_address (address integer))
      (show_address (address_opt (getf record KeyValueStructure.key)));
    match getf record KeyValueStructure.value with
    | None -> failed "record.value" (Json.String text) Json.Null
    | Some value ->
        check "record.value" (bytes_value text) (bytes_value (coerce (ptr char) string value));
        Lib.fillKeyValueStructure (addr record);
        check "record.value on a second call" (show_address (address value))
          (show_address (address_opt (getf record KeyValueStructure.value)))

  let findValueByKey c =
    keys_of c [ "keys"; "count"; "key"; "expect" ];
    let keys = List.map int32 (Json.items ("keys" @: c)) in
    let n = List.length keys in
    let count = int32 ("count" @: c) in
    let expect = match "expect" @: c with Json.Null -> None | v -> Some (small v) in
    if Int32.to_int count > n then failwith "count beyond keys";
    (match expect with Some e when e < 0 || e >= n -> failwith "expect names no record" | _ -> ());
    let integers = CArray.of_list int32_t keys in
    let texts = List.init n (fun i -> c_string (Printf.sprintf "record %d" i)) in
    (* The records end to end, as C lays out an array of them. *)
    let records = CArray.make KeyValueStructure.t (max n 1) in
    List.iteri
      (fun i text ->
        let record = CArray.get records i in
        setf record KeyValueStructure.key (Some (CArray.start integers +@ i));
        setf record KeyValueStructure.value (Some text))
      texts;
    let result = Lib.findValueByKey (CArray.start records) count (int32 ("key" @: c)) in
    let describe a =
      let rec index i = function
        | [] -> show_address a
        | text :: rest -> if address text = a && a <> 0n then Json.String (Printf.sprintf "value of record %d" i) else index (i + 1) rest
      in
      index 0 texts
    in
    let expected = match expect with Some e -> address (List.nth texts e) | None -> 0n in
    check "result" (describe expected) (describe (address_opt result))

  let fillLinkedStructures c =
    keys_of c [ "values" ];
    let values = List.map int32 (Json.items ("values" @: c)) in
    let head = make LinkedStructure.t in
    setf head LinkedStructure.value (-1l);
    setf head LinkedStructure.next None;
    Lib.fillLinkedStructures (addr head);
    let seen = ref [] and nodes = ref [] in
    Fun.protect
      ~finally:(fun () -> List.iter (fun p -> Lib.operator_delete (to_voidp p)) !nodes)
      (fun () ->
        let rec walk node =
          seen := getf node LinkedStructure.value :: !seen;
          match getf node LinkedStructure.next with
          | None -> ()
          | Some next ->
              (* A chain longer than expected is wrong already; stop before a loop. *)
              if List.length !seen <= List.length values && not (List.exists (fun p -> address p = address next) !nodes)
              then (
                nodes := next :: !nodes;
                walk !@next)
        in
        walk head);
    check "values along the chain"
      (Json.Array (List.map int32_value values))
      (Json.Array (List.rev_map int32_value !seen))

  let doubles v = List.map to_double (Json.items v)

  let findMinimum c =
    keys_of c [ "array"; "count"; "expect" ];
    let array = CArray.of_list double (doubles ("array" @: c)) in
    let count = int32 ("count" @: c) in
    if Int32.to_int count > CArray.length array then failwith "count beyond array";
    check_double "result" ("expect" @: c) (Lib.findMinimum (CArray.start array) count)

  let removeDuplicates c =
    keys_of c [ "array"; "count"; "expect" ];
    let array = CArray.of_list double (doubles ("array" @: c)) in
    let n = CArray.length array in
    let bytes () = peek (char_ptr (CArray.start array)) (8 * n) in
    let entry = bytes () in
    let count = int32 ("count" @: c) in
    if Int32.to_int count > n then failwith "count beyond array";
    let new_count = allocate int32_t count in
    Lib.removeDuplicates (CArray.start array) new_count;
    let after = bytes () in
    match "expect" @: c with
    | Json.Null ->
        check "count" (int32_value count) (int32_value !@new_count);
        check "array" (bytes_value entry) (bytes_value after)
    | expect ->
        let expect = Json.items expect in
        check "count" (int_value (List.length expect)) (int32_value !@new_count);
        List.iteri (fun i e -> check_double (Printf.sprintf "array[%d]" i) e (CArray.get array i)) expect;
        let from = 8 * max 0 (Int32.to_int count) in
        check
          (Printf.sprintf "array from element %ld on" count)
          (bytes_value (String.sub entry from (String.length entry - from)))
          (bytes_value (String.sub after from (String.length after - from)))

  (* A callback body wrapped so that no exception leaves it: the first one is
     kept and raised after the call returns, the callback returns [neutral]. *)
  let guarded neutral body =
    let error = ref None in
    let callback x =
      try body x
      with e ->
        if !error = None then error := Some e;
        neutral
    in
    (callback, fun () -> Option.iter raise !error)

  (* A callback's C function pointer lives only as long as its OCaml
     closure: this keeps the closure until after the call. *)
  let keep_alive callback = ignore (Sys.opaque_identity callback)

  let calculateSum c =
    keys_of c [ "operand"; "add"; "expect" ];
    let add = int32 ("add" @: c) and operand = int32 ("operand" @: c) in
    let operands = ref [] in
    let body, raised = guarded 0l (fun x -> operands := x :: !operands; Int32.add x add) in
    let callback x = body x in
    let result = Lib.calculateSum callback operand in
    keep_alive callback;
    raised ();
    check "callback calls with" (Json.Array [ int32_value operand ]) (Json.Array (List.rev_map int32_value !operands));
    check "result" (int32_value (int32 ("expect" @: c))) (int32_value result)

  let createArray c =
    keys_of c [ "args"; "store" ];
    let args = List.map int32 (Json.items ("args" @: c)) in
    let first, second, third = match args with [ a; b; c ] -> (a, b, c) | _ -> failwith "args: three integers" in
    let store = boolean ("store" @: c) in
    let yours = CArray.of_list int32_t args in
    let calls = ref [] in
    let body, raised =
      guarded ()
        (fun (a, b, c, slot) ->
          calls := Json.Array [ int32_value a; int32_value b; int32_value c; show_address (address_opt !@slot) ] :: !calls;
          if store then slot <-@ Some (CArray.start yours))
    in
    let callback a b c slot = body (a, b, c, slot) in
    let result = Lib.createArray first second third callback in
    keep_alive callback;
    raised ();
    check "callback calls with (first, second, third, slot holding)"
      (Json.Array [ Json.Array (List.map int32_value args @ [ show_address 0n ]) ])
      (Json.Array (List.rev !calls));
    check "result" (show_address (if store then address (CArray.start yours) else 0n)) (show_address (address_opt result));
    check "your array" (Json.Array (List.map int32_value args)) (Json.Array (List.map int32_value (CArray.to_list yours)))

  let fillArray c =
    keys_of c [ "start"; "count"; "store"; "expect"; "stdout" ];
    let store = List.map int32 (Json.items ("store" @: c)) in
    let start = int32 ("start" @: c) and count = int32 ("count" @: c) in
    if List.length store > Int32.to_int count then failwith "store longer than count";
    let calls = ref [] in
    let body, raised =
      guarded ()
        (fun (s, n, array) ->
          calls := Json.Array [ int32_value s; int32_value n ] :: !calls;
          List.iteri (fun i v -> (array +@ i) <-@ v) store)
    in
    let callback s n array = body (s, n, array) in
    let result, printed = capture_stdout (fun () -> Lib.fillArray start count callback) in
    keep_alive callback;
    raised ();
    check "callback calls with (start, count)"
      (Json.Array [ Json.Array [ int32_value start; int32_value count ] ])
      (Json.Array (List.rev !calls));
    check "stdout" (bytes_value (narrow c "stdout")) (bytes_value printed);
    check "result" (int32_value (int32 ("expect" @: c))) (int32_value result)

  let removeDuplicatesFromString c =
    keys_of c [] ~either:[ "input"; "expect" ];
    let input = narrow c "input" and expect = narrow c "expect" in
    let garbage = from_voidp char (ptr_of_raw_address garbage_address) in
    let output = allocate (ptr_opt char) (Some garbage) in
    (* ctypes passes a string argument as a zero-terminated copy. *)
    Lib.removeDuplicatesFromString input output;
    match !@output with
    | Some p when address p = garbage_address -> failed "output pointer" (Json.String "written") (Json.String "left as it was")
    | None -> failed "output" (bytes_value expect) Json.Null
    | Some p ->
        let result = coerce (ptr char) string p in
        Lib.operator_delete_array (to_voidp p);
        check "output" (bytes_value expect) (bytes_value result)

  let first_longest = ref None

  let code_point_list s = Json.Array (List.map int_value s)

  let findLongest c =
    keys_of c [ "list"; "expect" ];
    let list = Ffiref.wide_list (List.map (fun s -> code_points (Json.text s)) (Json.items ("list" @: c))) in
    let expect = code_points (Json.text ("expect" @: c)) in
    match Lib.findLongest (CArray.start list) with
    | None -> failed "result" (code_point_list expect) Json.Null
    | Some p ->
        check "result as code points" (code_point_list expect) (code_point_list (Ffiref.wide_string_at p));
        if !first_longest = None then first_longest := Some (address p);
        check "address (the first call's)" (show_address (Option.get !first_longest)) (show_address (address p))

  let convert c =
    keys_of c [ "list"; "expect" ];
    (* The cases hold in the C locale; nothing here changed it, but say so. *)
    if setlocale 0 "C" = None then failwith "setlocale(LC_CTYPE, \"C\") failed";
    let strings = List.map (fun s -> code_points (Json.text s)) (Json.items ("list" @: c)) in
    let list = Ffiref.wide_list strings in
    let expected = String.concat "" (List.map (fun s -> Json.text s ^ "\000") (Json.items ("expect" @: c))) in
    (* Each string lands at its wide offset: never beyond the list's length. *)
    let output = buffer (CArray.length list + 9) in
    poke output (String.make (CArray.length list + 9) '\xAA');
    Lib.convert (CArray.start list) output;
    check "output" (bytes_value (expected ^ "\xAA")) (bytes_value (peek output (String.length expected + 1)))

  let export_cases =
    [ ("sumStdCall", sumStdCall); ("printStringCdeclCall", printStringCdeclCall); ("_data", _data);
      ("copySampleStructure", copySampleStructure); ("copyUnionStructure", copyUnionStructure);
      ("calculateSunFromBitStructure", calculateSunFromBitStructure);
      ("fillKeyValueStructure", fillKeyValueStructure); ("findValueByKey", findValueByKey);
      ("fillLinkedStructures", fillLinkedStructures); ("findMinimum", findMinimum);
      ("removeDuplicates", removeDuplicates); ("calculateSum", calculateSum); ("createArray", createArray);
      ("fillArray", fillArray); ("removeDuplicatesFromString", removeDuplicatesFromString);
      ("findLongest", findLongest); ("convert", convert) ]

  (* [(case name, code)] for every case: the runner's own, then the table's. *)
  let plan table =
    let own =
      List.map (fun name -> ("exports/" ^ name, fun () -> export_found name)) (List.map Json.text (Json.items ("exports" @: table)))
      @ [ ("layout/byte_order", fun () -> layout_scalar "byte_order" (Json.String (if Sys.big_endian then "big" else "little")));
          ("layout/pointer_size", fun () -> layout_scalar "pointer_size" (int_value (sizeof (ptr void))));
          ("layout/wchar_size", fun () -> layout_scalar "wchar_size" (int_value (sizeof Ffiref.wchar_t))) ]
      @ List.map
          (fun r -> ("layout/" ^ r, fun () -> layout_record r))
          [ "SampleStructure"; "UnionStructure"; "KeyValueStructure"; "LinkedStructure" ]
      @ [ ("layout/BitStructure", layout_bit_structure) ]
      @ List.map
          (fun f -> ("layout/BitStructure." ^ f, fun () -> layout_bit_field f))
          (List.sort compare (Json.keys ("fields" @: bit_layout ())))
      @ List.mapi (fun i s -> (Printf.sprintf "layout/sample-%d" i, fun () -> layout_sample s)) (Json.items ("samples" @: layout))
    in
    let cases = "cases" @: table in
    let table_cases =
      List.concat_map
        (fun export ->
          let seen = Hashtbl.create 16 in
          List.map
            (fun case ->
              let name = export ^ "/" ^ (match "name" @: case with Json.String s -> s | _ -> "") in
              if Hashtbl.mem seen name then (name, fun () -> failwith "a second case of this name")
              else (
                Hashtbl.add seen name ();
                ( name,
                  fun () ->
                    match List.assoc_opt export export_cases with
                    | Some run -> run case
                    | None -> failwith ("no code for export " ^ export) )))
            (Json.items (export @: cases)))
        (List.sort compare (Json.keys cases))
    in
    own @ table_cases
end

(* ------------------------------------------------------------ known faults *)

(* Up to the first part that is not all digits: 0.20.1~rc1 reads as 0.20. *)
let version_numbers text =
  let rec go = function
    | [] -> []
    | part :: rest ->
        let digits = ref 0 in
        while !digits < String.length part && part.[!digits] >= '0' && part.[!digits] <= '9' do
          incr digits
        done;
        if !digits = 0 then []
        else
          let n = int_of_string (String.sub part 0 !digits) in
          if !digits < String.length part then [ n ] else n :: go rest
  in
  go (String.split_on_char '.' text)

let compare_versions a b =
  let rec go a b =
    match (a, b) with
    | [], [] -> 0
    | x :: a, [] -> if x <> 0 then compare x 0 else go a []
    | [], y :: b -> if y <> 0 then compare 0 y else go [] b
    | x :: a, y :: b -> if x <> y then compare x y else go a b
  in
  go (version_numbers a) (version_numbers b)

let version_included = function
  | Json.Null -> true
  | range ->
      (match "from" @: range with Json.String v -> compare_versions ffi_version v >= 0 | _ -> true)
      && match "before" @: range with Json.String v -> compare_versions ffi_version v < 0 | _ -> true

let names_case pattern name =
  let n = String.length pattern in
  if n >= 2 && String.sub pattern (n - 2) 2 = "/*" then
    String.length name >= n - 1 && String.sub name 0 (n - 1) = String.sub pattern 0 (n - 1)
  else pattern = name

let read_json path =
  let text =
    try
      let channel = open_in_bin path in
      let text = really_input_string channel (in_channel_length channel) in
      close_in channel;
      text
    with Sys_error e -> raise (Setup ("cannot read " ^ e))
  in
  try Json.parse text with Failure e -> raise (Setup (path ^ ": " ^ e))

let load_known_faults path explicit abi =
  if not (Sys.file_exists path) then if explicit then raise (Setup ("no known faults file " ^ path)) else []
  else
    let data = read_json path in
    if "format" @: data <> Json.Number "1" then raise (Setup (path ^ ": format " ^ Json.to_string ("format" @: data) ^ ", not 1"));
    List.filter
      (fun entry ->
        "ffi" @: entry = Json.String ffi_name
        && version_included ("versions" @: entry)
        && match "abis" @: entry with Json.Null -> true | abis -> List.mem (Json.String abi) (Json.items abis))
      (Json.items ("faults" @: data))

(* ------------------------------------------------------------ main *)

let options () =
  let names = [ "library"; "layout"; "cases"; "results"; "known-faults" ] in
  let variable name = "FFIREF_" ^ String.uppercase_ascii (String.map (function '-' -> '_' | c -> c) name) in
  let paths = Hashtbl.create 8 in
  List.iter (fun n -> match Sys.getenv_opt (variable n) with Some v -> Hashtbl.replace paths n v | None -> ()) names;
  let explicit = ref (Hashtbl.mem paths "known-faults") in
  let usage = "usage: runner.bc --library PATH --layout PATH --cases PATH [--results PATH] [--known-faults PATH]" in
  let rec parse = function
    | [] -> ()
    | arg :: rest when String.length arg > 2 && String.sub arg 0 2 = "--" -> (
        let body = String.sub arg 2 (String.length arg - 2) in
        let name, value, rest =
          match String.index_opt body '=' with
          | Some i -> (String.sub body 0 i, String.sub body (i + 1) (String.length body - i - 1), rest)
          | None -> ( match rest with v :: rest -> (body, v, rest) | [] -> raise (Setup usage))
        in
        if not (List.mem name names) then raise (Setup usage);
        if name = "known-faults" then explicit := true;
        Hashtbl.replace paths name value;
        parse rest)
    | arg :: _ -> raise (Setup ("unexpected argument: " ^ arg))
  in
  parse (List.tl (Array.to_list Sys.argv));
  List.iter
    (fun n ->
      match Hashtbl.find_opt paths n with
      | Some v when v <> "" -> ()
      | _ -> raise (Setup (Printf.sprintf "--%s or %s is needed" n (variable n))))
    [ "library"; "layout"; "cases" ];
  if not (Hashtbl.mem paths "known-faults") then
    Hashtbl.replace paths "known-faults"
      (Filename.concat (Filename.dirname Sys.executable_name) "../../conformance/known-faults.json");
  (Hashtbl.find_opt paths, !explicit)

(* Runs one case: None when it passed, else (reason, expected, actual). *)
let outcome code =
  match code () with
  | () -> None
  | exception Check_failed (what, expected, actual) ->
      Some (Printf.sprintf "%s: expected %s, got %s" what (Json.to_string expected) (Json.to_string actual), expected, actual)
  | exception Stack_overflow -> Some ("error: stack overflow", Json.Null, Json.Null)
  | exception e ->
      let message = match e with Failure m | Invalid_argument m -> m | e -> Printexc.to_string e in
      Some ("error: " ^ message, Json.Null, Json.Null)

let main () =
  let path, explicit_faults = options () in
  let get n = Option.get (path n) in
  let table = read_json (get "cases") in
  if "format" @: table <> Json.Number "1" then
    raise (Setup (get "cases" ^ ": format " ^ Json.to_string ("format" @: table) ^ ", not 1"));
  let layout = read_json (get "layout") in
  let abi = Json.text ("abi" @: layout) in
  let library = get "library" in
  let module Lib =
    (val try
           (module Ffiref.Load (struct
             let path = library
           end) : LIBRARY)
         with Dl.DL_error e -> raise (Setup e))
  in
  let faults = load_known_faults (get "known-faults") explicit_faults abi in
  let module R =
    Run
      (Lib)
      (struct
        let layout = layout
      end)
  in
  let cases = R.plan table in
  let names = List.map fst cases in
  let results = Option.map (fun p -> try open_out_bin p with Sys_error e -> raise (Setup e)) (path "results") in
  let counts = Hashtbl.create 4 in
  let count status = try Hashtbl.find counts status with Not_found -> 0 in
  let report ?(extra = []) name status reason =
    Hashtbl.replace counts status (count status + 1);
    let line =
      Json.Object
        ([ ("ffi", Json.String ffi_name); ("ffi_version", Json.String ffi_version); ("abi", Json.String abi);
           ("case", Json.String name); ("status", Json.String status); ("reason", Json.String reason) ]
        @ extra)
    in
    Option.iter
      (fun channel ->
        output_string channel (Json.to_string line ^ "\n");
        flush channel)
      results;
    if status <> "pass" then (
      let shown = match List.assoc_opt "failure" extra with Some (Json.String f) -> reason ^ " (this time: " ^ f ^ ")" | _ -> reason in
      print_string (String.uppercase_ascii status ^ " " ^ name ^ ": " ^ shown ^ "\n");
      flush stdout)
  in
  let skips = skips_for abi in
  let no_values = [ ("expected", Json.Null); ("actual", Json.Null) ] in
  List.iter
    (fun (pattern, _) ->
      if not (List.exists (names_case pattern) names) then report ~extra:no_values pattern "fail" "declared skip names no case")
    skips;
  List.iter
    (fun entry ->
      let pattern = Json.text ("case" @: entry) in
      if not (List.exists (names_case pattern) names) then
        report ~extra:no_values pattern "fail" "known fault entry names no case")
    faults;
  List.iter
    (fun (name, code) ->
      match List.find_opt (fun (pattern, _) -> names_case pattern name) skips with
      | Some (_, reason) -> report name "skip" reason
      | None -> (
          let entry = List.find_opt (fun e -> names_case (Json.text ("case" @: e)) name) faults in
          let reason e = Json.text ("reason" @: e) in
          match entry with
          | Some e when "crashes" @: e = Json.Bool true ->
              let evidence = "evidence" @: e in
              report name "known-fault" (reason e)
                ~extra:
                  [ ("failure", Json.String "not run: it crashes the process"); ("expected", "expected" @: evidence);
                    ("actual", "actual" @: evidence) ]
          | _ -> (
              match (entry, outcome code) with
              | Some e, Some (failure, expected, actual) ->
                  report name "known-fault" (reason e)
                    ~extra:[ ("failure", Json.String failure); ("expected", expected); ("actual", actual) ]
              | Some _, None ->
                  report name "fail" "passes: the known fault entry is out of date (narrow or remove it)" ~extra:no_values
              | None, Some (failure, expected, actual) ->
                  report name "fail" failure ~extra:[ ("expected", expected); ("actual", actual) ]
              | None, None -> report name "pass" "")))
    cases;
  Option.iter close_out results;
  let summary = Printf.sprintf "%d passed, %d failed" (count "pass") (count "fail") in
  let summary = if count "skip" > 0 then Printf.sprintf "%s, %d skipped" summary (count "skip") else summary in
  let summary =
    if count "known-fault" > 0 then Printf.sprintf "%s, %d known faults" summary (count "known-fault") else summary
  in
  print_string (summary ^ "\n");
  if count "fail" > 0 then 1 else 0

let () =
  let status =
    try main () with
    | Setup message ->
        prerr_string ("runner.bc: " ^ message ^ "\n");
        2
  in
  exit status
