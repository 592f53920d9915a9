{ SPDX-License-Identifier: MIT

  ffiref for Free Pascal: the library is loaded by path at run time through
  dynlibs, not linked. Copy this unit beside your program:

    uses ffiref;
    var lib: TFfiref;
    begin
      lib := TFfiref.Create('/path/to/libffiref.so');
      WriteLn(lib.sumStdCall(2, 3));
      lib.Free;
    end.

  The packed records are packed records; BitStructure is a bitpacked record,
  which Free Pascal fills as GCC fills the C bit-fields: from bit 0 of byte 0
  upwards on little-endian ABIs, from bit 7 of byte 0 downwards on big-endian
  ones (1, 1, 1, 1, 783 is 4B 0F 03 on x86-64, A5 C3 C0 on powerpc).

  On powerpc-linux glibc gives a Free Pascal program its glibc 2.0 stdio
  streams (the program defines no _IO_stdin_used), which fflush(nil) does not
  reach: to see what the library printed before the program ends, flush
  libc's stdout by name. }
unit ffiref;

{$mode objfpc}{$H+}
{$packrecords c}

interface

uses dynlibs, SysUtils;

type
  { wchar_t on Linux: a UTF-32 code point. }
  TWChar = UInt32;
  PWChar = ^TWChar;

  PSampleStructure = ^TSampleStructure;
  TSampleStructure = packed record
    firstByte: Int8;
    halfword: Int16;
    firstWord: Int32;
    secondWord: Int32;
    secondByte: Int8;
    thirdWord: Int32;
    singleFloat: Single;
    firstDoubleword: Double;
    secondDoubleword: Double;
  end;

  TUnionContent = packed record
    case Integer of
      0: (intValue: Int32);
      1: (floatValue: Single);
      2: (bytes: array[0..3] of UInt8);
  end;

  PUnionStructure = ^TUnionStructure;
  TUnionStructure = packed record
    tag: UInt8;
    content: TUnionContent;
  end;

  PBitStructure = ^TBitStructure;
  TBitStructure = bitpacked record
    oneBit: 0..1;
    twoBitsA: 0..3;
    threeBits: 0..7;
    twoBitsB: 0..3;
    tenBits: 0..1023;
  end;

  PInt32 = ^Int32;
  PPInt32 = ^PInt32;

  PKeyValueStructure = ^TKeyValueStructure;
  TKeyValueStructure = record
    key: PInt32;
    value: PChar;
  end;

  PLinkedStructure = ^TLinkedStructure;
  TLinkedStructure = record
    value: Int32;
    next: PLinkedStructure;
  end;

  TCalculateSumCallback = function(operand: Int32): Int32; cdecl;
  TCreateArrayCallback = procedure(first, second, third: Int32; slot: PPInt32); cdecl;
  TFillArrayCallback = procedure(start, count: Int32; arr: PInt32); cdecl;

  EFfiref = class(Exception);

  { The loaded library and its exports, valid while the object lives. }
  TFfiref = class
  private
    FHandle: TLibHandle;
    function Resolve(const name: string): Pointer;
  public
    { char _data[13]. }
    data: PChar;
    sumStdCall: function(a, b: Int32): Int32; cdecl;
    printStringCdeclCall: function(text: PChar): Int32; cdecl;
    copySampleStructure: procedure(source, destination: PSampleStructure); cdecl;
    copyUnionStructure: procedure(source, destination: PUnionStructure); cdecl;
    calculateSunFromBitStructure: function(rec: PBitStructure): Int32; cdecl;
    fillKeyValueStructure: procedure(rec: PKeyValueStructure); cdecl;
    findValueByKey: function(records: PKeyValueStructure; count, key: Int32): PChar; cdecl;
    fillLinkedStructures: procedure(head: PLinkedStructure); cdecl;
    findMinimum: function(arr: PDouble; count: Int32): Double; cdecl;
    removeDuplicates: procedure(arr: PDouble; count: PInt32); cdecl;
    calculateSum: function(callback: TCalculateSumCallback; operand: Int32): Int32; cdecl;
    createArray: function(first, second, third: Int32; callback: TCreateArrayCallback): PInt32; cdecl;
    fillArray: function(start, count: Int32; callback: TFillArrayCallback): Int32; cdecl;
    removeDuplicatesFromString: procedure(input: PChar; output: PPChar); cdecl;
    findLongest: function(list: PWChar): PWChar; cdecl;
    convert: procedure(list: PWChar; output: PChar); cdecl;
    { The C++ runtime's operator delete(void * ) and operator delete[](void * ),
      for the nodes of fillLinkedStructures and the string of
      removeDuplicatesFromString. }
    operatorDelete: procedure(p: Pointer); cdecl;
    operatorDeleteArray: procedure(p: Pointer); cdecl;
    constructor Create(const path: string);
    destructor Destroy; override;
    { Any symbol of the library by name, nil when it has none. }
    function Address(const name: string): Pointer;
  end;

const
  DataSize = 13;
  ExportNames: array[0..16] of string = ('_data', 'sumStdCall', 'printStringCdeclCall',
    'copySampleStructure', 'copyUnionStructure', 'calculateSunFromBitStructure',
    'fillKeyValueStructure', 'findValueByKey', 'fillLinkedStructures', 'findMinimum',
    'removeDuplicates', 'calculateSum', 'createArray', 'fillArray',
    'removeDuplicatesFromString', 'findLongest', 'convert');

{ A wide string list in memory: each string and its zero, then one more zero. }
function WideList(const strings: array of UnicodeString): specialize TArray<TWChar>;
{ The code points of a zero-terminated wide string. }
function ReadWide(s: PWChar): specialize TArray<TWChar>;
{ The code points of a string (a surrogate pair is one). }
function CodePoints(const s: UnicodeString): specialize TArray<TWChar>;

implementation

constructor TFfiref.Create(const path: string);
begin
  FHandle := LoadLibrary(path);
  if FHandle = NilHandle then
    raise EFfiref.CreateFmt('cannot load %s: %s', [path, GetLoadErrorStr]);
  data := Resolve('_data');
  Pointer(sumStdCall) := Resolve('sumStdCall');
  Pointer(printStringCdeclCall) := Resolve('printStringCdeclCall');
  Pointer(copySampleStructure) := Resolve('copySampleStructure');
  Pointer(copyUnionStructure) := Resolve('copyUnionStructure');
  Pointer(calculateSunFromBitStructure) := Resolve('calculateSunFromBitStructure');
  Pointer(fillKeyValueStructure) := Resolve('fillKeyValueStructure');
  Pointer(findValueByKey) := Resolve('findValueByKey');
  Pointer(fillLinkedStructures) := Resolve('fillLinkedStructures');
  Pointer(findMinimum) := Resolve('findMinimum');
  Pointer(removeDuplicates) := Resolve('removeDuplicates');
  Pointer(calculateSum) := Resolve('calculateSum');
  Pointer(createArray) := Resolve('createArray');
  Pointer(fillArray) := Resolve('fillArray');
  Pointer(removeDuplicatesFromString) := Resolve('removeDuplicatesFromString');
  Pointer(findLongest) := Resolve('findLongest');
  Pointer(convert) := Resolve('convert');
  { dlsym on the library's handle searches its dependencies too. }
  Pointer(operatorDelete) := Resolve('_ZdlPv');
  Pointer(operatorDeleteArray) := Resolve('_ZdaPv');
end;

destructor TFfiref.Destroy;
begin
  if FHandle <> NilHandle then
    UnloadLibrary(FHandle);
  inherited Destroy;
end;

function TFfiref.Address(const name: string): Pointer;
begin
  Result := GetProcedureAddress(FHandle, name);
end;

function TFfiref.Resolve(const name: string): Pointer;
begin
  Result := Address(name);
  if Result = nil then
    raise EFfiref.CreateFmt('the library has no symbol %s', [name]);
end;

function CodePoints(const s: UnicodeString): specialize TArray<TWChar>;
var
  i, n: Integer;
  unit_: TWChar;
begin
  Result := nil;
  SetLength(Result, Length(s));
  n := 0;
  i := 1;
  while i <= Length(s) do
  begin
    unit_ := Ord(s[i]);
    if (unit_ >= $D800) and (unit_ < $DC00) and (i < Length(s)) and (Ord(s[i + 1]) >= $DC00) and
       (Ord(s[i + 1]) < $E000) then
    begin
      unit_ := $10000 + ((unit_ - $D800) shl 10) + (Ord(s[i + 1]) - $DC00);
      Inc(i);
    end;
    Result[n] := unit_;
    Inc(n);
    Inc(i);
  end;
  SetLength(Result, n);
end;

function WideList(const strings: array of UnicodeString): specialize TArray<TWChar>;
var
  s: UnicodeString;
  point: TWChar;
  n: Integer;
begin
  Result := nil;
  n := 0;
  for s in strings do
  begin
    for point in CodePoints(s) do
    begin
      SetLength(Result, n + 1);
      Result[n] := point;
      Inc(n);
    end;
    SetLength(Result, n + 1);
    Result[n] := 0;
    Inc(n);
  end;
  SetLength(Result, n + 1);
  Result[n] := 0;
end;

function ReadWide(s: PWChar): specialize TArray<TWChar>;
var
  n: Integer;
begin
  Result := nil;
  n := 0;
  while s[n] <> 0 do
    Inc(n);
  SetLength(Result, n);
  if n > 0 then
    Move(s^, Result[0], n * SizeOf(TWChar));
end;

end.
