-- SPDX-License-Identifier: MIT
{-# LANGUAGE ExistentialQuantification, ScopedTypeVariables #-}

-- | Runs ffiref's case table through GHC's FFI (the binding FFIRef), in this
-- one process.
--
-- > ghc -O -package unix -package json FFIRef.hs Runner.hs -o runner
-- > ./runner --library PREFIX/lib/libffiref.so \
-- >   --layout PREFIX/share/ffiref/ffiref-layout-TRIPLE.json \
-- >   --cases PREFIX/share/ffiref/conformance/cases.json [--results out.jsonl] [--known-faults F]
--
-- Every path falls back to FFIREF_LIBRARY, FFIREF_LAYOUT, FFIREF_CASES,
-- FFIREF_RESULTS and FFIREF_KNOWN_FAULTS. Exit status: 0 when no case
-- failed, 1 when one did, 2 when the run could not start. The JSON is read
-- with Debian's json package (Text.JSON).
module Main (main) where

import Control.Exception
import Control.Monad (forM_, unless, when, zipWithM_)
import qualified Data.ByteString as B
import Data.Bits (complement, shiftL, shiftR, (.&.), (.|.))
import Data.Char (isDigit, ord, toUpper)
import Data.IORef
import Data.Int (Int16, Int32, Int8)
import Data.List (find, isPrefixOf, isSuffixOf, nub, sort)
import Data.Maybe (fromMaybe, isJust)
import Data.Version (showVersion)
import Data.Word (Word32, Word64, Word8)
import FFIRef
import Foreign.C.String (CString, peekCAString, withCAString)
import Foreign.C.Types (CChar, CInt (..), CWchar)
import Foreign.Marshal.Alloc (allocaBytes)
import Foreign.Marshal.Array (advancePtr, peekArray, pokeArray, withArray, withArrayLen)
import Foreign.Marshal.Utils (fillBytes, with)
import Foreign.Ptr
import Foreign.Storable
import GHC.ByteOrder (ByteOrder (..), targetByteOrder)
import GHC.Float (castDoubleToWord64, castFloatToWord32, castWord32ToFloat, castWord64ToDouble, double2Float, float2Double)
import Numeric (readHex, showHex)
import System.Directory (removeFile)
import System.Environment (getArgs, getExecutablePath, lookupEnv)
import System.Exit (exitWith, ExitCode (..))
import System.FilePath (takeDirectory, (</>))
import System.IO
import System.Info (fullCompilerVersion)
import System.Posix.IO (closeFd, dup, dupTo, stdOutput, handleToFd)
import System.Posix.Temp (mkstemp)
import Text.JSON
import Text.Printf (printf)

ffiName :: String
ffiName = "ghc"

ffiVersion :: String
ffiVersion = showVersion fullCompilerVersion

-- | Cases GHC's FFI cannot express, with the reason: none.
skips :: [(String, String)]
skips = []

-- ---------------------------------------------------------------- failures

-- | A check that did not hold: what, expected, actual.
data Failed = Failed String JSValue JSValue deriving (Show)

instance Exception Failed

-- | An error in the table or the run (a missing key, a value out of range).
newtype Bad = Bad String deriving (Show)

instance Exception Bad

bad :: String -> a
bad = throw . Bad

check :: String -> JSValue -> JSValue -> IO ()
check what expected actual = when (expected /= actual) (throwIO (Failed what expected actual))

failed :: String -> JSValue -> JSValue -> IO a
failed what expected actual = throwIO (Failed what expected actual)

-- ---------------------------------------------------------------- JSON

member :: String -> JSValue -> JSValue
member k (JSObject o) = fromMaybe JSNull (lookup k (fromJSObject o))
member k _ = bad ("not an object where " ++ k ++ " was looked up")

has :: String -> JSValue -> Bool
has k (JSObject o) = isJust (lookup k (fromJSObject o))
has _ _ = False

keysOf :: JSValue -> [String]
keysOf (JSObject o) = map fst (fromJSObject o)
keysOf v = bad ("not an object: " ++ encode v)

items :: JSValue -> [JSValue]
items (JSArray a) = a
items v = bad ("not an array: " ++ encode v)

text :: JSValue -> String
text (JSString s) = fromJSString s
text v = bad ("not a string: " ++ encode v)

str :: String -> JSValue
str = JSString . toJSString

number :: Integral a => a -> JSValue
number = JSRational False . fromIntegral

integer :: JSValue -> Integer
integer (JSRational _ r) | toRational (truncate r :: Integer) == r = truncate r
integer v = bad ("not an integer: " ++ encode v)

int32 :: JSValue -> Int32
int32 v = let i = integer v in if i < -2147483648 || i > 2147483647 then bad ("not a 32-bit integer: " ++ show i) else fromIntegral i

small :: JSValue -> Int
small v = let i = integer v in if abs i > 0x3FFFFFFF then bad ("not a small integer: " ++ show i) else fromIntegral i

boolean :: JSValue -> Bool
boolean (JSBool b) = b
boolean v = bad ("not true or false: " ++ encode v)

sortedKeys :: JSValue -> JSValue
sortedKeys = JSArray . map str . sort . keysOf

-- | Code points of a string as the JSON reader gives it (surrogate pairs
-- joined).
codePoints :: String -> [Int]
codePoints (h : l : rest)
  | ord h >= 0xD800 && ord h < 0xDC00 && ord l >= 0xDC00 && ord l < 0xE000 =
    0x10000 + (ord h - 0xD800) * 0x400 + (ord l - 0xDC00) : codePoints rest
codePoints (c : rest) = ord c : codePoints rest
codePoints [] = []

-- ---------------------------------------------------------------- values

hexBytes :: [Word8] -> String
hexBytes = unwords . map (\b -> map toUpper (pad (showHex b "")))
  where
    pad s = replicate (2 - length s) '0' ++ s

bytesValue' :: [Word8] -> JSValue
bytesValue' = str . hexBytes

unhex :: String -> [Word8]
unhex t = map byte (words t)
  where
    byte w@[_, _] | all (`elem` "0123456789ABCDEF") w = fst (head (readHex w))
    byte _ = bad ("not hexadecimal bytes: " ++ t)

-- | The bits of a value written as "0x" and n hexadecimal digits.
bitsText :: Int -> JSValue -> Maybe Integer
bitsText digits (JSString s)
  | "0x" `isPrefixOf` fromJSString s =
    let h = drop 2 (fromJSString s)
     in if length h == digits && all (`elem` "0123456789ABCDEF") h
          then Just (fst (head (readHex h)))
          else bad ("not the bits of a " ++ show (digits `div` 2) ++ "-byte value: " ++ fromJSString s)
bitsText _ _ = Nothing

showBits64 :: Word64 -> JSValue
showBits64 b = str (printf "0x%016X" b)

showBits32 :: Word32 -> JSValue
showBits32 b = str (printf "0x%08X" b)

toDouble :: JSValue -> Double
toDouble v = case bitsText 16 v of
  Just b -> castWord64ToDouble (fromIntegral b)
  Nothing -> case v of
    JSRational _ r -> fromRational r
    JSString s -> case fromJSString s of
      "nan" -> 0 / 0
      "inf" -> 1 / 0
      "-inf" -> -1 / 0
      "-0" -> -0.0
      _ -> bad ("not a double: " ++ encode v)
    _ -> bad ("not a double: " ++ encode v)

toFloat :: JSValue -> Float
toFloat v = maybe (double2Float (toDouble v)) (castWord32ToFloat . fromIntegral) (bitsText 8 v)

showDouble :: Double -> JSValue
showDouble x
  | isNaN x = str "nan"
  | isInfinite x = str (if x > 0 then "inf" else "-inf")
  | isNegativeZero x = str "-0"
  | otherwise = JSRational False (toRational x)

sameDouble :: Double -> Double -> Bool
sameDouble a b
  | isNaN a || isNaN b = isNaN a && isNaN b
  | otherwise = a == b && isNegativeZero a == isNegativeZero b

checkDouble :: String -> JSValue -> Double -> IO ()
checkDouble what expected actual = case bitsText 16 expected of
  Just b -> check what (showBits64 (fromIntegral b)) (showBits64 (castDoubleToWord64 actual))
  Nothing ->
    let e = toDouble expected
     in unless (sameDouble e actual) (failed what (showDouble e) (showDouble actual))

checkFloat :: String -> JSValue -> Float -> IO ()
checkFloat what expected actual = case bitsText 8 expected of
  Just b -> check what (showBits32 (fromIntegral b)) (showBits32 (castFloatToWord32 actual))
  Nothing ->
    let e = float2Double (double2Float (toDouble expected))
     in unless (sameDouble e (float2Double actual)) (failed what (showDouble e) (showDouble (float2Double actual)))

-- ---------------------------------------------------------------- memory

peekBytes :: Ptr a -> Int -> IO [Word8]
peekBytes p n = peekArray n (castPtr p)

pokeBytes :: Ptr a -> [Word8] -> IO ()
pokeBytes p = pokeArray (castPtr p)

-- | The bytes of a record as its Storable instance writes it.
recordBytes :: forall a. Storable a => a -> IO [Word8]
recordBytes r = allocaBytes (sizeOf r) $ \p -> fillBytes p 0 (sizeOf r) >> poke p r >> peekBytes p (sizeOf r)

address :: Ptr a -> Integer
address = fromIntegral . ptrToWordPtr . castPtr

showAddress :: Integer -> JSValue
showAddress 0 = str "null"
showAddress a = str ("0x" ++ showHex a "")

foreign import ccall "fflush" c_fflush :: Ptr () -> IO CInt
foreign import ccall "setlocale" c_setlocale :: CInt -> CString -> IO CString

-- | What an action wrote to file descriptor 1, and its result.
captureStdout :: IO a -> IO (a, [Word8])
captureStdout action = do
  hFlush stdout
  _ <- c_fflush nullPtr
  (path, h) <- mkstemp "/tmp/ffiref-stdout-"
  file <- handleToFd h
  saved <- dup stdOutput
  result <-
    (dupTo file stdOutput >> action)
      `finally` (c_fflush nullPtr >> dupTo saved stdOutput >> closeFd saved >> closeFd file)
  printed <- B.readFile path
  removeFile path
  pure (result, B.unpack printed)

-- ---------------------------------------------------------------- case keys

-- | A case holds exactly its name and these keys; of each pair in either,
-- the key or its _hex form.
keysOfCase :: JSValue -> [String] -> [String] -> IO ()
keysOfCase c required either' = do
  -- on_windows applies on Windows ABIs only, where this runner never runs.
  let allowed = "name" : "on_windows" : required ++ concatMap (\k -> [k, k ++ "_hex"]) either'
      stray = filter (`notElem` allowed) (keysOf c)
      missing = filter (\k -> not (has k c)) required
  unless (null stray) (throwIO (Bad ("unknown keys " ++ unwords (sort stray))))
  unless (null missing) (throwIO (Bad ("missing keys " ++ unwords missing)))
  forM_ either' $ \k ->
    when (has k c == has (k ++ "_hex") c) (throwIO (Bad ("needs exactly one of " ++ k ++ ", " ++ k ++ "_hex")))

-- | A narrow string's bytes, given as ASCII or as hexadecimal.
narrow :: JSValue -> String -> [Word8]
narrow c k
  | has k c =
    let s = text (member k c)
     in if all (\ch -> ch > '\0' && ch < '\x80') s then map (fromIntegral . ord) s else bad (k ++ " is not ASCII without a zero")
  | otherwise = unhex (text (member (k ++ "_hex") c))

withBytes0 :: [Word8] -> (CString -> IO a) -> IO a
withBytes0 bytes = withArray (map fromIntegral (bytes ++ [0]) :: [CChar])

-- ---------------------------------------------------------------- fields

-- | How a field's value is read from the table, shown and checked, and a
-- value of it whose every byte is 0x11 (to find the field in a record).
data Codec a = Codec
  { fromTable :: JSValue -> a
  , checkValue :: String -> JSValue -> a -> IO ()
  , pattern :: a
  }

integral :: (Integral a, Bounded a) => a -> Codec a
integral p = Codec parse (\w e a -> check w (number (parse e `asTypeOf` p)) (number a)) p
  where
    parse v =
      let i = integer v
       in if i < toInteger (minBound `asTypeOf` p) || i > toInteger (maxBound `asTypeOf` p) then bad ("out of range: " ++ show i) else fromInteger i

int8Codec :: Codec Int8
int8Codec = integral 0x11

int16Codec :: Codec Int16
int16Codec = integral 0x1111

int32Codec :: Codec Int32
int32Codec = integral 0x11111111

word8Codec :: Codec Word8
word8Codec = integral 0x11

floatCodec :: Codec Float
floatCodec = Codec toFloat checkFloat (castWord32ToFloat 0x11111111)

doubleCodec :: Codec Double
doubleCodec = Codec toDouble checkDouble (castWord64ToDouble 0x1111111111111111)

bytesCodec :: Codec [Word8]
bytesCodec = Codec parse (\w e a -> check w (JSArray (map number (parse e))) (JSArray (map number a))) [0x11, 0x11, 0x11, 0x11]
  where
    parse v = let b = map (fromTable word8Codec) (items v) in if length b == 4 then b else bad "bytes: four of them"

pointerCodec :: Codec (Ptr a)
pointerCodec = Codec (const nullPtr) (\w _ a -> check w (str "a pointer") (showAddress (address a))) pattern'
  where
    pattern' = wordPtrToPtr (foldl (\w _ -> w `shiftL` 8 .|. 0x11) 0 [1 .. sizeOf nullPtr])

-- | A field of record r: its name in the layout JSON, codec and accessors.
data Field r = forall a. Field String (Codec a) (r -> a) (a -> r -> r)

sampleFields :: [Field SampleStructure]
sampleFields =
  [ Field "firstByte" int8Codec firstByte (\v r -> r {firstByte = v})
  , Field "halfword" int16Codec halfword (\v r -> r {halfword = v})
  , Field "firstWord" int32Codec firstWord (\v r -> r {firstWord = v})
  , Field "secondWord" int32Codec secondWord (\v r -> r {secondWord = v})
  , Field "secondByte" int8Codec secondByte (\v r -> r {secondByte = v})
  , Field "thirdWord" int32Codec thirdWord (\v r -> r {thirdWord = v})
  , Field "singleFloat" floatCodec singleFloat (\v r -> r {singleFloat = v})
  , Field "firstDoubleword" doubleCodec firstDoubleword (\v r -> r {firstDoubleword = v})
  , Field "secondDoubleword" doubleCodec secondDoubleword (\v r -> r {secondDoubleword = v})
  ]

zeroSample :: SampleStructure
zeroSample = SampleStructure 0 0 0 0 0 0 0 0 0

unionMembers :: [Field UnionContent]
unionMembers =
  [ Field "intValue" int32Codec intValue (const . fromIntValue)
  , Field "floatValue" floatCodec floatValue (const . fromFloatValue)
  , Field "bytes" bytesCodec bytesValue (const . fromBytesValue)
  ]

-- | The union record's fields by the layout's names: tag and content.MEMBER.
unionFields :: [Field UnionStructure]
unionFields =
  Field "tag" word8Codec tag (\v r -> r {tag = v})
    : [ Field ("content." ++ n) codec (get . content) (\v r -> r {content = set v (content r)})
      | Field n codec get set <- unionMembers
      ]

zeroUnion :: UnionStructure
zeroUnion = UnionStructure 0 (fromIntValue 0)

fieldNamed :: [Field r] -> String -> Field r
fieldNamed fields name = fromMaybe (bad ("no field " ++ name)) (find (\(Field n _ _ _) -> n == name) fields)

setField :: [Field r] -> String -> JSValue -> r -> r
setField fields name v r = case fieldNamed fields name of Field _ codec _ set -> set (fromTable codec v) r

checkField :: [Field r] -> r -> String -> JSValue -> IO ()
checkField fields r name v = case fieldNamed fields name of Field _ codec get _ -> checkValue codec (name ++ " read back") v (get r)

setAll :: [Field r] -> JSValue -> r -> r
setAll fields values r = foldl (\acc k -> setField fields k (member k values) acc) r (keysOf values)

-- | Where a field lands in the record as its Storable instance writes it:
-- the offset and size of the bytes a 0x11-pattern in that field alone
-- makes nonzero.
measure :: Storable r => r -> Field r -> IO JSValue
measure zero (Field _ codec _ set) = do
  bytes <- recordBytes (set (pattern codec) zero)
  let touched = [i | (i, b) <- zip [0 :: Int ..] bytes, b /= 0]
  pure $ case touched of
    [] -> JSObject (toJSObject [("offset", JSNull), ("size", number (0 :: Int))])
    _ -> JSObject (toJSObject [("offset", number (head touched)), ("size", number (last touched - head touched + 1))])

fieldName :: Field r -> String
fieldName (Field n _ _ _) = n

-- ---------------------------------------------------------------- the run

data Env = Env {lib :: Library, layout :: JSValue, byteOrder :: String, firstLongest :: IORef (Maybe Integer)}

image :: Env -> JSValue -> [Word8]
image env c = unhex (text (member (byteOrder env) (member "image" c)))

records :: Env -> JSValue
records env = member "records" (layout env)

exportFound :: Env -> String -> IO ()
exportFound env name = do
  when (name `elem` missingExports (lib env)) (failed (name ++ " in the library") (str "found") (str "missing"))
  unless (name `elem` exportNames) (failed (name ++ " declared by the binding") (str "declared") (str "not declared"))

-- | Offsets and sizes of the fields and of a union's members, as measured
-- against as the binding writes them.
checkFields :: String -> JSValue -> [(String, JSValue)] -> IO ()
checkFields prefix measured declared = do
  check (prefix ++ "fields") (sortedKeys measured) (JSArray (map str (sort (map fst declared))))
  forM_ (sort (keysOf measured)) $ \name -> do
    let m = member name measured
        d = fromMaybe JSNull (lookup name declared)
    check (prefix ++ name ++ " offset") (number (small (member "offset" m))) (member "offset" d)
    check (prefix ++ name ++ " size") (number (small (member "size" m))) (member "size" d)
    when (has "members" m) (checkFields (prefix ++ name ++ ".") (member "members" m) (fromObject (member "members" d)))
  where
    fromObject (JSObject o) = fromJSObject o
    fromObject _ = []

layoutRecord :: forall r. Storable r => Env -> String -> r -> [(String, IO JSValue)] -> IO ()
layoutRecord env name zero fields = do
  let m = member name (records env)
  check "size" (number (small (member "size" m))) (number (sizeOf zero))
  check "alignment" (number (small (member "alignment" m))) (number (alignment zero))
  declared <- mapM (\(n, io) -> (,) n <$> io) fields
  checkFields "" (member "fields" m) declared

layoutCases :: Env -> [(String, IO ())]
layoutCases env =
  [ ("layout/byte_order", check "byte_order" (member "byte_order" (layout env)) (str (if targetByteOrder == BigEndian then "big" else "little")))
  , ("layout/pointer_size", check "pointer_size" (number (small (member "pointer_size" (layout env)))) (number (sizeOf nullPtr)))
  , ("layout/wchar_size", check "wchar_size" (number (small (member "wchar_size" (layout env)))) (number (sizeOf (0 :: CWchar))))
  , ("layout/SampleStructure", layoutRecord env "SampleStructure" zeroSample (measured zeroSample sampleFields))
  , ( "layout/UnionStructure"
    , layoutRecord env "UnionStructure" zeroUnion $
        [ ("tag", measure zeroUnion (fieldNamed unionFields "tag"))
        , ( "content"
          , do
              JSObject o <- measure zeroUnion (fieldNamed unionFields "content.intValue")
              members <- mapM (\f -> (,) (fieldName f) <$> measure (fromIntValue 0) f) unionMembers
              pure (JSObject (toJSObject (fromJSObject o ++ [("members", JSObject (toJSObject members))])))
          )
        ]
    )
  , ( "layout/KeyValueStructure"
    , layoutRecord env "KeyValueStructure" (KeyValueStructure nullPtr nullPtr) $
        measured (KeyValueStructure nullPtr nullPtr) [Field "key" pointerCodec key (\v r -> r {key = v}), Field "value" pointerCodec value (\v r -> r {value = v})]
    )
  , ( "layout/LinkedStructure"
    , layoutRecord env "LinkedStructure" (LinkedStructure 0 nullPtr) $
        measured (LinkedStructure 0 nullPtr) [Field "value" int32Codec linkedValue (\v r -> r {linkedValue = v}), Field "next" pointerCodec linkedNext (\v r -> r {linkedNext = v})]
    )
  , ("layout/BitStructure", layoutBitStructure env)
  ]
    ++ [("layout/BitStructure." ++ f, layoutBitField env f) | f <- sort (keysOf (member "fields" (bitLayout env)))]
    ++ [("layout/sample-" ++ show i, layoutSample env s) | (i, s) <- zip [0 :: Int ..] (items (member "samples" (layout env)))]
  where
    measured zero fields = [(fieldName f, measure zero f) | f <- fields]

bitLayout :: Env -> JSValue
bitLayout env = member "BitStructure" (records env)

zeroBits :: BitStructure
zeroBits = BitStructure 0 0 0 0 0

layoutBitStructure :: Env -> IO ()
layoutBitStructure env = do
  let m = bitLayout env
  check "size" (number (small (member "size" m))) (number (sizeOf zeroBits))
  check "alignment" (number (small (member "alignment" m))) (number (alignment zeroBits))
  -- Arrays of a Storable step by its sizeOf.
  withArray [zeroBits, zeroBits] $ \p ->
    check "array stride" (number (small (member "size" m))) (number (advancePtr p 1 `minusPtr` p))
  check "fields" (sortedKeys (member "fields" m)) (JSArray (map str (sort [n | (n, _, _, _) <- bitStructureFields])))

-- | The record's bytes with value in field and nothing else, as the layout
-- JSON's segments place it: the field's bits, most significant first, fill
-- each segment from high_bit down to low_bit.
segmentsImage :: Env -> String -> Int -> [Word8]
segmentsImage env field v =
  let m = bitLayout env
      f = member field (member "fields" m)
      place (bytes, remaining) segment =
        let high = small (member "high_bit" segment)
            low = small (member "low_bit" segment)
            n = high - low + 1
            rest = remaining - n
            i = small (member "byte" segment)
            bits = ((v `shiftR` rest) .&. (1 `shiftL` n - 1)) `shiftL` low
         in if rest < 0 then bad (field ++ ": segments hold more bits than its width") else ([if j == i then b .|. fromIntegral bits else b | (j, b) <- zip [0 ..] bytes], rest)
      (image', left) = foldl place (replicate (small (member "size" m)) 0, small (member "width" f)) (items (member "segments" f))
   in if left /= 0 then bad (field ++ ": segments hold fewer bits than its width") else image'

bitValues :: BitStructure -> JSValue
bitValues r = JSObject (toJSObject (sort [(n, number (get r)) | (n, _, get, _) <- bitStructureFields]))

bitRecord :: JSValue -> BitStructure
bitRecord values = foldl set zeroBits (keysOf values)
  where
    set r k = case find (\(n, _, _, _) -> n == k) bitStructureFields of
      Just (_, _, _, put) -> put (fromIntegral (small (member k values))) r
      Nothing -> bad ("no bit-field " ++ k)

layoutBitField :: Env -> String -> IO ()
layoutBitField env field = do
  let width = small (member "width" (member field (member "fields" (bitLayout env))))
  declared <- maybe (failed "declared" (str field) JSNull) pure (find (\(n, _, _, _) -> n == field) bitStructureFields)
  let (_, w, _, put) = declared
  check "width" (number width) (number w)
  let largest = 1 `shiftL` width - 1
      -- The largest, 1011010011 cut to the width with bit 0 set, then each
      -- bit alone: a repeating pattern cannot tell segments apart.
      values = nub (sort (largest : (0x2D3 .&. largest .|. 1) : [1 `shiftL` k | k <- [0 .. width - 1]]))
  forM_ values $ \v -> do
    let record = put (fromIntegral v) zeroBits
        expected = segmentsImage env field v
    actual <- recordBytes record
    check (field ++ " = " ++ show v) (bytesValue' expected) (bytesValue' actual)
    back <- allocaBytes 3 $ \p -> pokeBytes p expected >> peek (castPtr p)
    check (field ++ " = " ++ show v ++ " read back") (bitValues record) (bitValues back)

layoutSample :: Env -> JSValue -> IO ()
layoutSample env sample = do
  let values = member "values" sample
      bytes = unhex (text (member "bytes" sample))
  case text (member "record" sample) of
    "BitStructure" -> do
      let record = bitRecord values
      recordBytes record >>= check "bytes" (bytesValue' bytes) . bytesValue'
      back <- allocaBytes 3 $ \p -> pokeBytes p bytes >> peek (castPtr p)
      check "read back" (bitValues record) (bitValues back)
      when (has "sum" sample) $
        with record (calculateSunFromBitStructure (lib env)) >>= check "sum" (number (int32 (member "sum" sample))) . number
    "SampleStructure" -> sampleOf sampleFields zeroSample values bytes
    "UnionStructure" -> sampleOf unionFields zeroUnion values bytes
    other -> failed "record" (str "a record with sample code") (str other)
  where
    sampleOf fields zero values bytes = do
      let record = setAll fields values zero
      recordBytes record >>= check "bytes" (bytesValue' bytes) . bytesValue'
      back <- allocaBytes (length bytes) $ \p -> pokeBytes p bytes >> peek (castPtr p)
      mapM_ (\k -> checkField fields back k (member k values)) (sort (keysOf values))

-- ---------------------------------------------------------------- exports

sumStdCallCase :: Env -> JSValue -> IO ()
sumStdCallCase env c = do
  keysOfCase c ["a", "b", "expect"] []
  r <- sumStdCall (lib env) (int32 (member "a" c)) (int32 (member "b" c))
  check "result" (number (int32 (member "expect" c))) (number r)

printStringCase :: Env -> JSValue -> IO ()
printStringCase env c = do
  keysOfCase c [] ["text", "stdout"]
  (r, printed) <- withBytes0 (narrow c "text") $ \s -> captureStdout (printStringCdeclCall (lib env) s)
  check "stdout" (bytesValue' (narrow c "stdout")) (bytesValue' printed)
  when (r < 0) (failed "result" (str "not negative") (number r))

dataCase :: Env -> JSValue -> IO ()
dataCase env c = do
  keysOfCase c ["initial", "size", "alignment", "write"] []
  let initial = narrow c "initial"
      written = narrow c "write"
      size = small (member "size" c)
      align = small (member "alignment" c)
      p = dataArray (lib env)
  when (length initial >= size || length written >= size) (throwIO (Bad "initial or write longer than size"))
  check "size as the binding declares it" (number size) (number dataSize)
  check ("address modulo " ++ show align) (number (0 :: Int)) (number (address p `mod` toInteger align))
  before <- peekBytes p size
  check "initial" (bytesValue' (initial ++ [0])) (bytesValue' (take (length initial + 1) before))
  let restored = initial ++ [0] ++ drop (length initial + 1) before
  ( do
      pokeBytes p (written ++ [0])
      again <- peekBytes (dataArray (lib env)) (length written + 1)
      check "after the write" (bytesValue' (written ++ [0])) (bytesValue' again)
    )
    `finally` pokeBytes p restored
  peekBytes p size >>= check "put back" (bytesValue' restored) . bytesValue'

copySampleCase :: Env -> JSValue -> IO ()
copySampleCase env c
  | has "fields" c = do
    keysOfCase c ["fields", "image"] []
    let fields = member "fields" c
    check "fields given" (JSArray (map str (sort (map fieldName sampleFields)))) (sortedKeys fields)
    let source = setAll sampleFields fields zeroSample
    recordBytes source >>= check "image" (bytesValue' (image env c)) . bytesValue'
    back <- copyThrough (copySampleStructure (lib env)) source
    mapM_ (\k -> checkField sampleFields back k (member k fields)) (sort (keysOf fields))
  | otherwise = do
    keysOfCase c ["bytes"] []
    let bytes = unhex (text (member "bytes" c))
    when (length bytes /= 36) (throwIO (Bad ("bytes: " ++ show (length bytes) ++ ", not 36")))
    -- Odd addresses in one buffer: the record needs no alignment.
    allocaBytes 80 $ \memory -> do
      pokeBytes memory (0x5A : bytes ++ replicate 43 0x5A)
      let at o = memory `plusPtr` o :: Ptr SampleStructure
          expected = 0x5A : bytes ++ replicate 4 0x5A ++ bytes ++ replicate 3 0x5A
      copySampleStructure (lib env) (at 1) (at 41)
      peekBytes memory 80 >>= check "buffer after the copy from 1 to 41" (bytesValue' expected) . bytesValue'
      copySampleStructure (lib env) (at 41) (at 41)
      peekBytes memory 80 >>= check "buffer after copying 41 onto itself" (bytesValue' expected) . bytesValue'

-- | Copies a record with the library into a destination of 0x5A bytes,
-- checks that it holds the source's bytes and reads it back.
copyThrough :: Storable r => (Ptr r -> Ptr r -> IO ()) -> r -> IO r
copyThrough copy source = with source $ \s -> allocaBytes (sizeOf source) $ \d -> do
  fillBytes d 0x5A (sizeOf source)
  copy s d
  sourceBytes <- peekBytes s (sizeOf source)
  peekBytes d (sizeOf source) >>= check "destination" (bytesValue' sourceBytes) . bytesValue'
  peek d

copyUnionCase :: Env -> JSValue -> IO ()
copyUnionCase env c = do
  keysOfCase c ["tag", "member", "value", "image"] []
  let memberName = "content." ++ text (member "member" c)
      source = setField unionFields memberName (member "value" c) (setField unionFields "tag" (member "tag" c) zeroUnion)
  recordBytes source >>= check "image" (bytesValue' (image env c)) . bytesValue'
  back <- copyThrough (copyUnionStructure (lib env)) source
  checkField unionFields back "tag" (member "tag" c)
  checkField unionFields back memberName (member "value" c)

bitStructureCase :: Env -> JSValue -> IO ()
bitStructureCase env c
  | has "values" c = do
    keysOfCase c ["values", "sum", "image"] []
    let values = member "values" c
        record = bitRecord values
    check "values given" (JSArray (map str (sort [n | (n, _, _, _) <- bitStructureFields]))) (sortedKeys values)
    recordBytes record >>= check "image" (bytesValue' (image env c)) . bytesValue'
    with record $ \p -> do
      back <- peek p
      check "read back" (JSObject (toJSObject (sort [(k, number (small (member k values))) | k <- keysOf values]))) (bitValues back)
      calculateSunFromBitStructure (lib env) p >>= check "sum" (number (int32 (member "sum" c))) . number
  | otherwise = do
    keysOfCase c ["image", "sum"] []
    -- The record just before a 0xFF byte.
    allocaBytes 4 $ \p -> do
      pokeBytes p (image env c ++ [0xFF])
      calculateSunFromBitStructure (lib env) (castPtr p) >>= check "sum" (number (int32 (member "sum" c))) . number

fillKeyValueCase :: Env -> JSValue -> IO ()
fillKeyValueCase env c = do
  keysOfCase c ["key", "text"] []
  let k = int32 (member "key" c)
      expected = narrow c "text"
  with (complement k) $ \integer' -> with (KeyValueStructure integer' nullPtr) $ \record -> do
    fillKeyValueStructure (lib env) record
    peek integer' >>= check "your integer" (number k) . number
    r <- peek record
    check "record.key" (showAddress (address integer')) (showAddress (address (key r)))
    when (value r == nullPtr) (failed "record.value" (bytesValue' expected) JSNull)
    got <- peekCAString (value r)
    check "record.value" (bytesValue' expected) (bytesValue' (map (fromIntegral . ord) got))
    fillKeyValueStructure (lib env) record
    r' <- peek record
    check "record.value on a second call" (showAddress (address (value r))) (showAddress (address (value r')))

findValueByKeyCase :: Env -> JSValue -> IO ()
findValueByKeyCase env c = do
  keysOfCase c ["keys", "count", "key", "expect"] []
  let keys = map int32 (items (member "keys" c))
      n = length keys
      count = int32 (member "count" c)
      expect = case member "expect" c of JSNull -> Nothing; v -> Just (small v)
  when (fromIntegral count > n) (throwIO (Bad "count beyond keys"))
  when (maybe False (\e -> e < 0 || e >= n) expect) (throwIO (Bad "expect names no record"))
  withArray keys $ \integers -> withTexts [0 .. n - 1] [] $ \texts -> do
    let array = [KeyValueStructure (advancePtr integers i) t | (i, t) <- zip [0 ..] texts]
    result <- withArrayLen (if null array then [KeyValueStructure nullPtr nullPtr] else array) $ \_ p ->
      findValueByKey (lib env) p count (int32 (member "key" c))
    let describe a = maybe (showAddress a) (\i -> str ("value of record " ++ show i)) (lookup a (zip (filter (/= 0) (map address texts)) [0 :: Int ..]))
    check "result" (describe (maybe 0 (address . (texts !!)) expect)) (describe (address result))
  where
    -- A text of its own for each record: the address is what is compared.
    withTexts [] acc k = k (reverse acc)
    withTexts (i : rest) acc k = withCAString ("record " ++ show (i :: Int)) $ \t -> withTexts rest (t : acc) k

fillLinkedCase :: Env -> JSValue -> IO ()
fillLinkedCase env c = do
  keysOfCase c ["values"] []
  let values = map int32 (items (member "values" c))
  with (LinkedStructure (-1) nullPtr) $ \head' -> do
    fillLinkedStructures (lib env) head'
    nodes <- newIORef []
    let walk node seen = do
          LinkedStructure v next <- peek node
          let seen' = v : seen
          done <- readIORef nodes
          -- A chain longer than expected is wrong already; stop before a loop.
          if next == nullPtr || length seen' > length values || next `elem` done
            then pure (reverse seen')
            else modifyIORef nodes (next :) >> walk next seen'
    seen <- walk head' [] `finally` (readIORef nodes >>= mapM_ (operatorDelete (lib env) . castPtr))
    check "values along the chain" (JSArray (map number values)) (JSArray (map number seen))

doubles :: JSValue -> [Double]
doubles = map toDouble . items

findMinimumCase :: Env -> JSValue -> IO ()
findMinimumCase env c = do
  keysOfCase c ["array", "count", "expect"] []
  let array = doubles (member "array" c)
      count = int32 (member "count" c)
  when (fromIntegral count > length array) (throwIO (Bad "count beyond array"))
  withArray array (\p -> findMinimum (lib env) p count) >>= checkDouble "result" (member "expect" c)

removeDuplicatesCase :: Env -> JSValue -> IO ()
removeDuplicatesCase env c = do
  keysOfCase c ["array", "count", "expect"] []
  let array = doubles (member "array" c)
      n = length array
      count = int32 (member "count" c)
  when (fromIntegral count > n) (throwIO (Bad "count beyond array"))
  withArray (if null array then [0] else array) $ \p -> with count $ \newCount -> do
    entry <- peekBytes p (8 * n)
    removeDuplicates (lib env) p newCount
    after <- peekBytes p (8 * n)
    got <- peek newCount
    case member "expect" c of
      JSNull -> do
        check "count" (number count) (number got)
        check "array" (bytesValue' entry) (bytesValue' after)
      expect -> do
        let e = items expect
        check "count" (number (length e)) (number got)
        elements <- peekArray (length e) p
        zipWithM_ (\i (ev, a) -> checkDouble ("array[" ++ show i ++ "]") ev a) [0 :: Int ..] (zip e elements)
        let from = 8 * max 0 (fromIntegral count)
        check ("array from element " ++ show count ++ " on") (bytesValue' (drop from entry)) (bytesValue' (drop from after))

-- | A callback body that lets no exception out (it must not unwind through
-- the library's C frames): the first is kept and rethrown after the call,
-- and the callback returns neutral.
guarded :: a -> IO (IORef (Maybe SomeException), IO a -> IO a)
guarded neutral = do
  caught <- newIORef Nothing
  let guard' body = body `catch` \(e :: SomeException) -> modifyIORef caught (Just . fromMaybe e) >> pure neutral
  pure (caught, guard')

rethrow :: IORef (Maybe SomeException) -> IO ()
rethrow caught = readIORef caught >>= maybe (pure ()) throwIO

calculateSumCase :: Env -> JSValue -> IO ()
calculateSumCase env c = do
  keysOfCase c ["operand", "add", "expect"] []
  let add = int32 (member "add" c)
      operand = int32 (member "operand" c)
  calls <- newIORef []
  (caught, guard') <- guarded 0
  callback <- makeCalculateSumCallback $ \x -> guard' (modifyIORef calls (x :) >> evaluate (x + add))
  result <- calculateSum (lib env) callback operand `finally` freeHaskellFunPtr callback
  rethrow caught
  readIORef calls >>= check "callback calls with" (JSArray [number operand]) . JSArray . map number . reverse
  check "result" (number (int32 (member "expect" c))) (number result)

createArrayCase :: Env -> JSValue -> IO ()
createArrayCase env c = do
  keysOfCase c ["args", "store"] []
  let args = map int32 (items (member "args" c))
      store = boolean (member "store" c)
  (first', second', third') <- case args of [a, b, d] -> pure (a, b, d); _ -> throwIO (Bad "args: three integers")
  withArray args $ \yours -> do
    calls <- newIORef []
    (caught, guard') <- guarded ()
    callback <- makeCreateArrayCallback $ \a b d slot -> guard' $ do
      held <- peek slot
      modifyIORef calls (JSArray (map number [a, b, d] ++ [showAddress (address held)]) :)
      when store (poke slot yours)
    result <- createArray (lib env) first' second' third' callback `finally` freeHaskellFunPtr callback
    rethrow caught
    readIORef calls >>= check "callback calls with (first, second, third, slot holding)" (JSArray [JSArray (map number args ++ [showAddress 0])]) . JSArray . reverse
    check "result" (showAddress (if store then address yours else 0)) (showAddress (address result))
    peekArray 3 yours >>= check "your array" (JSArray (map number args)) . JSArray . map number

fillArrayCase :: Env -> JSValue -> IO ()
fillArrayCase env c = do
  keysOfCase c ["start", "count", "store", "expect", "stdout"] []
  let store = map int32 (items (member "store" c))
      start = int32 (member "start" c)
      count = int32 (member "count" c)
  when (length store > fromIntegral count) (throwIO (Bad "store longer than count"))
  calls <- newIORef []
  (caught, guard') <- guarded ()
  callback <- makeFillArrayCallback $ \s n array -> guard' $ do
    modifyIORef calls (JSArray [number s, number n] :)
    unless (null store) (pokeArray array store)
  (result, printed) <- captureStdout (fillArray (lib env) start count callback) `finally` freeHaskellFunPtr callback
  rethrow caught
  readIORef calls >>= check "callback calls with (start, count)" (JSArray [JSArray [number start, number count]]) . JSArray . reverse
  check "stdout" (bytesValue' (narrow c "stdout")) (bytesValue' printed)
  check "result" (number (int32 (member "expect" c))) (number result)

removeDuplicatesFromStringCase :: Env -> JSValue -> IO ()
removeDuplicatesFromStringCase env c = do
  keysOfCase c [] ["input", "expect"]
  let input = narrow c "input"
      expect = narrow c "expect"
      -- Not null, pointing nowhere: the library must overwrite it.
      garbage = wordPtrToPtr (foldl (\w _ -> w `shiftL` 8 .|. 0x5A) 0 [1 .. sizeOf nullPtr])
  withBytes0 input $ \s -> with garbage $ \output -> do
    removeDuplicatesFromString (lib env) s output
    p <- peek output
    when (p == garbage) (failed "output pointer" (str "written") (str "left as it was"))
    when (p == nullPtr) (failed "output" (bytesValue' expect) JSNull)
    got <- peekCAString p
    operatorDeleteArray (lib env) (castPtr p)
    check "output" (bytesValue' expect) (bytesValue' (map (fromIntegral . ord) got))
    peekBytes s (length input) >>= check "input" (bytesValue' input) . bytesValue'

-- | A wide string list: each string and its zero wchar_t, then one more.
wideList :: [[Int]] -> [CWchar]
wideList strings = map fromIntegral (concatMap (++ [0]) strings ++ [0])

wideAt :: Ptr CWchar -> IO [Int]
wideAt p = do
  ch <- peek p
  if ch == 0 then pure [] else (fromIntegral ch :) <$> wideAt (advancePtr p 1)

findLongestCase :: Env -> JSValue -> IO ()
findLongestCase env c = do
  keysOfCase c ["list", "expect"] []
  let list = map (codePoints . text) (items (member "list" c))
      expect = codePoints (text (member "expect" c))
  p <- withArray (wideList list) (findLongest (lib env))
  when (p == nullPtr) (failed "result" (JSArray (map number expect)) JSNull)
  wideAt p >>= check "result as code points" (JSArray (map number expect)) . JSArray . map number
  firstSeen <- readIORef (firstLongest env)
  let first' = fromMaybe (address p) firstSeen
  writeIORef (firstLongest env) (Just first')
  check "address (the first call's)" (showAddress first') (showAddress (address p))

convertCase :: Env -> JSValue -> IO ()
convertCase env c = do
  keysOfCase c ["list", "expect"] []
  -- The cases hold in the C locale; nothing here changed it, but say so.
  locale <- withCAString "C" (c_setlocale 0)
  when (locale == nullPtr) (throwIO (Bad "setlocale(LC_CTYPE, \"C\") failed"))
  let list = wideList (map (codePoints . text) (items (member "list" c)))
      expected = concatMap (\s -> map (fromIntegral . ord) (text s) ++ [0]) (items (member "expect" c))
      size = length list + 9
  withArray list $ \l -> allocaBytes size $ \output -> do
    fillBytes output 0xAA size
    convert (lib env) l output
    peekBytes output (length expected + 1) >>= check "output" (bytesValue' (expected ++ [0xAA])) . bytesValue'

exportCases :: [(String, Env -> JSValue -> IO ())]
exportCases =
  [ ("sumStdCall", sumStdCallCase)
  , ("printStringCdeclCall", printStringCase)
  , ("_data", dataCase)
  , ("copySampleStructure", copySampleCase)
  , ("copyUnionStructure", copyUnionCase)
  , ("calculateSunFromBitStructure", bitStructureCase)
  , ("fillKeyValueStructure", fillKeyValueCase)
  , ("findValueByKey", findValueByKeyCase)
  , ("fillLinkedStructures", fillLinkedCase)
  , ("findMinimum", findMinimumCase)
  , ("removeDuplicates", removeDuplicatesCase)
  , ("calculateSum", calculateSumCase)
  , ("createArray", createArrayCase)
  , ("fillArray", fillArrayCase)
  , ("removeDuplicatesFromString", removeDuplicatesFromStringCase)
  , ("findLongest", findLongestCase)
  , ("convert", convertCase)
  ]

-- | Every case: the runner's own, then the table's.
plan :: Env -> JSValue -> [(String, IO ())]
plan env table =
  [("exports/" ++ n, exportFound env n) | n <- map text (items (member "exports" table))]
    ++ layoutCases env
    ++ concat
      [ tableCases export (items (member export cases))
      | let cases = member "cases" table
      , export <- sort (keysOf cases)
      ]
  where
    tableCases export cs =
      [ (name, if name `elem` take i names then throwIO (Bad "a second case of this name") else runCase c)
      | let names = [export ++ "/" ++ caseName c | c <- cs]
      , (i, (name, c)) <- zip [0 ..] (zip names cs)
      ]
      where
        runCase c = maybe (throwIO (Bad ("no code for export " ++ export))) (\f -> f env c) (lookup export exportCases)
    caseName c = case member "name" c of JSString s -> fromJSString s; _ -> ""

-- ---------------------------------------------------------------- known faults

-- | Up to the first part that is not all digits: 9.6.6-rc1 reads as 9.6.
versionNumbers :: String -> [Integer]
versionNumbers = go . splitOn '.'
  where
    go [] = []
    go (p : rest) =
      let digits = takeWhile isDigit p
       in if null digits then [] else if length digits < length p then [read digits] else read digits : go rest
    splitOn ch s = case break (== ch) s of (a, _ : b) -> a : splitOn ch b; (a, []) -> [a]

compareVersions :: String -> String -> Ordering
compareVersions a b = compare (pad (versionNumbers a)) (pad (versionNumbers b))
  where
    n = max (length (versionNumbers a)) (length (versionNumbers b))
    pad v = v ++ replicate (n - length v) 0

versionIncluded :: JSValue -> Bool
versionIncluded JSNull = True
versionIncluded range =
  (case member "from" range of JSString v -> compareVersions ffiVersion (fromJSString v) /= LT; _ -> True)
    && (case member "before" range of JSString v -> compareVersions ffiVersion (fromJSString v) == LT; _ -> True)

namesCase :: String -> String -> Bool
namesCase pattern' name
  | "/*" `isSuffixOf` pattern' = init pattern' `isPrefixOf` name
  | otherwise = pattern' == name

readJson :: FilePath -> IO JSValue
readJson path = do
  contents <- (withFile path ReadMode $ \h -> hSetEncoding h utf8 >> hGetContents h >>= \s -> length s `seq` pure s)
    `catch` \(e :: IOException) -> throwIO (Bad ("cannot read " ++ show e))
  case decode contents of
    Ok v -> pure v
    Error e -> throwIO (Bad (path ++ ": " ++ e))

loadKnownFaults :: FilePath -> Bool -> String -> IO [JSValue]
loadKnownFaults path explicit abi = do
  exists <- (withFile path ReadMode (const (pure True))) `catch` \(_ :: IOException) -> pure False
  if not exists
    then if explicit then throwIO (Bad ("no known faults file " ++ path)) else pure []
    else do
      d <- readJson path
      when (member "format" d /= number (1 :: Int)) (throwIO (Bad (path ++ ": format " ++ encode (member "format" d) ++ ", not 1")))
      pure
        [ e
        | e <- items (member "faults" d)
        , member "ffi" e == str ffiName
        , versionIncluded (member "versions" e)
        , case member "abis" e of JSNull -> True; abis -> str abi `elem` items abis
        ]

-- ---------------------------------------------------------------- main

options :: IO ([(String, String)], Bool)
options = do
  let names = ["library", "layout", "cases", "results", "known-faults"]
      variable n = "FFIREF_" ++ map (\ch -> if ch == '-' then '_' else toUpper ch) n
      usage = "usage: runner --library PATH --layout PATH --cases PATH [--results PATH] [--known-faults PATH]"
  fromEnv <- concat <$> mapM (\n -> maybe [] (\v -> [(n, v)]) <$> lookupEnv (variable n)) names
  args <- getArgs
  let parse [] acc = pure acc
      parse (a : rest) acc
        | "--" `isPrefixOf` a = do
          let body = drop 2 a
          (n, v, rest') <- case break (== '=') body of
            (n, '=' : v) -> pure (n, v, rest)
            (n, _) -> case rest of v : r -> pure (n, v, r); [] -> throwIO (Bad usage)
          unless (n `elem` names) (throwIO (Bad usage))
          parse rest' ((n, v) : acc)
        | otherwise = throwIO (Bad ("unexpected argument: " ++ a))
  given <- parse args []
  let paths = given ++ fromEnv
  forM_ ["library", "layout", "cases"] $ \n ->
    when (null (fromMaybe "" (lookup n paths))) (throwIO (Bad ("--" ++ n ++ " or " ++ variable n ++ " is needed")))
  self <- getExecutablePath
  let explicit = isJust (lookup "known-faults" paths)
      defaultFaults = takeDirectory self </> "../../conformance/known-faults.json"
  pure (if explicit then paths else paths ++ [("known-faults", defaultFaults)], explicit)

-- | Runs one case: Nothing when it passed, else (reason, expected, actual).
outcome :: IO () -> IO (Maybe (String, JSValue, JSValue))
outcome code = do
  r <- try code
  case r of
    Right () -> pure Nothing
    Left e -> do
      let described = case fromException e of
            Just (Failed what ex ac) -> (what ++ ": expected " ++ encode ex ++ ", got " ++ encode ac, ex, ac)
            Nothing -> ("error: " ++ message e, JSNull, JSNull)
      -- A lazy error inside the values must not escape the case.
      forced <- try (evaluate (let (a, b, d) = described in length a + length (encode b) + length (encode d)))
      pure . Just $ case forced of
        Right _ -> described
        Left (e' :: SomeException) -> ("error: " ++ message e', JSNull, JSNull)
  where
    message e = case fromException e of
      Just (Bad m) -> m
      Nothing -> case fromException e of
        Just (ErrorCallWithLocation m _) -> m
        Nothing -> displayException e

run :: IO Int
run = do
  (paths, explicitFaults) <- options
  let get n = fromMaybe "" (lookup n paths)
  table <- readJson (get "cases")
  when (member "format" table /= number (1 :: Int)) (throwIO (Bad (get "cases" ++ ": format " ++ encode (member "format" table) ++ ", not 1")))
  layout' <- readJson (get "layout")
  let abi = text (member "abi" layout')
  library <- loadLibrary (get "library") `catch` \(e :: IOException) -> throwIO (Bad (show e))
  faults <- loadKnownFaults (get "known-faults") explicitFaults abi
  longest <- newIORef Nothing
  let env = Env library layout' (text (member "byte_order" layout')) longest
      cases = plan env table
      names = map fst cases
  results <- case lookup "results" paths of
    Just p | not (null p) -> do
      h <- openFile p WriteMode `catch` \(e :: IOException) -> throwIO (Bad (show e))
      hSetEncoding h utf8
      pure (Just h)
    _ -> pure Nothing
  counts <- newIORef ([] :: [(String, Int)])
  let noValues = [("expected", JSNull), ("actual", JSNull)]
      report name status reason extra = do
        modifyIORef counts (\cs -> (status, 1 + fromMaybe 0 (lookup status cs)) : filter ((/= status) . fst) cs)
        let line =
              JSObject . toJSObject $
                [("ffi", str ffiName), ("ffi_version", str ffiVersion), ("abi", str abi), ("case", str name), ("status", str status), ("reason", str reason)]
                  ++ extra
        maybe (pure ()) (\h -> hPutStrLn h (encode line) >> hFlush h) results
        when (status /= "pass") $ do
          let shown = case lookup "failure" extra of Just (JSString f) -> reason ++ " (this time: " ++ fromJSString f ++ ")"; _ -> reason
          putStrLn (map toUpper status ++ " " ++ name ++ ": " ++ shown)
          hFlush stdout
  forM_ skips $ \(p, _) -> unless (any (namesCase p) names) (report p "fail" "declared skip names no case" noValues)
  forM_ faults $ \e -> let p = text (member "case" e) in unless (any (namesCase p) names) (report p "fail" "known fault entry names no case" noValues)
  forM_ cases $ \(name, code) ->
    case find (\(p, _) -> namesCase p name) skips of
      Just (_, reason) -> report name "skip" reason []
      Nothing -> do
        let entry = find (\e -> namesCase (text (member "case" e)) name) faults
            reasonOf e = text (member "reason" e)
        case entry of
          Just e | member "crashes" e == JSBool True -> do
            let evidence = member "evidence" e
            report name "known-fault" (reasonOf e) [("failure", str "not run: it crashes the process"), ("expected", member "expected" evidence), ("actual", member "actual" evidence)]
          _ -> do
            o <- outcome code
            case (entry, o) of
              (Just e, Just (failure, ex, ac)) -> report name "known-fault" (reasonOf e) [("failure", str failure), ("expected", ex), ("actual", ac)]
              (Just _, Nothing) -> report name "fail" "passes: the known fault entry is out of date (narrow or remove it)" noValues
              (Nothing, Just (failure, ex, ac)) -> report name "fail" failure [("expected", ex), ("actual", ac)]
              (Nothing, Nothing) -> report name "pass" "" []
  maybe (pure ()) hClose results
  cs <- readIORef counts
  let count s = fromMaybe 0 (lookup s cs)
      summary =
        show (count "pass") ++ " passed, " ++ show (count "fail") ++ " failed"
          ++ (if count "skip" > 0 then ", " ++ show (count "skip") ++ " skipped" else "")
          ++ (if count "known-fault" > 0 then ", " ++ show (count "known-fault") ++ " known faults" else "")
  putStrLn summary
  pure (if count "fail" > 0 then 1 else 0)

main :: IO ()
main = do
  hSetEncoding stdout utf8
  hSetEncoding stderr utf8
  status <- run `catch` \(Bad m) -> hPutStrLn stderr ("runner: " ++ m) >> pure 2
  exitWith (if status == 0 then ExitSuccess else ExitFailure status)
