{ SPDX-License-Identifier: MIT

  Runs ffiref's case table through the Free Pascal binding (ffiref.pas,
  dynlibs), in this one process.

    runner --library PREFIX/lib/libffiref.so
      --layout PREFIX/share/ffiref/ffiref-layout-TRIPLE.json
      --cases PREFIX/share/ffiref/cases.json [--results out.jsonl] [--known-faults F]

  Every path falls back to FFIREF_LIBRARY, FFIREF_LAYOUT, FFIREF_CASES,
  FFIREF_RESULTS and FFIREF_KNOWN_FAULTS. Exit status: 0 when no case
  failed, 1 when one did, 2 when the run could not start. }
program runner;

{$mode objfpc}{$H+}
{$packrecords c}

uses
  SysUtils, Classes, Math, StrUtils, BaseUnix, fpjson, jsonparser, ffiref;

const
  FfiName = 'fpc';
  FfiVersion = {$I %FPCVERSION%};
  SourceDir = {$I %FFIREF_SOURCE_DIR%};
  { glibc's LC_CTYPE. }
  LC_CTYPE = 0;

function fflush(stream: Pointer): LongInt; cdecl; external 'c';
function setlocale(category: LongInt; locale: PChar): PChar; cdecl; external 'c';

type
  TByteArray = array of Byte;

  { A check that did not hold, with the values results show. }
  ECheckFailed = class(Exception)
    What: string;
    Expected, Actual: TJSONData;
    constructor Make(const aWhat: string; aExpected, aActual: TJSONData);
    destructor Destroy; override;
  end;

  TSkip = record
    pattern, reason: string;
  end;

var
  { Cases Free Pascal cannot express, with the reason. None. }
  Skips: array of TSkip = nil;

constructor ECheckFailed.Make(const aWhat: string; aExpected, aActual: TJSONData);
begin
  inherited CreateFmt('%s: expected %s, got %s', [aWhat, aExpected.AsJSON, aActual.AsJSON]);
  What := aWhat;
  Expected := aExpected;
  Actual := aActual;
end;

destructor ECheckFailed.Destroy;
begin
  Expected.Free;
  Actual.Free;
  inherited Destroy;
end;

{ ---------------------------------------------------------------- values }

function JStr(const s: string): TJSONData;
begin
  Result := TJSONString.Create(s);
end;

function JInt(i: Int64): TJSONData;
begin
  Result := TJSONInt64Number.Create(i);
end;

{ Takes both values; frees them when they agree. }
procedure Check(const what: string; expected, actual: TJSONData);
begin
  if expected.AsJSON <> actual.AsJSON then
    raise ECheckFailed.Make(what, expected, actual);
  expected.Free;
  actual.Free;
end;

function Hex(const bytes: array of Byte): string;
var
  i: Integer;
begin
  Result := '';
  for i := 0 to High(bytes) do
  begin
    if i > 0 then
      Result := Result + ' ';
    Result := Result + IntToHex(bytes[i], 2);
  end;
end;

function BytesAt(p: Pointer; count: Integer): TByteArray;
begin
  Result := nil;
  SetLength(Result, count);
  if count > 0 then
    Move(p^, Result[0], count);
end;

procedure CheckBytes(const what: string; const expected, actual: array of Byte);
begin
  Check(what, JStr(Hex(expected)), JStr(Hex(actual)));
end;

function Unhex(v: TJSONData): TByteArray;
var
  text: string;
  i, count: Integer;
begin
  if (v = nil) or (v.JSONType <> jtString) then
    raise Exception.Create('not hexadecimal bytes');
  text := v.AsString;
  count := (Length(text) + 1) div 3;
  Result := nil;
  SetLength(Result, count);
  for i := 0 to count - 1 do
  begin
    if not (text[i * 3 + 1] in ['0'..'9', 'A'..'F']) or not (text[i * 3 + 2] in ['0'..'9', 'A'..'F']) or
       ((i < count - 1) and (text[i * 3 + 3] <> ' ')) then
      raise Exception.CreateFmt('not hexadecimal bytes: "%s"', [text]);
    Result[i] := StrToInt('$' + Copy(text, i * 3 + 1, 2));
  end;
  if Length(text) <> count * 3 - Ord(count > 0) then
    raise Exception.CreateFmt('not hexadecimal bytes: "%s"', [text]);
end;

function IsInteger(v: TJSONData): Boolean;
begin
  Result := (v <> nil) and (v.JSONType = jtNumber) and (TJSONNumber(v).NumberType in [ntInteger, ntInt64]);
end;

function Int32Of(v: TJSONData): Int32;
begin
  if not IsInteger(v) or (v.AsInt64 < Low(Int32)) or (v.AsInt64 > High(Int32)) then
    raise Exception.Create('not a 32-bit integer');
  Result := v.AsInt64;
end;

{ The digits of a double or float written as its bits ("0x" and 16 or 8 digits), else ''. }
function BitsOf(v: TJSONData): string;
var
  text: string;
  i: Integer;
begin
  Result := '';
  if (v = nil) or (v.JSONType <> jtString) then
    Exit;
  text := v.AsString;
  if (Copy(text, 1, 2) <> '0x') or not (Length(text) in [10, 18]) then
    Exit;
  for i := 3 to Length(text) do
    if not (UpCase(text[i]) in ['0'..'9', 'A'..'F']) then
      Exit;
  Result := UpperCase(Copy(text, 3, 16));
end;

function DoubleBits(x: Double): QWord;
begin
  Move(x, Result, 8);
end;

function SingleBits(x: Single): LongWord;
begin
  Move(x, Result, 4);
end;

function DoubleFromBits(bits: QWord): Double;
begin
  Move(bits, Result, 8);
end;

function SingleFromBits(bits: LongWord): Single;
begin
  Move(bits, Result, 4);
end;

{ A double of the table; a float's bits give that float. }
function DoubleOf(v: TJSONData): Double;
var
  digits: string;
begin
  if (v <> nil) and (v.JSONType = jtNumber) then
    Exit(v.AsFloat);
  digits := BitsOf(v);
  if Length(digits) = 16 then
    Exit(DoubleFromBits(StrToQWord('$' + digits)));
  if Length(digits) = 8 then
    Exit(SingleFromBits(StrToQWord('$' + digits)));
  if (v = nil) or (v.JSONType <> jtString) then
    raise Exception.Create('not a double');
  case v.AsString of
    'nan': Result := NaN;
    'inf': Result := Infinity;
    '-inf': Result := NegInfinity;
    '-0': Result := DoubleFromBits(QWord($8000000000000000));
  else
    raise Exception.CreateFmt('not a double: %s', [v.AsJSON]);
  end;
end;

{ A float of the table: its bits go into memory as they are. }
function SingleOf(v: TJSONData): Single;
var
  digits: string;
begin
  digits := BitsOf(v);
  if Length(digits) = 8 then
    Result := SingleFromBits(StrToQWord('$' + digits))
  else
    Result := DoubleOf(v);
end;

function Negative(x: Double): Boolean;
begin
  Result := DoubleBits(x) shr 63 = 1;
end;

function ShowDouble(x: Double): TJSONData;
begin
  if IsNan(x) then
    Result := JStr('nan')
  else if IsInfinite(x) then
    Result := JStr(IfThen(x > 0, 'inf', '-inf'))
  else if (x = 0) and Negative(x) then
    Result := JStr('-0')
  else
    Result := TJSONFloatNumber.Create(x);
end;

function SameDouble(a, b: Double): Boolean;
begin
  if IsNan(a) or IsNan(b) then
    Exit(IsNan(a) and IsNan(b));
  Result := (a = b) and (Negative(a) = Negative(b));
end;

{ A double read back against the table's value: bit for bit where the table gives bits. }
procedure CheckDouble(const what: string; expected: TJSONData; actual: Double);
var
  digits: string;
  want: Double;
begin
  digits := BitsOf(expected);
  if digits <> '' then
  begin
    Check(what, JStr('0x' + digits), JStr('0x' + IntToHex(DoubleBits(actual), 16)));
    Exit;
  end;
  want := DoubleOf(expected);
  if not SameDouble(want, actual) then
    raise ECheckFailed.Make(what, ShowDouble(want), ShowDouble(actual));
end;

{ A float read back: its bits where the table gives a float's bits. }
procedure CheckSingle(const what: string; expected: TJSONData; actual: Single);
var
  digits: string;
  want: Single;
begin
  digits := BitsOf(expected);
  if Length(digits) = 8 then
  begin
    Check(what, JStr('0x' + digits), JStr('0x' + IntToHex(SingleBits(actual), 8)));
    Exit;
  end;
  want := DoubleOf(expected);
  if not SameDouble(want, actual) then
    raise ECheckFailed.Make(what, ShowDouble(want), ShowDouble(actual));
end;

function ShowAddress(p: Pointer): string;
begin
  if p = nil then
    Result := 'null'
  else
    Result := '0x' + LowerCase(IntToHex(PtrUInt(p), 1));
end;

{ ---------------------------------------------------------------- case data }

function Key(c: TJSONData; const name: string): TJSONData;
begin
  Result := nil;
  if c is TJSONObject then
    Result := TJSONObject(c).Find(name);
  if Result = nil then
    raise Exception.CreateFmt('missing key %s', [name]);
end;

{ A case holds its name, required and exactly one of each either pair (KEY, KEY_hex). }
procedure Keys(c: TJSONObject; const required, either: array of string);
var
  i: Integer;
  name, e: string;
  known: Boolean;
begin
  for i := 0 to c.Count - 1 do
  begin
    name := c.Names[i];
    { on_windows applies on Windows ABIs only, where this runner never runs. }
    known := (name = 'name') or (name = 'on_windows');
    for e in required do
      known := known or (name = e);
    for e in either do
      known := known or (name = e) or (name = e + '_hex');
    if not known then
      raise Exception.CreateFmt('unknown key %s', [name]);
  end;
  for e in required do
    Key(c, e);
  for e in either do
    if (c.Find(e) = nil) = (c.Find(e + '_hex') = nil) then
      raise Exception.CreateFmt('needs exactly one of %s, %s_hex', [e, e]);
end;

function AsciiBytes(v: TJSONData; const name: string): TByteArray;
var
  text: string;
  ch: Char;
begin
  if v.JSONType <> jtString then
    raise Exception.CreateFmt('%s is not a string', [name]);
  text := v.AsString;
  for ch in text do
    if not (Ord(ch) in [1..127]) then
      raise Exception.CreateFmt('%s is not ASCII without a zero', [name]);
  Result := BytesAt(PChar(text), Length(text));
end;

{ A narrow string's bytes, as ASCII (KEY) or hexadecimal (KEY_hex). }
function Narrow(c: TJSONObject; const name: string): TByteArray;
begin
  if c.Find(name) <> nil then
    Result := AsciiBytes(c.Find(name), name)
  else
    Result := Unhex(Key(c, name + '_hex'));
end;

{ Zero-terminated: a narrow string never holds a zero byte. }
function CString(const bytes: TByteArray): TByteArray;
var
  b: Byte;
begin
  for b in bytes do
    if b = 0 then
      raise Exception.Create('a narrow string holds no zero byte');
  Result := Copy(bytes);
  SetLength(Result, Length(bytes) + 1);
  Result[Length(bytes)] := 0;
end;

function ArrayOf(c: TJSONData; const name: string): TJSONArray;
begin
  if Key(c, name).JSONType <> jtArray then
    raise Exception.CreateFmt('%s is not an array', [name]);
  Result := TJSONArray(Key(c, name));
end;

function ObjectOf(c: TJSONData; const name: string): TJSONObject;
begin
  if Key(c, name).JSONType <> jtObject then
    raise Exception.CreateFmt('%s is not an object', [name]);
  Result := TJSONObject(Key(c, name));
end;

function Int32s(c: TJSONData; const name: string): specialize TArray<Int32>;
var
  i: Integer;
begin
  Result := nil;
  SetLength(Result, ArrayOf(c, name).Count);
  for i := 0 to High(Result) do
    Result[i] := Int32Of(ArrayOf(c, name)[i]);
end;

function Doubles(c: TJSONData; const name: string): specialize TArray<Double>;
var
  i: Integer;
begin
  Result := nil;
  SetLength(Result, ArrayOf(c, name).Count);
  for i := 0 to High(Result) do
    Result[i] := DoubleOf(ArrayOf(c, name)[i]);
end;

function Int32Json(const values: array of Int32): TJSONArray;
var
  v: Int32;
begin
  Result := TJSONArray.Create;
  for v in values do
    Result.Add(v);
end;

function WideStrings(c: TJSONData; const name: string): specialize TArray<UnicodeString>;
var
  i: Integer;
begin
  Result := nil;
  SetLength(Result, ArrayOf(c, name).Count);
  for i := 0 to High(Result) do
    Result[i] := UTF8Decode(ArrayOf(c, name).Strings[i]);
end;

{ ---------------------------------------------------------------- records }

type
  TPlace = record
    name: string;
    offset, size: PtrUInt;
  end;
  TPlaces = array of TPlace;

  { A record after a byte: where C puts it tells its alignment. }
  TSampleProbe = record pad: Byte; r: TSampleStructure; end;
  TUnionProbe = record pad: Byte; r: TUnionStructure; end;
  TKeyValueProbe = record pad: Byte; r: TKeyValueStructure; end;
  TLinkedProbe = record pad: Byte; r: TLinkedStructure; end;
  TBitProbe = record pad: Byte; r: TBitStructure; end;
  TBitPair = array[0..1] of TBitStructure;

function Place(const name: string; base, field: Pointer; size: PtrUInt): TPlace;
begin
  Result.name := name;
  Result.offset := PtrUInt(field) - PtrUInt(base);
  Result.size := size;
end;

{ Size, alignment and fields of a record as the binding declares it. }
procedure DeclaredRecord(const name: string; out size, alignment: PtrUInt; out places: TPlaces);
var
  s: TSampleStructure;
  u: TUnionStructure;
  k: TKeyValueStructure;
  l: TLinkedStructure;
  sp: TSampleProbe;
  up: TUnionProbe;
  kp: TKeyValueProbe;
  lp: TLinkedProbe;
begin
  places := nil;
  case name of
    'SampleStructure':
      begin
        size := SizeOf(s);
        alignment := PtrUInt(@sp.r) - PtrUInt(@sp);
        places := [Place('firstByte', @s, @s.firstByte, SizeOf(s.firstByte)),
                   Place('halfword', @s, @s.halfword, SizeOf(s.halfword)),
                   Place('firstWord', @s, @s.firstWord, SizeOf(s.firstWord)),
                   Place('secondWord', @s, @s.secondWord, SizeOf(s.secondWord)),
                   Place('secondByte', @s, @s.secondByte, SizeOf(s.secondByte)),
                   Place('thirdWord', @s, @s.thirdWord, SizeOf(s.thirdWord)),
                   Place('singleFloat', @s, @s.singleFloat, SizeOf(s.singleFloat)),
                   Place('firstDoubleword', @s, @s.firstDoubleword, SizeOf(s.firstDoubleword)),
                   Place('secondDoubleword', @s, @s.secondDoubleword, SizeOf(s.secondDoubleword))];
      end;
    'UnionStructure':
      begin
        size := SizeOf(u);
        alignment := PtrUInt(@up.r) - PtrUInt(@up);
        places := [Place('tag', @u, @u.tag, SizeOf(u.tag)), Place('content', @u, @u.content, SizeOf(u.content)),
                   Place('content.intValue', @u.content, @u.content.intValue, SizeOf(u.content.intValue)),
                   Place('content.floatValue', @u.content, @u.content.floatValue, SizeOf(u.content.floatValue)),
                   Place('content.bytes', @u.content, @u.content.bytes, SizeOf(u.content.bytes))];
      end;
    'KeyValueStructure':
      begin
        size := SizeOf(k);
        alignment := PtrUInt(@kp.r) - PtrUInt(@kp);
        places := [Place('key', @k, @k.key, SizeOf(k.key)), Place('value', @k, @k.value, SizeOf(k.value))];
      end;
    'LinkedStructure':
      begin
        size := SizeOf(l);
        alignment := PtrUInt(@lp.r) - PtrUInt(@lp);
        places := [Place('value', @l, @l.value, SizeOf(l.value)), Place('next', @l, @l.next, SizeOf(l.next))];
      end;
  else
    raise Exception.CreateFmt('no declaration of record %s', [name]);
  end;
end;

procedure SetSampleField(var r: TSampleStructure; const field: string; v: TJSONData);

  function Ranged(low, high: Int64): Int64;
  begin
    if not IsInteger(v) or (v.AsInt64 < low) or (v.AsInt64 > high) then
      raise Exception.CreateFmt('%s: not an integer of its range', [field]);
    Result := v.AsInt64;
  end;

begin
  case field of
    'firstByte': r.firstByte := Ranged(-128, 127);
    'halfword': r.halfword := Ranged(-32768, 32767);
    'firstWord': r.firstWord := Int32Of(v);
    'secondWord': r.secondWord := Int32Of(v);
    'secondByte': r.secondByte := Ranged(-128, 127);
    'thirdWord': r.thirdWord := Int32Of(v);
    'singleFloat': r.singleFloat := SingleOf(v);
    'firstDoubleword': r.firstDoubleword := DoubleOf(v);
    'secondDoubleword': r.secondDoubleword := DoubleOf(v);
  else
    raise Exception.CreateFmt('SampleStructure has no field %s', [field]);
  end;
end;

procedure CheckSampleField(const r: TSampleStructure; const field: string; v: TJSONData);
var
  what: string;
begin
  what := field + ' read back';
  case field of
    'firstByte': Check(what, v.Clone, JInt(r.firstByte));
    'halfword': Check(what, v.Clone, JInt(r.halfword));
    'firstWord': Check(what, v.Clone, JInt(r.firstWord));
    'secondWord': Check(what, v.Clone, JInt(r.secondWord));
    'secondByte': Check(what, v.Clone, JInt(r.secondByte));
    'thirdWord': Check(what, v.Clone, JInt(r.thirdWord));
    'singleFloat': CheckSingle(what, v, r.singleFloat);
    'firstDoubleword': CheckDouble(what, v, r.firstDoubleword);
    'secondDoubleword': CheckDouble(what, v, r.secondDoubleword);
  else
    raise Exception.CreateFmt('SampleStructure has no field %s', [field]);
  end;
end;

{ The tag, or a member of the union (content.intValue or intValue). }
procedure SetUnionField(var r: TUnionStructure; field: string; v: TJSONData);
var
  i: Integer;
begin
  if Copy(field, 1, 8) = 'content.' then
    Delete(field, 1, 8);
  case field of
    'tag':
      begin
        if not IsInteger(v) or (v.AsInt64 < 0) or (v.AsInt64 > 255) then
          raise Exception.Create('tag: not a byte');
        r.tag := v.AsInt64;
      end;
    'intValue': r.content.intValue := Int32Of(v);
    'floatValue': r.content.floatValue := SingleOf(v);
    'bytes':
      begin
        if (v.JSONType <> jtArray) or (v.Count <> 4) then
          raise Exception.Create('bytes: four bytes');
        for i := 0 to 3 do
        begin
          if not IsInteger(v.Items[i]) or (v.Items[i].AsInt64 < 0) or (v.Items[i].AsInt64 > 255) then
            raise Exception.Create('bytes: four bytes');
          r.content.bytes[i] := v.Items[i].AsInt64;
        end;
      end;
  else
    raise Exception.CreateFmt('UnionStructure has no member %s', [field]);
  end;
end;

procedure CheckUnionField(const r: TUnionStructure; field: string; v: TJSONData);
var
  what: string;
  bytes: TJSONArray;
  b: Byte;
begin
  what := field + ' read back';
  if Copy(field, 1, 8) = 'content.' then
    Delete(field, 1, 8);
  case field of
    'tag': Check(what, v.Clone, JInt(r.tag));
    'intValue': Check(what, v.Clone, JInt(r.content.intValue));
    'floatValue': CheckSingle(what, v, r.content.floatValue);
    'bytes':
      begin
        bytes := TJSONArray.Create;
        for b in r.content.bytes do
          bytes.Add(b);
        Check(what, v.Clone, bytes);
      end;
  else
    raise Exception.CreateFmt('UnionStructure has no member %s', [field]);
  end;
end;

const
  BitNames: array[0..4] of string = ('oneBit', 'twoBitsA', 'threeBits', 'twoBitsB', 'tenBits');
  BitWidths: array[0..4] of Integer = (1, 2, 3, 2, 10);

function BitWidth(const field: string): Integer;
var
  i: Integer;
begin
  for i := 0 to High(BitNames) do
    if BitNames[i] = field then
      Exit(BitWidths[i]);
  raise Exception.CreateFmt('BitStructure has no field %s', [field]);
end;

{ Values wider than their field are cut to its width, as C does. }
procedure SetBitField(var r: TBitStructure; const field: string; value: LongWord);
begin
  value := value and ((1 shl BitWidth(field)) - 1);
  case field of
    'oneBit': r.oneBit := value;
    'twoBitsA': r.twoBitsA := value;
    'threeBits': r.threeBits := value;
    'twoBitsB': r.twoBitsB := value;
    'tenBits': r.tenBits := value;
  end;
end;

function BitField(const r: TBitStructure; const field: string): LongWord;
begin
  case field of
    'oneBit': Result := r.oneBit;
    'twoBitsA': Result := r.twoBitsA;
    'threeBits': Result := r.threeBits;
    'twoBitsB': Result := r.twoBitsB;
    'tenBits': Result := r.tenBits;
  else
    raise Exception.CreateFmt('BitStructure has no field %s', [field]);
  end;
end;

function BitRecord(values: TJSONObject): TBitStructure;
var
  i: Integer;
begin
  FillChar(Result, SizeOf(Result), 0);
  for i := 0 to values.Count - 1 do
  begin
    if not IsInteger(values.Items[i]) or (values.Items[i].AsInt64 < 0) then
      raise Exception.CreateFmt('%s: not unsigned', [values.Names[i]]);
    BitWidth(values.Names[i]);
    SetBitField(Result, values.Names[i], values.Items[i].AsInt64);
  end;
end;

{ The named fields of a record, in the order given. }
function BitValues(const r: TBitStructure; const names: array of string): TJSONObject;
var
  name: string;
begin
  Result := TJSONObject.Create;
  for name in names do
    Result.Add(name, Int64(BitField(r, name)));
end;

function NamesOf(o: TJSONObject): specialize TArray<string>;
var
  i: Integer;
begin
  Result := nil;
  SetLength(Result, o.Count);
  for i := 0 to o.Count - 1 do
    Result[i] := o.Names[i];
end;

function SortedNames(const names: array of string): TJSONArray;
var
  list: TStringList;
  name: string;
begin
  list := TStringList.Create;
  try
    for name in names do
      list.Add(name);
    list.Sort;
    Result := TJSONArray.Create;
    for name in list do
      Result.Add(name);
  finally
    list.Free;
  end;
end;

{ ---------------------------------------------------------------- stdout and callbacks }

var
  CaptureSaved: cint;
  CapturePath: string;

procedure BeginCapture;
var
  fd: cint;
begin
  Flush(Output);
  fflush(nil);
  CapturePath := GetTempDir(False) + 'ffiref-fpc-stdout-' + IntToStr(fpGetPid);
  fd := fpOpen(CapturePath, O_RDWR or O_CREAT or O_TRUNC, &600);
  CaptureSaved := fpDup(1);
  if (fd < 0) or (CaptureSaved < 0) or (fpDup2(fd, 1) < 0) then
    raise Exception.Create('cannot point descriptor 1 at a file');
  fpClose(fd);
end;

{ What the library wrote to descriptor 1 since BeginCapture. }
function EndCapture: TByteArray;
var
  stream: TFileStream;
begin
  fflush(nil);
  fpDup2(CaptureSaved, 1);
  fpClose(CaptureSaved);
  stream := TFileStream.Create(CapturePath, fmOpenRead);
  try
    Result := nil;
    SetLength(Result, stream.Size);
    if stream.Size > 0 then
      stream.ReadBuffer(Result[0], stream.Size);
  finally
    stream.Free;
    DeleteFile(CapturePath);
  end;
end;

var
  { What the current case's callback saw, and what it is to do. }
  Calls: TJSONArray = nil;
  AddValue: Int32;
  StoreAddress: PInt32;
  StoreValues: specialize TArray<Int32>;
  CallbackError: string;

procedure StartCallback;
begin
  Calls.Free;
  Calls := TJSONArray.Create;
  CallbackError := '';
end;

{ The calls the callback saw; an error in it fails the case. }
function CallbackCalls: TJSONData;
begin
  if CallbackError <> '' then
    raise Exception.Create('in the callback: ' + CallbackError);
  Result := Calls.Clone;
end;

{ Callbacks catch every error: none may unwind through the library's C frames. }
function AddOperand(operand: Int32): Int32; cdecl;
begin
  Result := 0;
  try
    Calls.Add(TJSONArray.Create([operand]));
    {$push}{$Q-}{$R-}
    Result := Int32(Int64(operand) + AddValue);
    {$pop}
  except
    on e: Exception do
      CallbackError := e.Message;
  end;
end;

procedure StoreArray(first, second, third: Int32; slot: PPInt32); cdecl;
begin
  try
    Calls.Add(TJSONArray.Create([first, second, third, ShowAddress(slot^)]));
    if StoreAddress <> nil then
      slot^ := StoreAddress;
  except
    on e: Exception do
      CallbackError := e.Message;
  end;
end;

procedure FillArray(start, count: Int32; arr: PInt32); cdecl;
var
  i: Integer;
begin
  try
    Calls.Add(TJSONArray.Create([start, count]));
    for i := 0 to High(StoreValues) do
      arr[i] := StoreValues[i];
  except
    on e: Exception do
      CallbackError := e.Message;
  end;
end;

{ ---------------------------------------------------------------- the run }

type
  TRunner = class
    lib: TFfiref;
    layout: TJSONObject;
    bigEndian: Boolean;
    firstLongest: Pointer;
    function Image(c: TJSONObject): TByteArray;
    function Measured(const rec: string): TJSONObject;
    procedure ExportFound(const name: string);
    procedure LayoutScalar(const name: string; declared: TJSONData);
    procedure LayoutRecord(const name: string);
    procedure LayoutBitStructure;
    function SegmentsImage(const field: string; value: LongWord): TByteArray;
    procedure LayoutBitField(const field: string);
    procedure LayoutSample(sample: TJSONObject);
    procedure RunCase(const export: string; c: TJSONObject);
    procedure SumStdCallCase(c: TJSONObject);
    procedure PrintStringCdeclCallCase(c: TJSONObject);
    procedure DataCase(c: TJSONObject);
    procedure CopySampleStructureCase(c: TJSONObject);
    procedure CopyUnionStructureCase(c: TJSONObject);
    procedure CalculateSunFromBitStructureCase(c: TJSONObject);
    procedure FillKeyValueStructureCase(c: TJSONObject);
    procedure FindValueByKeyCase(c: TJSONObject);
    procedure FillLinkedStructuresCase(c: TJSONObject);
    procedure FindMinimumCase(c: TJSONObject);
    procedure RemoveDuplicatesCase(c: TJSONObject);
    procedure CalculateSumCase(c: TJSONObject);
    procedure CreateArrayCase(c: TJSONObject);
    procedure FillArrayCase(c: TJSONObject);
    procedure RemoveDuplicatesFromStringCase(c: TJSONObject);
    procedure FindLongestCase(c: TJSONObject);
    procedure ConvertCase(c: TJSONObject);
  end;

function TRunner.Image(c: TJSONObject): TByteArray;
begin
  Result := Unhex(Key(ObjectOf(c, 'image'), IfThen(bigEndian, 'big', 'little')));
end;

function TRunner.Measured(const rec: string): TJSONObject;
begin
  Result := ObjectOf(ObjectOf(layout, 'records'), rec);
end;

procedure TRunner.ExportFound(const name: string);
var
  declared: Boolean;
  e: string;
begin
  if lib.Address(name) = nil then
    Check(name + ' in the library', JStr('found'), JStr('missing'));
  declared := False;
  for e in ExportNames do
    declared := declared or (e = name);
  if not declared then
    Check(name + ' declared by the binding', JStr('declared'), JStr('not declared'));
end;

procedure TRunner.LayoutScalar(const name: string; declared: TJSONData);
begin
  Check(name, Key(layout, name).Clone, declared);
end;

procedure TRunner.LayoutRecord(const name: string);
var
  m, fields, where: TJSONObject;
  size, alignment: PtrUInt;
  places: TPlaces;
  p: TPlace;
  names: specialize TArray<string>;
  i, dot: Integer;
begin
  m := Measured(name);
  DeclaredRecord(name, size, alignment, places);
  Check('size', Key(m, 'size').Clone, JInt(size));
  fields := ObjectOf(m, 'fields');
  names := nil;
  for p in places do
    if Pos('.', p.name) = 0 then
    begin
      SetLength(names, Length(names) + 1);
      names[High(names)] := p.name;
    end;
  Check('fields', SortedNames(NamesOf(fields)), SortedNames(names));
  for i := 0 to High(places) do
  begin
    p := places[i];
    dot := Pos('.', p.name);
    if dot = 0 then
      where := ObjectOf(fields, p.name)
    else if ObjectOf(fields, Copy(p.name, 1, dot - 1)).Find('members') = nil then
      Continue
    else
      where := ObjectOf(ObjectOf(ObjectOf(fields, Copy(p.name, 1, dot - 1)), 'members'), Copy(p.name, dot + 1, 99));
    Check(p.name + ' offset', Key(where, 'offset').Clone, JInt(p.offset));
    Check(p.name + ' size', Key(where, 'size').Clone, JInt(p.size));
  end;
  { Last: where Free Pascal aligns a record otherwise than C (a known fault),
    the offsets are still checked. }
  Check('alignment', Key(m, 'alignment').Clone, JInt(alignment));
end;

procedure TRunner.LayoutBitStructure;
var
  m: TJSONObject;
  probe: TBitProbe;
begin
  m := Measured('BitStructure');
  Check('size', Key(m, 'size').Clone, JInt(SizeOf(TBitStructure)));
  Check('array stride', Key(m, 'size').Clone, JInt(SizeOf(TBitPair) div 2));
  Check('fields', SortedNames(NamesOf(ObjectOf(m, 'fields'))), SortedNames(BitNames));
  Check('alignment', Key(m, 'alignment').Clone, JInt(PtrUInt(@probe.r) - PtrUInt(@probe)));
end;

{ The record's bytes with value in field alone, as the layout JSON's segments
  place it: the field's bits, most significant first, fill each segment from
  high_bit down to low_bit. }
function TRunner.SegmentsImage(const field: string; value: LongWord): TByteArray;
var
  m, where, segment: TJSONObject;
  segments: TJSONArray;
  remaining, i, byteIndex, highBit, lowBit, count: Integer;
begin
  m := Measured('BitStructure');
  Result := nil;
  SetLength(Result, Key(m, 'size').AsInteger);
  where := ObjectOf(ObjectOf(m, 'fields'), field);
  remaining := Key(where, 'width').AsInteger;
  segments := ArrayOf(where, 'segments');
  for i := 0 to segments.Count - 1 do
  begin
    segment := segments.Objects[i];
    byteIndex := Key(segment, 'byte').AsInteger;
    highBit := Key(segment, 'high_bit').AsInteger;
    lowBit := Key(segment, 'low_bit').AsInteger;
    count := highBit - lowBit + 1;
    Dec(remaining, count);
    if (remaining < 0) or (byteIndex < 0) or (byteIndex > High(Result)) or (lowBit < 0) or (highBit > 7) then
      raise Exception.CreateFmt('%s: segments do not fit the record and the width', [field]);
    Result[byteIndex] := Result[byteIndex] or (((value shr remaining) and ((1 shl count) - 1)) shl lowBit);
  end;
  if remaining <> 0 then
    raise Exception.CreateFmt('%s: segments hold %d bits fewer than its width', [field, remaining]);
end;

procedure TRunner.LayoutBitField(const field: string);
var
  width, bit: Integer;
  values: specialize TArray<LongWord>;
  value: LongWord;
  only, read: TBitStructure;
  expected: TByteArray;
begin
  width := BitWidth(field);
  Check('width', Key(ObjectOf(ObjectOf(Measured('BitStructure'), 'fields'), field), 'width').Clone, JInt(width));
  { A pattern that does not repeat tells segments taken in the wrong order;
    each bit alone places every bit. }
  values := [(1 shl width) - 1, (%1011010011 and ((1 shl width) - 1)) or 1];
  for bit := 0 to width - 1 do
    values := Concat(values, [LongWord(1) shl bit]);
  for value in values do
  begin
    FillChar(only, SizeOf(only), 0);
    SetBitField(only, field, value);
    expected := SegmentsImage(field, value);
    CheckBytes(Format('%s = %d', [field, value]), expected, BytesAt(@only, SizeOf(only)));
    Move(expected[0], read, SizeOf(read));
    Check(Format('%s = %d read back', [field, value]), BitValues(only, BitNames), BitValues(read, BitNames));
  end;
end;

procedure TRunner.LayoutSample(sample: TJSONObject);
var
  bytes: TByteArray;
  values: TJSONObject;
  i: Integer;
  bits, bitsRead: TBitStructure;
  s, sRead: TSampleStructure;
  u, uRead: TUnionStructure;
begin
  bytes := Unhex(Key(sample, 'bytes'));
  values := ObjectOf(sample, 'values');
  case Key(sample, 'record').AsString of
    'BitStructure':
      begin
        bits := BitRecord(values);
        CheckBytes('bytes', bytes, BytesAt(@bits, SizeOf(bits)));
        Move(bytes[0], bitsRead, SizeOf(bitsRead));
        Check('read back', values.Clone, BitValues(bitsRead, NamesOf(values)));
        if sample.Find('sum') <> nil then
          Check('sum', sample.Find('sum').Clone, JInt(lib.calculateSunFromBitStructure(@bitsRead)));
      end;
    'SampleStructure':
      begin
        FillChar(s, SizeOf(s), 0);
        for i := 0 to values.Count - 1 do
          SetSampleField(s, values.Names[i], values.Items[i]);
        CheckBytes('bytes', bytes, BytesAt(@s, SizeOf(s)));
        Move(bytes[0], sRead, SizeOf(sRead));
        for i := 0 to values.Count - 1 do
          CheckSampleField(sRead, values.Names[i], values.Items[i]);
      end;
    'UnionStructure':
      begin
        FillChar(u, SizeOf(u), 0);
        for i := 0 to values.Count - 1 do
          SetUnionField(u, values.Names[i], values.Items[i]);
        CheckBytes('bytes', bytes, BytesAt(@u, SizeOf(u)));
        Move(bytes[0], uRead, SizeOf(uRead));
        for i := 0 to values.Count - 1 do
          CheckUnionField(uRead, values.Names[i], values.Items[i]);
      end;
  else
    raise Exception.CreateFmt('no sample code for record %s', [Key(sample, 'record').AsJSON]);
  end;
end;

procedure TRunner.SumStdCallCase(c: TJSONObject);
begin
  Keys(c, ['a', 'b', 'expect'], []);
  Check('result', JInt(Int32Of(Key(c, 'expect'))), JInt(lib.sumStdCall(Int32Of(Key(c, 'a')), Int32Of(Key(c, 'b')))));
end;

procedure TRunner.PrintStringCdeclCallCase(c: TJSONObject);
var
  text, printed: TByteArray;
  result: Int32;
begin
  Keys(c, [], ['text', 'stdout']);
  text := CString(Narrow(c, 'text'));
  BeginCapture;
  try
    result := lib.printStringCdeclCall(PChar(@text[0]));
  finally
    printed := EndCapture;
  end;
  CheckBytes('stdout', Narrow(c, 'stdout'), printed);
  if result < 0 then
    Check('result', JStr('not negative'), JInt(result));
end;

procedure TRunner.DataCase(c: TJSONObject);
var
  initial, written, before, restored: TByteArray;
  size, alignment: Int64;
  address: PByte;
begin
  Keys(c, ['initial', 'size', 'alignment', 'write'], []);
  initial := AsciiBytes(Key(c, 'initial'), 'initial');
  written := AsciiBytes(Key(c, 'write'), 'write');
  if not IsInteger(Key(c, 'size')) or not IsInteger(Key(c, 'alignment')) or (Key(c, 'alignment').AsInt64 < 1) then
    raise Exception.Create('size, alignment: counts');
  size := Key(c, 'size').AsInt64;
  alignment := Key(c, 'alignment').AsInt64;
  if (Length(initial) >= size) or (Length(written) >= size) then
    raise Exception.Create('initial or write longer than size');
  Check('size as the binding declares it', JInt(size), JInt(DataSize));
  address := PByte(lib.data);
  Check(Format('address modulo %d', [alignment]), JInt(0), JInt(PtrUInt(address) mod alignment));
  before := BytesAt(lib.Address('_data'), size);
  CheckBytes('initial', CString(initial), Copy(before, 0, Length(initial) + 1));
  restored := Concat(CString(initial), Copy(before, Length(initial) + 1, size));
  written := CString(written);
  Move(written[0], address^, Length(written));
  before := BytesAt(lib.Address('_data'), Length(written));
  Move(restored[0], address^, size);
  CheckBytes('after the write', written, before);
  CheckBytes('put back', restored, BytesAt(lib.Address('_data'), size));
end;

procedure TRunner.CopySampleStructureCase(c: TJSONObject);
var
  fields: TJSONObject;
  source, destination: TSampleStructure;
  size, alignment: PtrUInt;
  places: TPlaces;
  p: TPlace;
  names: specialize TArray<string>;
  bytes, memory, expected: TByteArray;
  i: Integer;
begin
  if c.Find('fields') <> nil then
  begin
    Keys(c, ['fields', 'image'], []);
    fields := ObjectOf(c, 'fields');
    DeclaredRecord('SampleStructure', size, alignment, places);
    names := nil;
    for p in places do
      names := Concat(names, [p.name]);
    Check('fields given', SortedNames(names), SortedNames(NamesOf(fields)));
    FillChar(source, SizeOf(source), 0);
    for i := 0 to fields.Count - 1 do
      SetSampleField(source, fields.Names[i], fields.Items[i]);
    CheckBytes('image', Image(c), BytesAt(@source, SizeOf(source)));
    FillChar(destination, SizeOf(destination), $5A);
    lib.copySampleStructure(@source, @destination);
    CheckBytes('destination', BytesAt(@source, SizeOf(source)), BytesAt(@destination, SizeOf(destination)));
    for i := 0 to fields.Count - 1 do
      CheckSampleField(destination, fields.Names[i], fields.Items[i]);
  end
  else
  begin
    Keys(c, ['bytes'], []);
    bytes := Unhex(Key(c, 'bytes'));
    if Length(bytes) <> SizeOf(TSampleStructure) then
      raise Exception.CreateFmt('bytes: %d, not %d', [Length(bytes), SizeOf(TSampleStructure)]);
    memory := nil;
    SetLength(memory, 80);
    FillChar(memory[0], 80, $5A);
    expected := Copy(memory);
    Move(bytes[0], memory[1], Length(bytes));
    Move(bytes[0], expected[1], Length(bytes));
    Move(bytes[0], expected[41], Length(bytes));
    { Odd addresses: the record needs no alignment. }
    lib.copySampleStructure(PSampleStructure(@memory[1]), PSampleStructure(@memory[41]));
    CheckBytes('buffer after the copy from 1 to 41', expected, memory);
    lib.copySampleStructure(PSampleStructure(@memory[41]), PSampleStructure(@memory[41]));
    CheckBytes('buffer after copying 41 onto itself', expected, memory);
  end;
end;

procedure TRunner.CopyUnionStructureCase(c: TJSONObject);
var
  member: string;
  source, destination: TUnionStructure;
begin
  Keys(c, ['tag', 'member', 'value', 'image'], []);
  member := Key(c, 'member').AsString;
  if (member <> 'intValue') and (member <> 'floatValue') and (member <> 'bytes') then
    raise Exception.CreateFmt('no member %s', [member]);
  FillChar(source, SizeOf(source), 0);
  SetUnionField(source, 'tag', Key(c, 'tag'));
  SetUnionField(source, member, Key(c, 'value'));
  CheckBytes('image', Image(c), BytesAt(@source, SizeOf(source)));
  FillChar(destination, SizeOf(destination), $5A);
  lib.copyUnionStructure(@source, @destination);
  CheckBytes('destination', BytesAt(@source, SizeOf(source)), BytesAt(@destination, SizeOf(destination)));
  CheckUnionField(destination, 'tag', Key(c, 'tag'));
  CheckUnionField(destination, member, Key(c, 'value'));
end;

procedure TRunner.CalculateSunFromBitStructureCase(c: TJSONObject);
var
  values: TJSONObject;
  rec: TBitStructure;
  memory: TByteArray;
begin
  if c.Find('values') <> nil then
  begin
    Keys(c, ['values', 'sum', 'image'], []);
    values := ObjectOf(c, 'values');
    Check('values given', SortedNames(BitNames), SortedNames(NamesOf(values)));
    rec := BitRecord(values);
    CheckBytes('image', Image(c), BytesAt(@rec, SizeOf(rec)));
    Check('read back', values.Clone, BitValues(rec, NamesOf(values)));
    Check('sum', Key(c, 'sum').Clone, JInt(lib.calculateSunFromBitStructure(@rec)));
  end
  else
  begin
    Keys(c, ['image', 'sum'], []);
    { The record just before a 0xFF byte, which counts for nothing. }
    memory := Concat(Image(c), [Byte($FF)]);
    Check('sum', Key(c, 'sum').Clone, JInt(lib.calculateSunFromBitStructure(PBitStructure(@memory[0]))));
  end;
end;

procedure TRunner.FillKeyValueStructureCase(c: TJSONObject);
var
  text: TByteArray;
  k, integer_: Int32;
  rec: TKeyValueStructure;
  value: PChar;
begin
  Keys(c, ['key', 'text'], []);
  text := AsciiBytes(Key(c, 'text'), 'text');
  k := Int32Of(Key(c, 'key'));
  integer_ := not k;
  rec.key := @integer_;
  rec.value := nil;
  lib.fillKeyValueStructure(@rec);
  Check('your integer', JInt(k), JInt(integer_));
  Check('record.key', JStr(ShowAddress(@integer_)), JStr(ShowAddress(rec.key)));
  value := rec.value;
  if value = nil then
    Check('record.value', JStr(Hex(text)), TJSONNull.Create);
  CheckBytes('record.value', text, BytesAt(value, StrLen(value)));
  lib.fillKeyValueStructure(@rec);
  Check('record.value on a second call', JStr(ShowAddress(value)), JStr(ShowAddress(rec.value)));
end;

procedure TRunner.FindValueByKeyCase(c: TJSONObject);
var
  keyList: specialize TArray<Int32>;
  texts: array of string;
  records: array of TKeyValueStructure;
  count, expect, i: Integer;
  result, wanted: PChar;

  function Describe(address: PChar): string;
  var
    j: Integer;
  begin
    for j := 0 to High(texts) do
      if PChar(texts[j]) = address then
        Exit(Format('value of record %d', [j]));
    Result := ShowAddress(address);
  end;

begin
  Keys(c, ['keys', 'count', 'key', 'expect'], []);
  keyList := Int32s(c, 'keys');
  count := Int32Of(Key(c, 'count'));
  expect := -1;
  if Key(c, 'expect').JSONType <> jtNull then
  begin
    expect := Int32Of(Key(c, 'expect'));
    if (expect < 0) or (expect > High(keyList)) then
      raise Exception.Create('expect names no record');
  end;
  if count > Length(keyList) then
    raise Exception.Create('count beyond keys');
  { A different text at a different address for each record. }
  texts := nil;
  records := nil;
  SetLength(texts, Length(keyList));
  SetLength(records, Length(keyList));
  for i := 0 to High(keyList) do
  begin
    texts[i] := Format('record %d', [i]);
    UniqueString(texts[i]);
    records[i].key := @keyList[i];
    records[i].value := PChar(texts[i]);
  end;
  result := lib.findValueByKey(PKeyValueStructure(records), count, Int32Of(Key(c, 'key')));
  wanted := nil;
  if expect >= 0 then
    wanted := PChar(texts[expect]);
  Check('result', JStr(Describe(wanted)), JStr(Describe(result)));
end;

procedure TRunner.FillLinkedStructuresCase(c: TJSONObject);
var
  values: specialize TArray<Int32>;
  head: TLinkedStructure;
  seen: TJSONArray;
  nodes: array of PLinkedStructure;
  next: PLinkedStructure;
  node: PLinkedStructure;

  function Visited(p: PLinkedStructure): Boolean;
  var
    n: PLinkedStructure;
  begin
    Result := False;
    for n in nodes do
      Result := Result or (n = p);
  end;

begin
  Keys(c, ['values'], []);
  values := Int32s(c, 'values');
  head.value := -1;
  head.next := nil;
  lib.fillLinkedStructures(@head);
  seen := TJSONArray.Create([head.value]);
  nodes := nil;
  next := head.next;
  { A chain longer than expected is wrong already: stop before a loop. }
  while (next <> nil) and (seen.Count <= Length(values)) and not Visited(next) do
  begin
    nodes := Concat(nodes, [next]);
    seen.Add(next^.value);
    next := next^.next;
  end;
  for node in nodes do
    lib.operatorDelete(node);
  Check('values along the chain', Int32Json(values), seen);
end;

procedure TRunner.FindMinimumCase(c: TJSONObject);
var
  values: specialize TArray<Double>;
  count: Int32;
begin
  Keys(c, ['array', 'count', 'expect'], []);
  values := Doubles(c, 'array');
  count := Int32Of(Key(c, 'count'));
  if count > Length(values) then
    raise Exception.Create('count beyond array');
  CheckDouble('result', Key(c, 'expect'), lib.findMinimum(PDouble(values), count));
end;

procedure TRunner.RemoveDuplicatesCase(c: TJSONObject);
var
  entry, values: specialize TArray<Double>;
  count, newCount, from, i: Int32;
  expect: TJSONArray;
begin
  Keys(c, ['array', 'count', 'expect'], []);
  entry := Doubles(c, 'array');
  count := Int32Of(Key(c, 'count'));
  if count > Length(entry) then
    raise Exception.Create('count beyond array');
  values := Copy(entry);
  newCount := count;
  lib.removeDuplicates(PDouble(values), @newCount);
  if Key(c, 'expect').JSONType = jtNull then
  begin
    Check('count', JInt(count), JInt(newCount));
    CheckBytes('array', BytesAt(PDouble(entry), Length(entry) * 8), BytesAt(PDouble(values), Length(values) * 8));
    Exit;
  end;
  expect := ArrayOf(c, 'expect');
  Check('count', JInt(expect.Count), JInt(newCount));
  for i := 0 to expect.Count - 1 do
    CheckDouble(Format('array[%d]', [i]), expect[i], values[i]);
  from := Max(count, 0);
  CheckBytes(Format('array from element %d on', [count]), BytesAt(@PDouble(entry)[from], (Length(entry) - from) * 8),
             BytesAt(@PDouble(values)[from], (Length(values) - from) * 8));
end;

procedure TRunner.CalculateSumCase(c: TJSONObject);
var
  operand, result: Int32;
begin
  Keys(c, ['operand', 'add', 'expect'], []);
  operand := Int32Of(Key(c, 'operand'));
  AddValue := Int32Of(Key(c, 'add'));
  StartCallback;
  result := lib.calculateSum(@AddOperand, operand);
  Check('callback calls with', TJSONArray.Create([TJSONArray.Create([operand])]), CallbackCalls);
  Check('result', JInt(Int32Of(Key(c, 'expect'))), JInt(result));
end;

procedure TRunner.CreateArrayCase(c: TJSONObject);
var
  args, yours: specialize TArray<Int32>;
  store: Boolean;
  result, wanted: PInt32;
begin
  Keys(c, ['args', 'store'], []);
  args := Int32s(c, 'args');
  if Length(args) <> 3 then
    raise Exception.Create('args: three integers');
  if Key(c, 'store').JSONType <> jtBoolean then
    raise Exception.Create('store: true or false');
  store := Key(c, 'store').AsBoolean;
  yours := Copy(args);
  StoreAddress := nil;
  if store then
    StoreAddress := PInt32(yours);
  StartCallback;
  result := lib.createArray(args[0], args[1], args[2], @StoreArray);
  Check('callback calls with (first, second, third, slot holding)',
        TJSONArray.Create([TJSONArray.Create([args[0], args[1], args[2], 'null'])]), CallbackCalls);
  wanted := nil;
  if store then
    wanted := PInt32(yours);
  Check('result', JStr(ShowAddress(wanted)), JStr(ShowAddress(result)));
  Check('your array', Int32Json(args), Int32Json(yours));
end;

procedure TRunner.FillArrayCase(c: TJSONObject);
var
  start, count, result: Int32;
  printed: TByteArray;
begin
  Keys(c, ['start', 'count', 'store', 'expect', 'stdout'], []);
  StoreValues := Int32s(c, 'store');
  start := Int32Of(Key(c, 'start'));
  count := Int32Of(Key(c, 'count'));
  if Length(StoreValues) > count then
    raise Exception.Create('store longer than count');
  StartCallback;
  BeginCapture;
  try
    result := lib.fillArray(start, count, @FillArray);
  finally
    printed := EndCapture;
  end;
  Check('callback calls with (start, count)', TJSONArray.Create([TJSONArray.Create([start, count])]), CallbackCalls);
  CheckBytes('stdout', AsciiBytes(Key(c, 'stdout'), 'stdout'), printed);
  Check('result', Key(c, 'expect').Clone, JInt(result));
end;

procedure TRunner.RemoveDuplicatesFromStringCase(c: TJSONObject);
var
  input, source, expect, result: TByteArray;
  garbage, output: PChar;
begin
  Keys(c, [], ['input', 'expect']);
  input := Narrow(c, 'input');
  source := CString(input);
  FillChar(garbage, SizeOf(garbage), $5A);
  output := garbage;
  lib.removeDuplicatesFromString(PChar(@source[0]), @output);
  expect := Narrow(c, 'expect');
  if output = garbage then
    Check('output pointer', JStr('written'), JStr('left as it was'));
  if output = nil then
    Check('output', JStr(Hex(expect)), TJSONNull.Create);
  result := BytesAt(output, StrLen(output));
  lib.operatorDeleteArray(output);
  CheckBytes('output', expect, result);
  CheckBytes('input afterwards', CString(input), source);
end;

function CodePointsJson(const points: array of TWChar): TJSONArray;
var
  p: TWChar;
begin
  Result := TJSONArray.Create;
  for p in points do
    Result.Add(Int64(p));
end;

procedure TRunner.FindLongestCase(c: TJSONObject);
var
  list: specialize TArray<TWChar>;
  expect: UnicodeString;
  address: PWChar;
begin
  Keys(c, ['list', 'expect'], []);
  list := WideList(WideStrings(c, 'list'));
  if Key(c, 'expect').JSONType <> jtString then
    raise Exception.Create('expect: not a string');
  expect := UTF8Decode(Key(c, 'expect').AsString);
  address := lib.findLongest(PWChar(list));
  if address = nil then
    Check('result', Key(c, 'expect').Clone, TJSONNull.Create);
  Check('result as code points', CodePointsJson(CodePoints(expect)), CodePointsJson(ReadWide(address)));
  if firstLongest = nil then
    firstLongest := address;
  Check('address (the first call''s)', JStr(ShowAddress(firstLongest)), JStr(ShowAddress(address)));
end;

procedure TRunner.ConvertCase(c: TJSONObject);
var
  list: specialize TArray<TWChar>;
  expected, output: TByteArray;
  s: UnicodeString;
begin
  Keys(c, ['list', 'expect'], []);
  if setlocale(LC_CTYPE, 'C') = nil then
    raise Exception.Create('setlocale(LC_CTYPE, "C") failed');
  list := WideList(WideStrings(c, 'list'));
  expected := nil;
  for s in WideStrings(c, 'expect') do
    expected := Concat(expected, CString(AsciiBytes(Key(TJSONObject.Create(['s', UTF8Encode(s)]), 's'), 'expect')));
  { Each string lands at its wide offset: never beyond the list's length. }
  output := nil;
  SetLength(output, Length(list) + 8);
  FillChar(output[0], Length(output), $AA);
  lib.convert(PWChar(list), PChar(@output[0]));
  expected := Concat(expected, [Byte($AA)]);
  CheckBytes('output', expected, Copy(output, 0, Length(expected)));
end;

procedure TRunner.RunCase(const export: string; c: TJSONObject);
begin
  case export of
    'sumStdCall': SumStdCallCase(c);
    'printStringCdeclCall': PrintStringCdeclCallCase(c);
    '_data': DataCase(c);
    'copySampleStructure': CopySampleStructureCase(c);
    'copyUnionStructure': CopyUnionStructureCase(c);
    'calculateSunFromBitStructure': CalculateSunFromBitStructureCase(c);
    'fillKeyValueStructure': FillKeyValueStructureCase(c);
    'findValueByKey': FindValueByKeyCase(c);
    'fillLinkedStructures': FillLinkedStructuresCase(c);
    'findMinimum': FindMinimumCase(c);
    'removeDuplicates': RemoveDuplicatesCase(c);
    'calculateSum': CalculateSumCase(c);
    'createArray': CreateArrayCase(c);
    'fillArray': FillArrayCase(c);
    'removeDuplicatesFromString': RemoveDuplicatesFromStringCase(c);
    'findLongest': FindLongestCase(c);
    'convert': ConvertCase(c);
  else
    raise Exception.CreateFmt('no code for export %s', [export]);
  end;
end;

{ ---------------------------------------------------------------- known faults }

function VersionNumbers(const text: string): specialize TArray<Int64>;
var
  parts: TStringArray;
  part: string;
  n: Int64;
begin
  Result := nil;
  parts := text.Split('.');
  for part in parts do
  begin
    if (part = '') or not TryStrToInt64(part, n) or (Pos('-', part) > 0) or (Pos('+', part) > 0) then
      Break;
    Result := Concat(Result, [n]);
  end;
end;

function CompareVersions(const a, b: string): Integer;
var
  x, y: specialize TArray<Int64>;
  i: Integer;
begin
  x := VersionNumbers(a);
  y := VersionNumbers(b);
  for i := 0 to Max(Length(x), Length(y)) - 1 do
  begin
    if i >= Length(x) then
      SetLength(x, i + 1);
    if i >= Length(y) then
      SetLength(y, i + 1);
    if x[i] <> y[i] then
      Exit(IfThen(x[i] < y[i], -1, 1));
  end;
  Result := 0;
end;

function VersionIncluded(range: TJSONData): Boolean;
begin
  Result := True;
  if not (range is TJSONObject) then
    Exit;
  if (TJSONObject(range).Find('from') <> nil) and (CompareVersions(FfiVersion, range.FindPath('from').AsString) < 0) then
    Result := False;
  if (TJSONObject(range).Find('before') <> nil) and (CompareVersions(FfiVersion, range.FindPath('before').AsString) >= 0) then
    Result := False;
end;

function NamesCase(const pattern, name: string): Boolean;
begin
  if (Length(pattern) >= 2) and (Copy(pattern, Length(pattern) - 1, 2) = '/*') then
    Result := Copy(name, 1, Length(pattern) - 1) = Copy(pattern, 1, Length(pattern) - 1)
  else
    Result := pattern = name;
end;

function AbiIncluded(abis: TJSONData; const abi: string): Boolean;
var
  i: Integer;
begin
  if abis = nil then
    Exit(True);
  Result := False;
  for i := 0 to abis.Count - 1 do
    Result := Result or (abis.Items[i].AsString = abi);
end;

{ ---------------------------------------------------------------- main }

type
  TKind = (kExport, kScalar, kRecord, kBitStructure, kBitField, kSample, kTable, kDuplicate);
  TCase = record
    name, argument: string;
    kind: TKind;
    data: TJSONObject;
  end;

var
  paths: array[0..4] of string;
  explicitFaults: Boolean;

const
  Options: array[0..4] of string = ('library', 'layout', 'cases', 'results', 'known-faults');

procedure ReadOptions;
var
  i, j: Integer;
  found: Boolean;
begin
  for i := 0 to High(Options) do
    paths[i] := GetEnvironmentVariable('FFIREF_' + UpperCase(StringReplace(Options[i], '-', '_', [])));
  explicitFaults := paths[4] <> '';
  i := 1;
  while i <= ParamCount do
  begin
    found := False;
    for j := 0 to High(Options) do
      if (ParamStr(i) = '--' + Options[j]) and (i < ParamCount) then
      begin
        paths[j] := ParamStr(i + 1);
        found := True;
        explicitFaults := explicitFaults or (j = 4);
      end;
    if not found then
      raise EFfiref.CreateFmt('unexpected argument %s', [ParamStr(i)]);
    Inc(i, 2);
  end;
  for j := 0 to 2 do
    if paths[j] = '' then
      raise EFfiref.CreateFmt('--%s or FFIREF_%s is needed', [Options[j], UpperCase(Options[j])]);
  { The kit's copy, from the runner's source folder (FFIREF_SOURCE_DIR when
    it was compiled elsewhere). }
  if (paths[4] = '') and (SourceDir <> '') then
    paths[4] := IncludeTrailingPathDelimiter(SourceDir) + '../../conformance/known-faults.json'
  else if paths[4] = '' then
    paths[4] := ExtractFilePath(ParamStr(0)) + '../../conformance/known-faults.json';
end;

function HexValue(const text: string; at: Integer; out value: LongWord): Boolean;
var
  i: Integer;
begin
  value := 0;
  Result := at + 3 <= Length(text);
  for i := at to at + 3 do
    if Result and (UpCase(text[i]) in ['0'..'9', 'A'..'F']) then
      value := value * 16 + LongWord(StrToInt('$' + text[i]))
    else
      Result := False;
end;

function Utf8Of(point: LongWord): string;
begin
  if point < $800 then
    Result := Chr($C0 or (point shr 6)) + Chr($80 or (point and $3F))
  else if point < $10000 then
    Result := Chr($E0 or (point shr 12)) + Chr($80 or ((point shr 6) and $3F)) + Chr($80 or (point and $3F))
  else
    Result := Chr($F0 or (point shr 18)) + Chr($80 or ((point shr 12) and $3F)) + Chr($80 or ((point shr 6) and $3F)) +
              Chr($80 or (point and $3F));
end;

{ The text with every \u escape of a character beyond ASCII (a surrogate pair
  as one) written as its UTF-8 bytes: fpjson 3.2.2 drops U+10FFFF
  ("\udbff\udfff") when it decodes the escape itself. Escapes of ASCII stay
  as they are. }
function DecodeEscapes(const text: string): string;
var
  i: Integer;
  point, low: LongWord;
begin
  Result := '';
  i := 1;
  while i <= Length(text) do
  begin
    if (text[i] = '\') and (i < Length(text)) and (text[i + 1] = 'u') and HexValue(text, i + 2, point) and
       (point >= $80) then
    begin
      Inc(i, 6);
      if (point >= $D800) and (point < $DC00) and (Copy(text, i, 2) = '\u') and HexValue(text, i + 2, low) and
         (low >= $DC00) and (low < $E000) then
      begin
        point := $10000 + ((point - $D800) shl 10) + (low - $DC00);
        Inc(i, 6);
      end;
      Result := Result + Utf8Of(point);
      Continue;
    end;
    if text[i] = '\' then
    begin
      Result := Result + Copy(text, i, 2);
      Inc(i, 2);
      Continue;
    end;
    Result := Result + text[i];
    Inc(i);
  end;
end;

function ReadJson(const path: string): TJSONData;
var
  text: TStringList;
begin
  text := TStringList.Create;
  try
    text.LoadFromFile(path);
    Result := GetJSON(DecodeEscapes(text.Text), True);
  finally
    text.Free;
  end;
end;

function NewCase(const name: string; kind: TKind; const argument: string = ''; data: TJSONObject = nil): TCase;
begin
  Result.name := name;
  Result.kind := kind;
  Result.argument := argument;
  Result.data := data;
end;

const
  Scalars: array[0..2] of string = ('byte_order', 'pointer_size', 'wchar_size');
  Records: array[0..3] of string = ('SampleStructure', 'UnionStructure', 'KeyValueStructure', 'LinkedStructure');

{ Every case, the runner's own first, then the table's in its order. }
function Plan(table, layout: TJSONObject): specialize TArray<TCase>;
var
  i, j, k: Integer;
  exportList, samples, list: TJSONArray;
  bits, cases: TJSONObject;
  name: string;
  seen: TStringList;
  rec: string;
begin
  Result := nil;
  exportList := ArrayOf(table, 'exports');
  for i := 0 to exportList.Count - 1 do
    Result := Concat(Result, [NewCase('exports/' + exportList.Strings[i], kExport, exportList.Strings[i])]);
  for name in Scalars do
    Result := Concat(Result, [NewCase('layout/' + name, kScalar, name)]);
  for rec in Records do
    Result := Concat(Result, [NewCase('layout/' + rec, kRecord, rec)]);
  Result := Concat(Result, [NewCase('layout/BitStructure', kBitStructure)]);
  bits := ObjectOf(ObjectOf(ObjectOf(layout, 'records'), 'BitStructure'), 'fields');
  for i := 0 to bits.Count - 1 do
    Result := Concat(Result, [NewCase('layout/BitStructure.' + bits.Names[i], kBitField, bits.Names[i])]);
  samples := ArrayOf(layout, 'samples');
  for i := 0 to samples.Count - 1 do
    Result := Concat(Result, [NewCase(Format('layout/sample-%d', [i]), kSample, '', samples.Objects[i])]);
  cases := ObjectOf(table, 'cases');
  seen := TStringList.Create;
  try
    for j := 0 to cases.Count - 1 do
    begin
      list := cases.Arrays[cases.Names[j]];
      for k := 0 to list.Count - 1 do
      begin
        name := cases.Names[j] + '/' + list.Objects[k].Get('name', '');
        if seen.IndexOf(name) >= 0 then
          Result := Concat(Result, [NewCase(name, kDuplicate)])
        else
          Result := Concat(Result, [NewCase(name, kTable, cases.Names[j], list.Objects[k])]);
        seen.Add(name);
      end;
    end;
  finally
    seen.Free;
  end;
end;

procedure RunOne(r: TRunner; const c: TCase);
begin
  case c.kind of
    kExport: r.ExportFound(c.argument);
    kScalar:
      case c.argument of
        'byte_order': r.LayoutScalar(c.argument, JStr({$IFDEF ENDIAN_BIG}'big'{$ELSE}'little'{$ENDIF}));
        'pointer_size': r.LayoutScalar(c.argument, JInt(SizeOf(Pointer)));
        'wchar_size': r.LayoutScalar(c.argument, JInt(SizeOf(TWChar)));
      end;
    kRecord: r.LayoutRecord(c.argument);
    kBitStructure: r.LayoutBitStructure;
    kBitField: r.LayoutBitField(c.argument);
    kSample: r.LayoutSample(c.data);
    kTable: r.RunCase(c.argument, c.data);
    kDuplicate: raise Exception.Create('a second case of this name');
  end;
end;

var
  results: TFileStream = nil;
  counts: array[0..3] of Integer;
  abi: string;

const
  Statuses: array[0..3] of string = ('pass', 'fail', 'skip', 'known-fault');

procedure Report(const name: string; status: Integer; const reason: string; extra: TJSONObject = nil);
var
  line: TJSONObject;
  text: string;
  i: Integer;
begin
  Inc(counts[status]);
  line := TJSONObject.Create(['ffi', FfiName, 'ffi_version', FfiVersion, 'abi', abi, 'case', name,
                              'status', Statuses[status], 'reason', reason]);
  try
    if extra <> nil then
      for i := 0 to extra.Count - 1 do
        line.Add(extra.Names[i], extra.Items[i].Clone);
    if results <> nil then
    begin
      text := line.AsJSON + LineEnding;
      results.WriteBuffer(text[1], Length(text));
    end;
    if status <> 0 then
    begin
      if (extra <> nil) and (extra.Find('failure') <> nil) then
        WriteLn(UpperCase(Statuses[status]), ' ', name, ': ', reason, ' (this time: ', extra.Get('failure', ''), ')')
      else
        WriteLn(UpperCase(Statuses[status]), ' ', name, ': ', reason);
      Flush(Output);
    end;
  finally
    line.Free;
    extra.Free;
  end;
end;

function Main: Integer;
var
  table, layout, known: TJSONData;
  faults: array of TJSONObject;
  entry: TJSONObject;
  all: TJSONArray;
  r: TRunner;
  cases: specialize TArray<TCase>;
  c: TCase;
  skip: TSkip;
  i: Integer;
  matched: Boolean;
  failure: string;
  expected, actual: TJSONData;
  summary: string;
begin
  ReadOptions;
  table := ReadJson(paths[2]);
  if not (table is TJSONObject) or (TJSONObject(table).Get('format', 0) <> 1) then
    raise EFfiref.CreateFmt('%s: format is not 1', [paths[2]]);
  layout := ReadJson(paths[1]);
  abi := Key(layout, 'abi').AsString;
  faults := nil;
  if FileExists(paths[4]) or explicitFaults then
  begin
    known := ReadJson(paths[4]);
    if not (known is TJSONObject) or (TJSONObject(known).Get('format', 0) <> 1) then
      raise EFfiref.CreateFmt('%s: format is not 1', [paths[4]]);
    all := ArrayOf(known, 'faults');
    for i := 0 to all.Count - 1 do
    begin
      entry := all.Objects[i];
      if (entry.Get('ffi', '') = FfiName) and VersionIncluded(entry.Find('versions')) and
         AbiIncluded(entry.Find('abis'), abi) then
        faults := Concat(faults, [entry]);
    end;
  end;
  r := TRunner.Create;
  r.lib := TFfiref.Create(paths[0]);
  r.layout := TJSONObject(layout);
  r.bigEndian := Key(layout, 'byte_order').AsString = 'big';
  cases := Plan(TJSONObject(table), TJSONObject(layout));
  if paths[3] <> '' then
    results := TFileStream.Create(paths[3], fmCreate);

  for skip in Skips do
  begin
    matched := False;
    for c in cases do
      matched := matched or NamesCase(skip.pattern, c.name);
    if not matched then
      Report(skip.pattern, 1, 'declared skip names no case', TJSONObject.Create(['expected', nil, 'actual', nil]));
  end;
  for entry in faults do
  begin
    matched := False;
    for c in cases do
      matched := matched or NamesCase(entry.Get('case', ''), c.name);
    if not matched then
      Report(entry.Get('case', ''), 1, 'known fault entry names no case', TJSONObject.Create(['expected', nil, 'actual', nil]));
  end;

  for c in cases do
  begin
    matched := False;
    for skip in Skips do
      if not matched and NamesCase(skip.pattern, c.name) then
      begin
        Report(c.name, 2, skip.reason);
        matched := True;
      end;
    if matched then
      Continue;
    entry := nil;
    for i := High(faults) downto 0 do
      if NamesCase(faults[i].Get('case', ''), c.name) then
        entry := faults[i];
    if (entry <> nil) and entry.Get('crashes', False) then
    begin
      Report(c.name, 3, entry.Get('reason', ''), TJSONObject.Create(['failure', 'not run: it crashes the process',
        'expected', entry.FindPath('evidence.expected').Clone, 'actual', entry.FindPath('evidence.actual').Clone]));
      Continue;
    end;
    failure := '';
    expected := TJSONNull.Create;
    actual := TJSONNull.Create;
    try
      RunOne(r, c);
    except
      on e: ECheckFailed do
      begin
        failure := e.Message;
        expected.Free;
        actual.Free;
        expected := e.Expected.Clone;
        actual := e.Actual.Clone;
      end;
      on e: Exception do
        failure := Format('error: %s: %s', [e.ClassName, e.Message]);
    end;
    if (entry <> nil) and (failure <> '') then
      Report(c.name, 3, entry.Get('reason', ''), TJSONObject.Create(['failure', failure, 'expected', expected, 'actual', actual]))
    else if entry <> nil then
    begin
      Report(c.name, 1, 'passes: the known fault entry is out of date (narrow or remove it)',
             TJSONObject.Create(['expected', nil, 'actual', nil]));
      expected.Free;
      actual.Free;
    end
    else if failure <> '' then
      Report(c.name, 1, failure, TJSONObject.Create(['expected', expected, 'actual', actual]))
    else
    begin
      Report(c.name, 0, '');
      expected.Free;
      actual.Free;
    end;
  end;
  results.Free;

  summary := Format('%d passed, %d failed', [counts[0], counts[1]]);
  if counts[2] > 0 then
    summary := summary + Format(', %d skipped', [counts[2]]);
  if counts[3] > 0 then
    summary := summary + Format(', %d known faults', [counts[3]]);
  WriteLn(summary);
  Result := Ord(counts[1] > 0);
end;

begin
  { Strings are UTF-8 everywhere: no conversion on the way from the JSON text to the code points. }
  DefaultSystemCodePage := CP_UTF8;
  { The library compares NaNs and may overflow: its floating-point exceptions
    stay masked, as a C caller's are. }
  SetExceptionMask([exInvalidOp, exDenormalized, exZeroDivide, exOverflow, exUnderflow, exPrecision]);
  try
    ExitCode := Main;
  except
    on e: Exception do
    begin
      WriteLn(StdErr, 'runner: ', e.Message);
      ExitCode := 2;
    end;
  end;
end.
