(* SPDX-License-Identifier: MIT *)
(* Makes every call of the call shapes through OCaml ctypes (Foreign, over
   libffi) and reports what it sent and got back; conformance/judge_shapes.py
   judges.

     ocamlfind ocamlc -thread -package ctypes.foreign,threads.posix,yojson -linkpkg \
       ctypes_version.ml shapes.ml -o shapes.bc
     ocamlrun shapes.bc --library libffiref_shapes.so --shapes shapes-cases.json \
       --report FILE [--after CASE]

   Every type is made at run time from the cases file. Each C type is a view
   of its ctypes type onto the values as the cases write them (Json.t), so
   that a record is a structure of such views and a function of any
   signature is one Json.t typ after another, built and applied by [build].
   As runner.ml, this bytecode runs on 32-bit ocamlruns too: no integer here
   needs more than 31 bits. *)

open Ctypes

(* What ctypes cannot express, with the reason. *)
let skips =
  [ ( "feature:variadic",
      "Foreign.foreign takes a function type built with @-> and returning, which has no variable argument list; ctypes' \
       libffi stubs prepare every call with ffi_prep_cif (they call no ffi_prep_cif_var)" );
    ( "feature:long-double",
      "Foreign refuses a long double argument or result: Ctypes_static.Unsupported(\"libffi does not support passing \
       long double\")" );
    ( "feature:union",
      "Foreign refuses a union by value, alone or inside a record: Ctypes_static.Unsupported(\"libffi does not support \
       passing unions\")" );
    ( "feature:array",
      "Foreign refuses a record with an array member by value: Ctypes_static.Unsupported(\"libffi does not support \
       passing arrays\")" ) ]

(* ------------------------------------------------------------ JSON *)

