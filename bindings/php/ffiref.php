<?php
// SPDX-License-Identifier: MIT
//
// ffiref for PHP through its FFI extension (PHP 8.1 or later). The CLI must
// have the extension loaded and allowed, e.g. php -d extension=ffi -d ffi.enable=1.
//
//   require 'ffiref.php';
//   $lib = FFIRef\Library::load('/path/to/libffiref.so');
//   $lib->ffi->sumStdCall(2, 3); // 5
//
// PHP's FFI reads C declarations itself: the records below are the header's,
// packed records, the union and the bit-fields included, so records are
// FFI\CData made with $lib->ffi->new('SampleStructure'). It has no wchar_t:
// here wchar_t is declared as int32_t, a UTF-32 code point as on Linux.
// PHP's FFI reads a const char * as a PHP string (a copy): the value of
// KeyValueStructure and the result of findValueByKey are declared char *, so
// that they read as pointers (the library never writes through them).
//
// Make a type that a string declares beyond a plain name (a pointer, an
// array, an anonymous struct) once with Library::type() and keep it: PHP
// 8.2 frees such a type too early when CData derived from one made with it
// (a pointer computed from a cast, the address of a member) is released.

namespace FFIRef;

use Closure;
use FFI;
use FFI\CData;
use FFI\CType;
use Throwable;

final class Library
{
    // The header's records and callback types. FFIREF_STDCALL and
    // FFIREF_CDECL are the one default convention everywhere but 32-bit
    // Windows, so they are left out.
    public const TYPES = <<<'C'
        typedef int32_t wchar_t;

        typedef struct __attribute__((packed)) SampleStructure {
            int8_t firstByte;
            int16_t halfword;
            int32_t firstWord;
            int32_t secondWord;
            int8_t secondByte;
            int32_t thirdWord;
            float singleFloat;
            double firstDoubleword;
            double secondDoubleword;
        } SampleStructure;

        typedef union UnionContent {
            int32_t intValue;
            float floatValue;
            uint8_t bytes[4];
        } UnionContent;

        typedef struct __attribute__((packed)) UnionStructure {
            uint8_t tag;
            UnionContent content;
        } UnionStructure;

        typedef struct __attribute__((packed)) BitStructure {
            unsigned int oneBit : 1;
            unsigned int twoBitsA : 2;
            unsigned int threeBits : 3;
            unsigned int twoBitsB : 2;
            unsigned int tenBits : 10;
        } BitStructure;

        typedef struct KeyValueStructure {
            int32_t *key;
            char *value;
        } KeyValueStructure;

        typedef struct LinkedStructure {
            int32_t value;
            struct LinkedStructure *next;
        } LinkedStructure;

        typedef int32_t (*CalculateSumCallback)(int32_t operand);
        typedef void (*CreateArrayCallback)(int32_t first, int32_t second, int32_t third, int32_t **arraySlot);
        typedef void (*FillArrayCallback)(int32_t start, int32_t count, int32_t *array);
        C;

    public const DATA_SYMBOL = '_data';
    public const DATA_SIZE = 13;

    // Each export and its declaration.
    public const EXPORTS = [
        '_data' => 'extern char _data[13];',
        'sumStdCall' => 'int32_t sumStdCall(int32_t a, int32_t b);',
        'printStringCdeclCall' => 'int32_t printStringCdeclCall(const char *text);',
        'copySampleStructure' =>
            'void copySampleStructure(const SampleStructure *source, SampleStructure *destination);',
        'copyUnionStructure' => 'void copyUnionStructure(const UnionStructure *source, UnionStructure *destination);',
        'calculateSunFromBitStructure' => 'int32_t calculateSunFromBitStructure(const BitStructure *record);',
        'fillKeyValueStructure' => 'void fillKeyValueStructure(KeyValueStructure *record);',
        'findValueByKey' =>
            'char *findValueByKey(const KeyValueStructure *records, int32_t count, int32_t key);',
        'fillLinkedStructures' => 'void fillLinkedStructures(LinkedStructure *head);',
        'findMinimum' => 'double findMinimum(const double *array, int32_t count);',
        'removeDuplicates' => 'void removeDuplicates(double *array, int32_t *count);',
        'calculateSum' => 'int32_t calculateSum(CalculateSumCallback callback, int32_t operand);',
        'createArray' => 'int32_t *createArray(int32_t first, int32_t second, int32_t third, CreateArrayCallback callback);',
        'fillArray' => 'int32_t fillArray(int32_t start, int32_t count, FillArrayCallback callback);',
        'removeDuplicatesFromString' => 'void removeDuplicatesFromString(const char *input, char **output);',
        'findLongest' => 'const wchar_t *findLongest(const wchar_t *list);',
        'convert' => 'void convert(const wchar_t *list, char *output);',
    ];

    // operator delete and operator delete[] of the C++ runtime, which hand
    // the library's memory back; the library's handle finds them among its
    // dependencies.
    public const RUNTIME = 'void _ZdlPv(void *pointer); void _ZdaPv(void *pointer);';

