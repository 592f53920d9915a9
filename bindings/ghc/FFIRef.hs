-- SPDX-License-Identifier: MIT
{-# LANGUAGE ForeignFunctionInterface, ScopedTypeVariables #-}

-- | ffiref for Haskell (GHC 9.0 or later), through the language's own FFI:
-- the library is loaded by path with dlopen, each export looked up with
-- dlsym and called through a @foreign import ccall "dynamic"@; callbacks
-- are Haskell functions made into C function pointers by
-- @foreign import ccall "wrapper"@.
--
-- > lib <- loadLibrary "/path/to/libffiref.so"
-- > sumStdCall lib 2 3   -- 5
--
-- Build: @ghc -package unix FFIRef.hs Yours.hs@.
--
-- Haskell has no packed records, unions or bit-fields: each record is a
-- 'Storable' whose 'peek' and 'poke' move every field at the header's
-- offset (packed records have alignment 1 and may sit at any address); the
-- union holds its 4 bytes as the machine loads them, each member a view of
-- them; 'BitStructure' is encoded into its 3 bytes from the machine's byte
-- order. @wchar_t@ is 'CWchar', 4 bytes on Linux.
module FFIRef
  ( Library (..)
  , loadLibrary
  , exportNames
  , dataSize
  , SampleStructure (..)
  , UnionStructure (..)
  , UnionContent
  , intValue
  , floatValue
  , bytesValue
  , fromIntValue
  , fromFloatValue
  , fromBytesValue
  , BitStructure (..)
  , bitStructureFields
  , KeyValueStructure (..)
  , LinkedStructure (..)
  , CalculateSumCallback
  , CreateArrayCallback
  , FillArrayCallback
  , makeCalculateSumCallback
  , makeCreateArrayCallback
  , makeFillArrayCallback
  ) where

import Control.Exception (SomeException, try)
import Data.Bits (shiftL, shiftR, (.&.), (.|.))
import Data.Int (Int16, Int32, Int8)
import Data.Word (Word16, Word32, Word8)
import Foreign.C.String (CString, CWString)
import Foreign.C.Types (CChar)
import Foreign.Ptr
import Foreign.Storable
import GHC.ByteOrder (ByteOrder (..), targetByteOrder)
import GHC.Float (castFloatToWord32, castWord32ToFloat)
import System.Posix.DynamicLinker

-- ---------------------------------------------------------------- records

-- | Packed: 36 bytes, alignment 1.
data SampleStructure = SampleStructure
  { firstByte :: Int8
  , halfword :: Int16
  , firstWord :: Int32
  , secondWord :: Int32
  , secondByte :: Int8
  , thirdWord :: Int32
  , singleFloat :: Float
  , firstDoubleword :: Double
  , secondDoubleword :: Double
  }
  deriving (Eq, Show)

instance Storable SampleStructure where
  sizeOf _ = 36
  alignment _ = 1
  peek p =
    SampleStructure <$> peekByteOff p 0 <*> peekByteOff p 1 <*> peekByteOff p 3 <*> peekByteOff p 7
      <*> peekByteOff p 11 <*> peekByteOff p 12 <*> peekByteOff p 16 <*> peekByteOff p 20
      <*> peekByteOff p 28
  poke p r = do
    pokeByteOff p 0 (firstByte r)
    pokeByteOff p 1 (halfword r)
    pokeByteOff p 3 (firstWord r)
    pokeByteOff p 7 (secondWord r)
    pokeByteOff p 11 (secondByte r)
    pokeByteOff p 12 (thirdWord r)
    pokeByteOff p 16 (singleFloat r)
    pokeByteOff p 20 (firstDoubleword r)
    pokeByteOff p 28 (secondDoubleword r)

-- | The 4-byte union of int32_t intValue, float floatValue and uint8_t
-- bytes[4]: its bits as the machine loads them from memory.
newtype UnionContent = UnionContent Word32 deriving (Eq, Show)

instance Storable UnionContent where
  sizeOf _ = 4
  alignment _ = 4
  peek p = UnionContent <$> peek (castPtr p)
  poke p (UnionContent w) = poke (castPtr p) w

intValue :: UnionContent -> Int32
intValue (UnionContent w) = fromIntegral w

floatValue :: UnionContent -> Float
floatValue (UnionContent w) = castWord32ToFloat w

-- | The bytes in memory order.
bytesValue :: UnionContent -> [Word8]
bytesValue (UnionContent w) = inMemoryOrder [fromIntegral (w `shiftR` s) | s <- [24, 16, 8, 0]]

fromIntValue :: Int32 -> UnionContent
fromIntValue = UnionContent . fromIntegral

fromFloatValue :: Float -> UnionContent
fromFloatValue = UnionContent . castFloatToWord32

fromBytesValue :: [Word8] -> UnionContent
fromBytesValue bytes =
  UnionContent (foldl (\w b -> w `shiftL` 8 .|. fromIntegral b) 0 (inMemoryOrder (take 4 bytes)))

-- | Bytes listed from the most significant, in memory order (or back).
inMemoryOrder :: [a] -> [a]
inMemoryOrder = if targetByteOrder == BigEndian then id else reverse

-- | Packed: 5 bytes, the tag at 0 and the union at 1.
data UnionStructure = UnionStructure {tag :: Word8, content :: UnionContent} deriving (Eq, Show)

instance Storable UnionStructure where
  sizeOf _ = 5
  alignment _ = 1
  peek p = UnionStructure <$> peekByteOff p 0 <*> peekByteOff p 1
  poke p r = pokeByteOff p 0 (tag r) >> pokeByteOff p 1 (content r)

-- | Packed, 3 bytes: five unsigned bit-fields, placed as GCC places them:
-- little-endian machines fill byte 0 from bit 0 up and put tenBits' low 8
-- bits in byte 1, its high 2 in bits 0-1 of byte 2; big-endian machines
-- fill byte 0 from bit 7 down and put tenBits' high 8 bits in byte 1, its
-- low 2 in bits 7-6 of byte 2. Values are cut to their widths.
data BitStructure = BitStructure
  { oneBit :: Word16
  , twoBitsA :: Word16
  , threeBits :: Word16
  , twoBitsB :: Word16
  , tenBits :: Word16
  }
  deriving (Eq, Show)

-- | Each bit-field: its name, width and accessors.
bitStructureFields :: [(String, Int, BitStructure -> Word16, Word16 -> BitStructure -> BitStructure)]
bitStructureFields =
  [ ("oneBit", 1, oneBit, \v r -> r {oneBit = v})
  , ("twoBitsA", 2, twoBitsA, \v r -> r {twoBitsA = v})
  , ("threeBits", 3, threeBits, \v r -> r {threeBits = v})
  , ("twoBitsB", 2, twoBitsB, \v r -> r {twoBitsB = v})
  , ("tenBits", 10, tenBits, \v r -> r {tenBits = v})
  ]

instance Storable BitStructure where
  sizeOf _ = 3
  alignment _ = 1
  peek p = do
    let byte i = fromIntegral <$> (peekByteOff p i :: IO Word8) :: IO Word16
    b0 <- byte 0
    b1 <- byte 1
    b2 <- byte 2
    pure $ case targetByteOrder of
      LittleEndian ->
        BitStructure (b0 .&. 1) (b0 `shiftR` 1 .&. 3) (b0 `shiftR` 3 .&. 7) (b0 `shiftR` 6 .&. 3)
          (b1 .|. (b2 .&. 3) `shiftL` 8)
      BigEndian ->
        BitStructure (b0 `shiftR` 7 .&. 1) (b0 `shiftR` 5 .&. 3) (b0 `shiftR` 2 .&. 7) (b0 .&. 3)
          (b1 `shiftL` 2 .|. b2 `shiftR` 6 .&. 3)
  poke p (BitStructure a b c d e) = mapM_ (\(i, byte) -> pokeByteOff p i (fromIntegral byte :: Word8)) (zip [0 ..] bytes)
    where
      cut width v = v .&. (1 `shiftL` width - 1)
      bytes = case targetByteOrder of
        LittleEndian ->
          [cut 1 a .|. cut 2 b `shiftL` 1 .|. cut 3 c `shiftL` 3 .|. cut 2 d `shiftL` 6, cut 10 e .&. 0xFF, cut 10 e `shiftR` 8]
        BigEndian ->
          [cut 1 a `shiftL` 7 .|. cut 2 b `shiftL` 5 .|. cut 3 c `shiftL` 2 .|. cut 2 d, cut 10 e `shiftR` 2, (e .&. 3) `shiftL` 6]

-- | Natural C layout: two pointers.
data KeyValueStructure = KeyValueStructure {key :: Ptr Int32, value :: CString} deriving (Eq, Show)

pointerSize :: Int
pointerSize = sizeOf nullPtr

instance Storable KeyValueStructure where
  sizeOf _ = 2 * pointerSize
  alignment _ = alignment nullPtr
  peek p = KeyValueStructure <$> peekByteOff p 0 <*> peekByteOff p pointerSize
  poke p r = pokeByteOff p 0 (key r) >> pokeByteOff p pointerSize (value r)

-- | Natural C layout: next sits at the pointer's alignment after value.
data LinkedStructure = LinkedStructure {linkedValue :: Int32, linkedNext :: Ptr LinkedStructure}
  deriving (Eq, Show)

nextOffset :: Int
nextOffset = max 4 (alignment nullPtr)

instance Storable LinkedStructure where
  sizeOf _ = nextOffset + pointerSize
  alignment _ = alignment nullPtr
  peek p = LinkedStructure <$> peekByteOff p 0 <*> peekByteOff p nextOffset
  poke p r = pokeByteOff p 0 (linkedValue r) >> pokeByteOff p nextOffset (linkedNext r)

-- ---------------------------------------------------------------- callbacks

type CalculateSumCallback = Int32 -> IO Int32
type CreateArrayCallback = Int32 -> Int32 -> Int32 -> Ptr (Ptr Int32) -> IO ()
type FillArrayCallback = Int32 -> Int32 -> Ptr Int32 -> IO ()

-- | C function pointers of Haskell functions; release each with
-- freeHaskellFunPtr once the library no longer calls it.
foreign import ccall "wrapper" makeCalculateSumCallback :: CalculateSumCallback -> IO (FunPtr CalculateSumCallback)
foreign import ccall "wrapper" makeCreateArrayCallback :: CreateArrayCallback -> IO (FunPtr CreateArrayCallback)
foreign import ccall "wrapper" makeFillArrayCallback :: FillArrayCallback -> IO (FunPtr FillArrayCallback)

-- ---------------------------------------------------------------- exports

type SumStdCall = Int32 -> Int32 -> IO Int32
type PrintStringCdeclCall = CString -> IO Int32
type CopySampleStructure = Ptr SampleStructure -> Ptr SampleStructure -> IO ()
type CopyUnionStructure = Ptr UnionStructure -> Ptr UnionStructure -> IO ()
type CalculateSunFromBitStructure = Ptr BitStructure -> IO Int32
type FillKeyValueStructure = Ptr KeyValueStructure -> IO ()
type FindValueByKey = Ptr KeyValueStructure -> Int32 -> Int32 -> IO CString
type FillLinkedStructures = Ptr LinkedStructure -> IO ()
type FindMinimum = Ptr Double -> Int32 -> IO Double
type RemoveDuplicates = Ptr Double -> Ptr Int32 -> IO ()
type CalculateSum = FunPtr CalculateSumCallback -> Int32 -> IO Int32
type CreateArray = Int32 -> Int32 -> Int32 -> FunPtr CreateArrayCallback -> IO (Ptr Int32)
type FillArray = Int32 -> Int32 -> FunPtr FillArrayCallback -> IO Int32
type RemoveDuplicatesFromString = CString -> Ptr CString -> IO ()
type FindLongest = CWString -> IO CWString
type Convert = CWString -> CString -> IO ()
type Release = Ptr () -> IO ()

foreign import ccall "dynamic" callSumStdCall :: FunPtr SumStdCall -> SumStdCall
foreign import ccall "dynamic" callPrintStringCdeclCall :: FunPtr PrintStringCdeclCall -> PrintStringCdeclCall
foreign import ccall "dynamic" callCopySampleStructure :: FunPtr CopySampleStructure -> CopySampleStructure
foreign import ccall "dynamic" callCopyUnionStructure :: FunPtr CopyUnionStructure -> CopyUnionStructure
foreign import ccall "dynamic"
  callCalculateSunFromBitStructure :: FunPtr CalculateSunFromBitStructure -> CalculateSunFromBitStructure
foreign import ccall "dynamic" callFillKeyValueStructure :: FunPtr FillKeyValueStructure -> FillKeyValueStructure
foreign import ccall "dynamic" callFindValueByKey :: FunPtr FindValueByKey -> FindValueByKey
foreign import ccall "dynamic" callFillLinkedStructures :: FunPtr FillLinkedStructures -> FillLinkedStructures
foreign import ccall "dynamic" callFindMinimum :: FunPtr FindMinimum -> FindMinimum
foreign import ccall "dynamic" callRemoveDuplicates :: FunPtr RemoveDuplicates -> RemoveDuplicates
foreign import ccall "dynamic" callCalculateSum :: FunPtr CalculateSum -> CalculateSum
foreign import ccall "dynamic" callCreateArray :: FunPtr CreateArray -> CreateArray
foreign import ccall "dynamic" callFillArray :: FunPtr FillArray -> FillArray
foreign import ccall "dynamic"
  callRemoveDuplicatesFromString :: FunPtr RemoveDuplicatesFromString -> RemoveDuplicatesFromString
foreign import ccall "dynamic" callFindLongest :: FunPtr FindLongest -> FindLongest
foreign import ccall "dynamic" callConvert :: FunPtr Convert -> Convert
foreign import ccall "dynamic" callRelease :: FunPtr Release -> Release

-- | The library's exports. An export the library lacks is an error when
-- it is used; 'missingExports' names them.
data Library = Library
  { sumStdCall :: SumStdCall
  , printStringCdeclCall :: PrintStringCdeclCall
  , copySampleStructure :: CopySampleStructure
  , copyUnionStructure :: CopyUnionStructure
  , calculateSunFromBitStructure :: CalculateSunFromBitStructure
  , fillKeyValueStructure :: FillKeyValueStructure
  , findValueByKey :: FindValueByKey
  , fillLinkedStructures :: FillLinkedStructures
  , findMinimum :: FindMinimum
  , removeDuplicates :: RemoveDuplicates
  , calculateSum :: CalculateSum
  , createArray :: CreateArray
  , fillArray :: FillArray
  , removeDuplicatesFromString :: RemoveDuplicatesFromString
  , findLongest :: FindLongest
  , convert :: Convert
  , -- | char _data[13]
    dataArray :: Ptr CChar
  , -- | C++ operator delete and delete[], for the memory the library hands out.
    operatorDelete :: Release
  , operatorDeleteArray :: Release
  , missingExports :: [String]
  }

exportNames :: [String]
exportNames =
  [ "sumStdCall", "printStringCdeclCall", "copySampleStructure", "copyUnionStructure"
  , "calculateSunFromBitStructure", "fillKeyValueStructure", "findValueByKey", "fillLinkedStructures"
  , "findMinimum", "removeDuplicates", "calculateSum", "createArray", "fillArray"
  , "removeDuplicatesFromString", "findLongest", "convert", "_data" ]

dataSize :: Int
dataSize = 13

-- | Loads the library by path (dlopen fails with the loader's message).
loadLibrary :: FilePath -> IO Library
loadLibrary path = do
  handle <- dlopen path [RTLD_NOW, RTLD_LOCAL]
  found <- mapM (\name -> (,) name <$> try (dlsym handle name)) (exportNames ++ ["_ZdlPv", "_ZdaPv"])
    :: IO [(String, Either SomeException (FunPtr ()))]
  let symbol :: String -> (FunPtr a -> b) -> b
      symbol name call = case lookup name found of
        Just (Right address) -> call (castFunPtr address)
        _ -> error (name ++ " is not in the library")
  pure
    Library
      { sumStdCall = symbol "sumStdCall" callSumStdCall
      , printStringCdeclCall = symbol "printStringCdeclCall" callPrintStringCdeclCall
      , copySampleStructure = symbol "copySampleStructure" callCopySampleStructure
      , copyUnionStructure = symbol "copyUnionStructure" callCopyUnionStructure
      , calculateSunFromBitStructure = symbol "calculateSunFromBitStructure" callCalculateSunFromBitStructure
      , fillKeyValueStructure = symbol "fillKeyValueStructure" callFillKeyValueStructure
      , findValueByKey = symbol "findValueByKey" callFindValueByKey
      , fillLinkedStructures = symbol "fillLinkedStructures" callFillLinkedStructures
      , findMinimum = symbol "findMinimum" callFindMinimum
      , removeDuplicates = symbol "removeDuplicates" callRemoveDuplicates
      , calculateSum = symbol "calculateSum" callCalculateSum
      , createArray = symbol "createArray" callCreateArray
      , fillArray = symbol "fillArray" callFillArray
      , removeDuplicatesFromString = symbol "removeDuplicatesFromString" callRemoveDuplicatesFromString
      , findLongest = symbol "findLongest" callFindLongest
      , convert = symbol "convert" callConvert
      , dataArray = symbol "_data" castFunPtrToPtr
      , operatorDelete = symbol "_ZdlPv" callRelease
      , operatorDeleteArray = symbol "_ZdaPv" callRelease
      , missingExports = [name | (name, Left _) <- found]
      }