module Json = struct
  (* Numbers keep their text, as Yojson.Raw reads them. *)
  type t = Null | Bool of bool | Number of string | String of string | Array of t list | Object of (string * t) list

  let rec of_raw : Yojson.Raw.t -> t = function
    | `Null -> Null
    | `Bool b -> Bool b
    | `Intlit s | `Floatlit s -> Number s
    | `Stringlit s -> String (Yojson.Safe.Util.to_string (Yojson.Safe.from_string s))
    | `List items -> Array (List.map of_raw items)
    | `Assoc members -> Object (List.map (fun (k, v) -> (k, of_raw v)) members)
    | `Tuple _ | `Variant _ -> failwith "JSON: a tuple or variant, which is not JSON"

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

  let items = function Array items -> items | v -> failwith ("not an array: " ^ to_string v)
  let text = function String s -> s | Number s -> s | v -> failwith ("not a string: " ^ to_string v)
end

let ( @: ) = Json.member

(* ------------------------------------------------------------ types *)

(* A ctypes type seen as the values the cases write. *)
let seen_as ty read write = view ~read ~write ty
let number to_string ty of_string = seen_as ty (fun v -> Json.Number (to_string v)) (fun j -> of_string (Json.text j))
let decimal to_string ty of_string = seen_as ty (fun v -> Json.String (to_string v)) (fun j -> of_string (Json.text j))

let scalars : (string * Json.t typ) list =
  [ ("int8_t", number string_of_int int8_t int_of_string);
    ("uint8_t", number Unsigned.UInt8.to_string uint8_t Unsigned.UInt8.of_string);
    ("int16_t", number string_of_int int16_t int_of_string);
    ("uint16_t", number Unsigned.UInt16.to_string uint16_t Unsigned.UInt16.of_string);
    ("int32_t", number Int32.to_string int32_t Int32.of_string);
    ("uint32_t", number Unsigned.UInt32.to_string uint32_t Unsigned.UInt32.of_string);
    ("int64_t", decimal Int64.to_string int64_t Int64.of_string);
    ("uint64_t", decimal Unsigned.UInt64.to_string uint64_t Unsigned.UInt64.of_string);
    ("size_t", decimal Unsigned.Size_t.to_string size_t Unsigned.Size_t.of_string);
    ("bool", seen_as bool (fun b -> Json.Bool b) (function Json.Bool b -> b | j -> failwith ("no bool: " ^ Json.to_string j)));
    ("char", number (fun c -> string_of_int (Char.code c)) char (fun s -> Char.chr (int_of_string s)));
    (* floating point as its bits, "0x" and 8 or 16 hex digits (a long double
       holds a double) *)
    ( "float",
      seen_as float
        (fun x -> Json.String (Printf.sprintf "0x%08lX" (Int32.bits_of_float x)))
        (fun j -> Int32.float_of_bits (Int32.of_string (Json.text j))) );
    ( "double",
      seen_as double
        (fun x -> Json.String (Printf.sprintf "0x%016LX" (Int64.bits_of_float x)))
        (fun j -> Int64.float_of_bits (Int64.of_string (Json.text j))) );
    ( "long double",
      seen_as ldouble
        (fun x -> Json.String (Printf.sprintf "0x%016LX" (Int64.bits_of_float (LDouble.to_float x))))
        (fun j -> LDouble.of_float (Int64.float_of_bits (Int64.of_string (Json.text j)))) );
    ( "pointer",
      seen_as (ptr void)
        (fun p -> Json.String (Printf.sprintf "%nu" (raw_address_of_ptr p)))
        (fun j -> ptr_of_raw_address (Nativeint.of_string ("0u" ^ Json.text j))) ) ]

(* A function type of any arity over Json.t values: the ctypes fn, how to
   apply a function of that type to a list of values, and how to make one
   from a function of a list. *)
type signature =
  | Fn : ('a -> 'b) fn * (('a -> 'b) -> Json.t list -> Json.t) * ((Json.t list -> Json.t) -> 'a -> 'b) -> signature

let rec build (args : Json.t typ list) (result : Json.t typ) : signature =
  let arity () = invalid_arg "a call with the wrong number of arguments" in
  match args with
  | [] -> invalid_arg "a function without arguments"
  | [ t ] -> Fn (t @-> returning result, (fun f -> function [ v ] -> f v | _ -> arity ()), fun k v -> k [ v ])
  | t :: rest ->
      let (Fn (fn, apply, make)) = build rest result in
      Fn (t @-> fn, (fun f -> function v :: vs -> apply (f v) vs | [] -> arity ()), fun k v -> make (fun vs -> k (v :: vs)))

module Shapes (C : sig
  val cases : Json.t
end) =
struct
  let records = "records" @: C.cases
  let callbacks = "callbacks" @: C.cases
  let is name table = Json.member name table <> Json.Null

  (* What the callback of the call under way does with its arguments; and the
     OCaml function ctypes made a C pointer of, kept from the collector. *)
  let answer : (Json.t list -> Json.t) ref = ref (fun _ -> Json.Null)
  let kept : Obj.t ref = ref (Obj.repr ())
  let made : (string, Json.t typ) Hashtbl.t = Hashtbl.create 64

  let rec typ name : Json.t typ =
    match List.assoc_opt name scalars with
    | Some t -> t
    | None -> (
        match Hashtbl.find_opt made name with
        | Some t -> t
        | None ->
            let t = if is name records then record name (name @: records) else callback (name @: callbacks) in
            Hashtbl.replace made name t;
            t)

  (* A record as the list of its members' values (a union's first member
     only); an array member as the list of its elements. *)
  and record name description =
    let member_typ m =
      let t = typ (Json.text ("type" @: m)) in
      match "count" @: m with
      | Json.Null -> t
      | count ->
          let n = int_of_string (Json.text count) in
          seen_as (array n t) (fun a -> Json.Array (CArray.to_list a)) (fun j -> CArray.of_list t (Json.items j))
    in
    let members = Json.items ("members" @: description) in
    let union = "kind" @: description = Json.String "union" in
    let make_fields s = List.map (fun m -> field s (Json.text ("name" @: m)) (member_typ m)) members in
    let seen_fields fields = if union then [ List.hd fields ] else fields in
    let of_list ty make fields =
      seen_as ty
        (fun v -> Json.Array (List.map (getf v) (seen_fields fields)))
        (fun j ->
          let v = make () in
          List.iter2 (setf v) (seen_fields fields) (Json.items j);
          v)
    in
    if union then (
      let s : unit union typ = Ctypes.union name in
      let fields = make_fields s in
      seal s;
      of_list s (fun () -> make s) fields)
    else
      let s : unit structure typ = structure name in
      let fields = make_fields s in
      seal s;
      of_list s (fun () -> make s) fields

  (* A callback type: a C function pointer made of !answer. *)
  and callback description =
    let (Fn (fn, _, make)) =
      build (List.map (fun t -> typ (Json.text t)) (Json.items ("args" @: description))) (typ (Json.text ("result" @: description)))
    in
    seen_as (Foreign.funptr fn)
      (fun _ -> Json.Null)
      (fun _ ->
        let f = make (fun args -> !answer args) in
        kept := Obj.repr f;
        f)

  let library_of path = Dl.dlopen ~filename:path ~flags:[ Dl.RTLD_NOW; Dl.RTLD_LOCAL ]

  let call library seen case =
    let name = Json.text ("function" @: case) in
    let function_ = name @: ("functions" @: C.cases) in
    let types = List.map Json.text (Json.items ("args" @: function_)) in
    let (Fn (fn, apply, _)) = build (List.map typ types) (typ (Json.text ("result" @: function_))) in
    let native = Foreign.foreign ~from:library name fn in
    let received = ref None in
    let result_value = "result" @: ("callback" @: case) in
    (answer :=
       fun args ->
         received := Some (Json.Array args);
         result_value);
    let result = apply native (Json.items ("args" @: case)) in
    let text = seen () in
    kept := Obj.repr ();
    [ ("result", result); ("seen", Json.String text) ]
    @ match !received with Some args -> [ ("callback", args) ] | None -> []
end

(* ------------------------------------------------------------ main *)

let glob_match pattern text =
  let rec go p i =
    if p = String.length pattern then i = String.length text
    else if pattern.[p] = '*' then go (p + 1) i || (i < String.length text && go p (i + 1))
    else i < String.length text && (pattern.[p] = '?' || pattern.[p] = text.[i]) && go (p + 1) (i + 1)
  in
  go 0 0

let skipped cases case pattern =
  let prefix = "feature:" in
  let n = String.length prefix in
  if String.length pattern > n && String.sub pattern 0 n = prefix then
    let features = "features" @: (Json.text ("function" @: case) @: ("functions" @: cases)) in
    List.mem (Json.String (String.sub pattern n (String.length pattern - n))) (Json.items features)
  else glob_match pattern (Json.text ("name" @: case))

let options () =
  let names = [ "library"; "shapes"; "report"; "after" ] in
  let rec parse acc = function
    | [] -> acc
    | arg :: value :: rest when String.length arg > 2 && List.mem (String.sub arg 2 (String.length arg - 2)) names ->
        parse ((String.sub arg 2 (String.length arg - 2), value) :: acc) rest
    | arg :: _ -> failwith ("unexpected argument: " ^ arg)
  in
  let options = parse [] (List.tl (Array.to_list Sys.argv)) in
  List.iter (fun n -> if not (List.mem_assoc n options) then failwith ("--" ^ n ^ " is needed")) [ "library"; "shapes"; "report" ];
  options

let main () =
  let options = options () in
  let cases = Json.of_raw (Yojson.Raw.from_file (List.assoc "shapes" options)) in
  if "format" @: cases <> Json.Number "1" then failwith "the cases file is not format 1";
  let module S = Shapes (struct
    let cases = cases
  end) in
  let library = S.library_of (List.assoc "library" options) in
  let seen = Foreign.foreign ~from:library (Json.text ("seen" @: cases)) (void @-> returning string) in
  let all = Json.items ("cases" @: cases) in
  let todo =
    match List.assoc_opt "after" options with
    | None -> all
    | Some after ->
        let rec from = function [] -> [] | c :: rest -> if "name" @: c = Json.String after then rest else from rest in
        from all
  in
  let report = open_out_bin (List.assoc "report" options) in
  let write line =
    output_string report (Json.to_string (Json.Object line));
    output_char report '\n';
    flush report
  in
  write
    [ ("ffi_version", Json.String Ctypes_version.version);
      ("skips", Json.Object (List.map (fun (p, r) -> (p, Json.String r)) skips)) ];
  List.iter
    (fun case ->
      let name = "name" @: case in
      match List.find_opt (skipped cases case) (List.map fst skips) with
      | Some pattern -> write [ ("case", name); ("status", Json.String "skip"); ("reason", Json.String (List.assoc pattern skips)) ]
      | None -> (
          match S.call library seen case with
          | line -> write ([ ("case", name); ("status", Json.String "called") ] @ line)
          | exception e ->
              let message = match e with Failure m | Invalid_argument m -> m | e -> Printexc.to_string e in
              write [ ("case", name); ("status", Json.String "error"); ("reason", Json.String message) ]))
    todo;
  close_out report

let () =
  try main ()
  with e ->
    prerr_endline ("shapes.ml: " ^ match e with Failure m -> m | e -> Printexc.to_string e);
    exit 2