    public const WCHAR_SIZE = 4;

    /** The library's declarations: call the exports on it, make records with new(). */
    public FFI $ffi;
    /** @var string[] exports the library lacks (left out of $ffi) */
    public array $missing = [];
    /** @var array<string, CType> */
    private array $types = [];

    private function __construct(public readonly string $path)
    {
    }

    // Loads the library by path. An export it lacks does not stop loading:
    // it is listed in $missing, and calling it raises FFI\Exception.
    public static function load(string $path): self
    {
        $library = new self($path);
        try {
            $library->ffi = FFI::cdef(self::declarations(array_keys(self::EXPORTS)), $path);
        } catch (FFI\Exception $whole) {
            // Find which names are missing, one small declaration each.
            $found = [];
            foreach (array_keys(self::EXPORTS) as $name) {
                try {
                    FFI::cdef("void $name(void);", $path);
                    $found[] = $name;
                } catch (FFI\Exception) {
                    $library->missing[] = $name;
                }
            }
            if (!$library->missing) {
                throw $whole;
            }
            $library->ffi = FFI::cdef(self::declarations($found), $path);
        }
        return $library;
    }

    private static function declarations(array $names): string
    {
        $exports = array_map(fn ($name) => self::EXPORTS[$name], $names);
        return self::TYPES . "\n" . implode("\n", $exports) . "\n" . self::RUNTIME;
    }

    // The type named by a C declaration, made once and kept.
    public function type(string $declaration): CType
    {
        return $this->types[$declaration] ??= $this->ffi->type($declaration);
    }

    // The library's char _data[13], through its symbol (reading it is
    // reading the library's memory).
    public function data(): CData
    {
        return $this->ffi->_data;
    }

    // Releases a node of fillLinkedStructures.
    public function operatorDelete(CData $pointer): void
    {
        $this->ffi->_ZdlPv($pointer);
    }

    // Releases the string of removeDuplicatesFromString.
    public function operatorDeleteArray(CData $pointer): void
    {
        $this->ffi->_ZdaPv($pointer);
    }

    // A zero-terminated wide string of these code points.
    public function wide(array $codePoints): CData
    {
        return $this->wideArray([...$codePoints, 0]);
    }

    // Each string (UTF-8) and its zero wchar_t end to end, then one more zero.
    public function wideList(array $strings): CData
    {
        $points = [];
        foreach ($strings as $string) {
            if ($string === '') {
                throw new \InvalidArgumentException('a wide string list holds no empty string');
            }
            array_push($points, ...self::codePoints($string));
            $points[] = 0;
        }
        $points[] = 0;
        return $this->wideArray($points);
    }

    private function wideArray(array $points): CData
    {
        $array = $this->ffi->new(FFI::arrayType($this->type('wchar_t'), [count($points)]));
        foreach ($points as $i => $point) {
            $array[$i] = $point;
        }
        return $array;
    }

    // The code points of the zero-terminated wide string at $pointer, reading
    // at most $limit characters.
    public static function readWide(CData $pointer, int $limit = 4096): array
    {
        $points = [];
        for ($i = 0; $i < $limit; $i++) {
            $point = $pointer[$i];
            if ($point === 0) {
                return $points;
            }
            $points[] = $point;
        }
        throw new \RangeException("no zero wchar_t within $limit characters");
    }

    // The Unicode code points of a UTF-8 string (what a JSON reader returns).
    public static function codePoints(string $utf8): array
    {
        if (!preg_match_all('/./su', $utf8, $characters)) {
            if ($utf8 !== '') {
                throw new \InvalidArgumentException('not UTF-8');
            }
            return [];
        }
        return array_map(static function (string $character): int {
            $bytes = array_values(unpack('C*', $character));
            $lead = [1 => 0x7F, 2 => 0x1F, 3 => 0x0F, 4 => 0x07][count($bytes)];
            $point = $bytes[0] & $lead;
            foreach (array_slice($bytes, 1) as $byte) {
                $point = ($point << 6) | ($byte & 0x3F);
            }
            return $point;
        }, $characters[0]);
    }
}

// A PHP callable as a C callback. A Throwable must not unwind through the
// library's C frames (PHP's FFI makes that a fatal error): the first one is
// kept in $error and the callback returns $neutral.
final class Callback
{
    public ?Throwable $error = null;
    public int $calls = 0;

    public function __construct(private readonly Closure $body, private readonly mixed $neutral = null)
    {
    }

    // What to pass for the C function pointer.
    public function closure(): Closure
    {
        return function (...$arguments) {
            $this->calls++;
            try {
                return ($this->body)(...$arguments);
            } catch (Throwable $error) {
                $this->error ??= $error;
                return $this->neutral;
            }
        };
    }

    // Throws the body's first Throwable, if there was one.
    public function check(): void
    {
        if ($this->error !== null) {
            throw $this->error;
        }
    }
}
