<?php
// SPDX-License-Identifier: MIT
//
// Runs ffiref's case table through PHP's FFI, in this one process.
//
//   php -n -d extension=ffi -d ffi.enable=1 runner.php --library PREFIX/lib/libffiref.so \
//     --layout PREFIX/share/ffiref/ffiref-layout-TRIPLE.json \
//     --cases PREFIX/share/ffiref/conformance/cases.json [--results out.jsonl] [--known-faults F]
//
// Every path falls back to FFIREF_LIBRARY, FFIREF_LAYOUT, FFIREF_CASES,
// FFIREF_RESULTS and FFIREF_KNOWN_FAULTS. Exit status: 0 when no case
// failed, 1 when one did, 2 when the run could not start.

require __DIR__ . '/ffiref.php';

use FFI\CData;
use FFIRef\Callback;
use FFIRef\Library;

const FFI_NAME = 'php';
const FFI_VERSION = PHP_VERSION;

// Cases PHP's FFI cannot express, with the reason. None: it declares packed
// records, unions and bit-fields as C does.
const SKIPS = [];

// What cannot run under qemu-user on some ABIs, with the reason. PHP's FFI
// reads and writes a packed record's fields with word instructions; Linux on
// MIPS fixes such a misaligned user-space access up in the kernel, qemu-user
// stops the process with SIGBUS instead, which would end the run.
const MISALIGNED = 'qemu-user stops a misaligned access to a packed field with SIGBUS, which Linux on MIPS'
    . " fixes up in the kernel; PHP's FFI moves such fields with word instructions";
const UNDER_EMULATOR = [
    'mips64el-linux-gnuabi64' => ['layout/sample-10', 'layout/sample-11', 'layout/sample-12',
                                  'copySampleStructure/fields', 'copySampleStructure/limits-and-nan-payloads',
                                  'copyUnionStructure/int', 'copyUnionStructure/float-minus-zero',
                                  'copyUnionStructure/float-nan-payload'],
    'mipsel-linux-gnu' => ['layout/sample-10', 'layout/sample-11', 'layout/sample-12', 'copySampleStructure/fields',
                           'copySampleStructure/limits-and-nan-payloads', 'copyUnionStructure/int',
                           'copyUnionStructure/float-minus-zero', 'copyUnionStructure/float-nan-payload'],
];

const DOUBLE_WORDS = ['nan' => NAN, 'inf' => INF, '-inf' => -INF, '-0' => -0.0];

define('BYTE_ORDER', pack('S', 1) === "\x01\x00" ? 'little' : 'big');

final class SetupError extends RuntimeException
{
}

// A check that did not hold: what, and the expected and actual values as
// results show them.
final class CheckFailed extends RuntimeException
{
    public function __construct(public readonly string $what, public readonly mixed $expected,
                                public readonly mixed $actual)
    {
        parent::__construct("$what: expected " . json($expected) . ', got ' . json($actual));
    }
}

function json(mixed $value): string
{
    return json_encode($value, JSON_UNESCAPED_SLASHES | JSON_PRESERVE_ZERO_FRACTION | JSON_INVALID_UTF8_SUBSTITUTE);
}

// ---------------------------------------------------------------- values

function hex(string $bytes): string
{
    return implode(' ', str_split(strtoupper(bin2hex($bytes)), 2));
}

function unhex(mixed $text): string
{
    if (!is_string($text) || !preg_match('/^([0-9A-F]{2}( [0-9A-F]{2})*)?$/', $text)) {
        throw new InvalidArgumentException('not hexadecimal bytes: ' . json($text));
    }
    return (string) hex2bin(str_replace(' ', '', $text));
}

// The bytes (most significant first) of a value written as its bits,
// "0x" and 2 * $size hexadecimal digits; null for a value written otherwise.
function bits(mixed $value, int $size): ?string
{
    if (!is_string($value) || !str_starts_with($value, '0x')) {
        return null;
    }
    if (!preg_match('/^0x[0-9A-F]{' . (2 * $size) . '}$/', $value)) {
        throw new InvalidArgumentException("not the bits of a $size-byte value: $value");
    }
    return hex2bin(substr($value, 2));
}

function show_bits(string $bigEndian): string
{
    return '0x' . strtoupper(bin2hex($bigEndian));
}

// A double of the table as a PHP float: a number, a word, or the bits of a
// double (16 digits) or of a float (8 digits, for a float field: PHP's float
// then holds that float exactly).
function double_value(mixed $value, int $size = 8): float
{
    if (is_int($value) || is_float($value)) {
        return (float) $value;
    }
    $bits = bits($value, $size);
    if ($bits !== null) {
        return unpack($size === 4 ? 'G' : 'E', $bits)[1];
    }
    if (is_string($value) && array_key_exists($value, DOUBLE_WORDS)) {
        return DOUBLE_WORDS[$value];
    }
    throw new InvalidArgumentException('not a double: ' . json($value));
}

function negative_sign(float $x): bool
{
    return ord(pack('E', $x)[0]) >= 0x80;
}

function same_double(float $a, float $b): bool
{
    if (is_nan($a) || is_nan($b)) {
        return is_nan($a) && is_nan($b);
    }
    return $a == $b && negative_sign($a) === negative_sign($b);
}

function show_double(float $x): float|string
{
    if (is_nan($x)) {
        return 'nan';
    }
    if (is_infinite($x)) {
        return $x > 0 ? 'inf' : '-inf';
    }
    if ($x == 0 && negative_sign($x)) {
        return '-0';
    }
    return $x;
}

function float32(float $x): float
{
    return unpack('g', pack('g', $x))[1];
}

// x modulo 2^32 as a signed 32-bit integer. A 32-bit PHP turns an int sum
// beyond PHP_INT_MAX into a float.
function wrap32(int|float $x): int
{
    if (is_float($x) || PHP_INT_SIZE === 4) {
        $x = fmod((float) $x, 4294967296.0);
        if ($x >= 2147483648.0) {
            $x -= 4294967296.0;
        } elseif ($x < -2147483648.0) {
            $x += 4294967296.0;
        }
        return (int) $x;
    }
    $x &= 0xFFFFFFFF;
    return $x >= 0x80000000 ? $x - 0x100000000 : $x;
}

function int32(mixed $value): int
{
    if (!is_int($value) || $value < -2147483648 || $value > 2147483647) {
        throw new InvalidArgumentException('not a 32-bit integer: ' . json($value));
    }
    return $value;
}

// ---------------------------------------------------------------- the run

final class Runner
{
    private ?int $firstLongest = null;
    private FFI $libc;
    private FFI $ffi;

    public function __construct(public readonly Library $lib, private readonly array $layout)
    {
        $this->ffi = $lib->ffi;
        // The C library, for the stdout capture. PHP before 8.3 reads an int
        // result from the wrong half of libffi's 64-bit result on a big-endian
        // 64-bit ABI; those ABIs return an int sign-extended to the whole
        // register, so the runner's own calls read it as a long there.
        $int = BYTE_ORDER === 'big' && PHP_INT_SIZE === 8 ? 'long' : 'int';
        $this->libc = FFI::cdef("$int fflush(void *stream); $int dup(int fd); $int dup2(int from, int to);"
                                . " $int close(int fd); $int mkstemp(char *pattern);");
    }

    // --- memory

    // The address a pointer holds; 0 for null.
    private function address(?CData $pointer): int
    {
        if ($pointer === null) {
            return 0;
        }
        $address = $this->ffi->new($this->lib->type('intptr_t'));
        FFI::memcpy(FFI::addr($address), FFI::addr($pointer), FFI::sizeof($address));
        return $address->cdata;
    }

    private static function show_address(int $address): string
    {
        return $address === 0 ? 'null' : sprintf('0x%x', $address);
    }

    // New memory of $count elements of $type, zero-filled, released with its CData.
    private function array(string $type, int $count): CData
    {
        return $this->ffi->new(FFI::arrayType($this->lib->type($type), [max($count, 1)]));
    }

    // A zero-terminated copy of narrow bytes.
    private function cstring(string $bytes): CData
    {
        if (str_contains($bytes, "\0")) {
            throw new InvalidArgumentException('a narrow string holds no zero byte');
        }
        $memory = $this->array('char', strlen($bytes) + 1);
        FFI::memcpy($memory, $bytes, strlen($bytes));
        return $memory;
    }

    private static function bytes_of(CData $data, int $size): string
    {
        return FFI::string($data, $size);
    }

    // What the library wrote to file descriptor 1 while $call ran, and its result.
    private function capture_stdout(callable $call): array
    {
        fflush(STDOUT);
        $this->libc->fflush(null);
        $pattern = $this->cstring(sys_get_temp_dir() . '/ffiref-stdout-XXXXXX');
        $file = $this->libc->mkstemp($pattern);
        if ($file < 0) {
            throw new RuntimeException('mkstemp failed');
        }
        $path = FFI::string($pattern);
        try {
            $saved = $this->libc->dup(1);
            if ($saved < 0) {
                throw new RuntimeException('dup(1) failed');
            }
            try {
                if ($this->libc->dup2($file, 1) < 0) {
                    throw new RuntimeException('dup2 failed');
                }
                try {
                    $result = $call();
                } finally {
                    $this->libc->fflush(null);
                    $this->libc->dup2($saved, 1);
                }
            } finally {
                $this->libc->close($saved);
            }
            return [$result, file_get_contents($path)];
        } finally {
            $this->libc->close($file);
            unlink($path);
        }
    }

    // --- checks: each throws CheckFailed with values as results show them.

    private static function check(string $what, mixed $expected, mixed $actual): void
    {
        if ($expected !== $actual) {
            throw new CheckFailed($what, $expected, $actual);
        }
    }

    private static function check_bytes(string $what, string $expected, string $actual): void
    {
        if ($expected !== $actual) {
            throw new CheckFailed($what, hex($expected), hex($actual));
        }
    }

    // $expected as the table writes a double (a number, a word or bits; the
    // bits of a float, 8 digits, for a float field).
    private static function check_double(string $what, mixed $expected, float $actual, int $size = 8): void
    {
        $bits = bits($expected, $size);
        if ($bits !== null) {
            self::check($what, show_bits($bits), show_bits(pack($size === 4 ? 'G' : 'E', $actual)));
            return;
        }
        $expected = double_value($expected);
        if ($size === 4) {
            $expected = float32($expected);
        }
        if (!same_double($expected, $actual)) {
            throw new CheckFailed($what, show_double($expected), show_double($actual));
        }
    }

    // A case holds exactly its name and these keys (the table never has
    // others, so a stray key is a misspelt one). $either lists narrow-string
    // pairs of which exactly one is present.
    private static function keys(array $case, array $required, array $either = []): void
    {
        // on_windows applies on Windows ABIs only, where this runner never runs.
        $allowed = ['name', 'on_windows', ...$required];
        foreach ($either as $key) {
            array_push($allowed, $key, "{$key}_hex");
        }
        $stray = array_diff(array_keys($case), $allowed);
        if ($stray) {
            throw new InvalidArgumentException('unknown keys ' . implode(', ', $stray));
        }
        $missing = array_diff($required, array_keys($case));
        if ($missing) {
            throw new InvalidArgumentException('missing keys ' . implode(', ', $missing));
        }
        foreach ($either as $key) {
            if (array_key_exists($key, $case) === array_key_exists("{$key}_hex", $case)) {
                throw new InvalidArgumentException("needs exactly one of $key, {$key}_hex");
            }
        }
    }

    // A narrow string's bytes, given as ASCII or as hexadecimal.
    private static function narrow(array $case, string $key): string
    {
        if (!array_key_exists($key, $case)) {
            return unhex($case["{$key}_hex"] ?? null);
        }
        $text = $case[$key];
        if (!is_string($text) || !preg_match('/^[\x01-\x7f]*$/', $text)) {
            throw new InvalidArgumentException("$key is not ASCII without a zero");
        }
        return $text;
    }

    private function image(array $case): string
    {
        return unhex($case['image'][$this->layout['byte_order']] ?? null);
    }

    // --- records: a field path such as "content.floatValue" names a member.

    // [the record or member holding the last name, its type, the last name]
    private function place(CData $record, string $path): array
    {
        $names = explode('.', $path);
        $last = array_pop($names);
        $holder = $record;
        $type = FFI::typeof($record);
        foreach ($names as $name) {
            $type = $type->getStructFieldType($name);
            $holder = $holder->$name;
        }
        return [$holder, $type, $last];
    }

    // Writes one field the way PHP's FFI does: an assignment (a value written
    // as bits goes in as a PHP float of those bits).
    private function write_field(CData $record, string $path, mixed $value): void
    {
        [$holder, $type, $name] = $this->place($record, $path);
        $field = $type->getStructFieldType($name);
        if ($field->getKind() === FFI\CType::TYPE_FLOAT || $field->getKind() === FFI\CType::TYPE_DOUBLE) {
            $holder->$name = double_value($value, $field->getSize());
        } elseif ($field->getKind() === FFI\CType::TYPE_ARRAY) {
            if (!is_array($value) || count($value) !== $field->getArrayLength()) {
                throw new InvalidArgumentException("$path: " . $field->getArrayLength() . ' elements');
            }
            foreach ($value as $i => $element) {
                $holder->$name[$i] = $element;
            }
        } else {
            $holder->$name = $value;
        }
    }

    // Checks that one field reads back as $value through PHP's FFI.
    private function check_field(CData $record, string $path, mixed $value): void
    {
        [$holder, $type, $name] = $this->place($record, $path);
        $field = $type->getStructFieldType($name);
        $what = "$path read back";
        switch ($field->getKind()) {
            case FFI\CType::TYPE_FLOAT:
            case FFI\CType::TYPE_DOUBLE:
                self::check_double($what, $value, $holder->$name, $field->getSize());
                break;
            case FFI\CType::TYPE_ARRAY:
                $elements = [];
                for ($i = 0; $i < $field->getArrayLength(); $i++) {
                    $elements[] = $holder->$name[$i];
                }
                self::check($what, $value, $elements);
                break;
            default:
                self::check($what, $value, $holder->$name);
        }
    }

    // --- the runner's own cases

    public function export_found(string $name): void
    {
        if (in_array($name, $this->lib->missing, true)) {
            throw new CheckFailed("$name in the library", 'found', 'missing');
        }
        if (!array_key_exists($name, Library::EXPORTS)) {
            throw new CheckFailed("$name declared by the binding", 'declared', 'not declared');
        }
    }

    public function layout_scalar(string $key, mixed $declared): void
    {
        self::check($key, $this->layout[$key], $declared);
    }

    public function layout_record(string $name): void
    {
        $measured = $this->layout['records'][$name];
        $type = $this->lib->type($name);
        self::check('size', $measured['size'], FFI::sizeof($type));
        self::check('alignment', $measured['alignment'], FFI::alignof($type));
        self::check_members('', $measured['fields'], $type);
    }

    // Every field (and a union's members) where the layout JSON measured it.
    private static function check_members(string $prefix, array $fields, FFI\CType $type): void
    {
        $names = array_keys($fields);
        $declared = $type->getStructFieldNames();
        sort($names);
        sort($declared);
        self::check("{$prefix}fields", $names, $declared);
        foreach ($fields as $field => $place) {
            self::check("$prefix$field offset", $place['offset'], $type->getStructFieldOffset($field));
            $fieldType = $type->getStructFieldType($field);
            self::check("$prefix$field size", $place['size'], $fieldType->getSize());
            if (isset($place['members'])) {
                self::check_members("$prefix$field.", $place['members'], $fieldType);
            }
        }
    }

    private function bit_layout(): array
    {
        return $this->layout['records']['BitStructure'];
    }

    public function layout_bit_structure(): void
    {
        $type = $this->lib->type('BitStructure');
        $measured = $this->bit_layout();
        self::check('size', $measured['size'], FFI::sizeof($type));
        self::check('alignment', $measured['alignment'], FFI::alignof($type));
        self::check('array stride', $measured['size'], FFI::sizeof(FFI::arrayType($type, [2])) / 2);
        $names = array_keys($measured['fields']);
        $declared = $type->getStructFieldNames();
        sort($names);
        sort($declared);
        self::check('fields', $names, $declared);
    }

    // The record's bytes with $value in $field and nothing else, as the
    // layout JSON's segments place it: the field's bits, most significant
    // first, fill each segment from high_bit down to low_bit.
    private function segments_image(string $field, int $value): string
    {
        $bitField = $this->bit_layout()['fields'][$field];
        $bytes = array_fill(0, $this->bit_layout()['size'], 0);
        $remaining = $bitField['width'];
        foreach ($bitField['segments'] as $segment) {
            $count = $segment['high_bit'] - $segment['low_bit'] + 1;
            $remaining -= $count;
            if ($remaining < 0) {
                throw new InvalidArgumentException("$field: segments hold more bits than its width");
            }
            $bytes[$segment['byte']] |= (($value >> $remaining) & ((1 << $count) - 1)) << $segment['low_bit'];
        }
        if ($remaining !== 0) {
            throw new InvalidArgumentException("$field: segments hold $remaining bits fewer than its width");
        }
        return pack('C*', ...$bytes);
    }

    private function bit_values(CData $record): array
    {
        $values = [];
        foreach ($this->lib->type('BitStructure')->getStructFieldNames() as $field) {
            $values[$field] = $record->$field;
        }
        return $values;
    }

    public function layout_bit_field(string $field): void
    {
        $width = $this->bit_layout()['fields'][$field]['width'];
        $largest = (1 << $width) - 1;
        // 1010... from the top bit, then every bit alone: a periodic pattern
        // cannot tell two 2-bit segments apart, a walking bit places each one.
        $alternating = 0;
        for ($bit = 0; $bit < $width; $bit++) {
            $alternating |= ($width - 1 - $bit) % 2 === 0 ? 1 << $bit : 0;
        }
        $values = [$largest, $alternating];
        for ($bit = 0; $bit < $width; $bit++) {
            $values[] = 1 << $bit;
        }
        foreach (array_unique($values) as $value) {
            $expected = $this->segments_image($field, $value);
            $record = $this->ffi->new($this->lib->type('BitStructure'));
            $record->$field = $value;
            self::check_bytes("$field = $value", $expected, self::bytes_of($record, 3));
            $only = array_map(fn () => 0, $this->bit_values($record));
            $only[$field] = $value;
            $read = $this->ffi->new($this->lib->type('BitStructure'));
            FFI::memcpy($read, $expected, 3);
            self::check("$field = $value read back", $only, $this->bit_values($read));
        }
    }

    public function layout_sample(array $sample): void
    {
        $name = $sample['record'];
        if (!in_array($name, ['BitStructure', 'SampleStructure', 'UnionStructure'], true)) {
            throw new InvalidArgumentException("no sample code for record $name");
        }
        $bytes = unhex($sample['bytes']);
        $record = $this->ffi->new($this->lib->type($name));
        foreach ($sample['values'] as $field => $value) {
            $this->write_field($record, $field, $value);
        }
        self::check_bytes('bytes', $bytes, self::bytes_of($record, FFI::sizeof($record)));
        $read = $this->ffi->new($this->lib->type($name));
        FFI::memcpy($read, $bytes, strlen($bytes));
        foreach ($sample['values'] as $field => $value) {
            $this->check_field($read, $field, $value);
        }
        if (array_key_exists('sum', $sample)) {
            self::check('sum', $sample['sum'], $this->ffi->calculateSunFromBitStructure(FFI::addr($read)));
        }
    }

    // --- the table's cases, one method per export

    public function sumStdCall(array $c): void
    {
        self::keys($c, ['a', 'b', 'expect']);
        self::check('result', int32($c['expect']), $this->ffi->sumStdCall(int32($c['a']), int32($c['b'])));
    }

    public function printStringCdeclCall(array $c): void
    {
        self::keys($c, [], ['text', 'stdout']);
        // A PHP string goes to a const char * as a pointer to its bytes.
        $text = self::narrow($c, 'text');
        [$result, $printed] = $this->capture_stdout(fn () => $this->ffi->printStringCdeclCall($text));
        self::check_bytes('stdout', self::narrow($c, 'stdout'), $printed);
        if ($result < 0) {
            throw new CheckFailed('result', 'not negative', $result);
        }
    }

    public function _data(array $c): void
    {
        self::keys($c, ['initial', 'size', 'alignment', 'write']);
        $initial = self::narrow(['initial' => $c['initial']], 'initial');
        $written = self::narrow(['write' => $c['write']], 'write');
        $size = $c['size'];
        if (strlen($initial) >= $size || strlen($written) >= $size) {
            throw new InvalidArgumentException('initial or write longer than size');
        }
        self::check('size as the binding declares it', $size, FFI::sizeof($this->lib->data()));
        $address = $this->address(FFI::addr($this->lib->data()));
        self::check("address modulo {$c['alignment']}", 0, $address % $c['alignment']);
        $before = self::bytes_of($this->lib->data(), $size);
        self::check_bytes('initial', "$initial\0", substr($before, 0, strlen($initial) + 1));
        $restored = "$initial\0" . substr($before, strlen($initial) + 1);
        try {
            FFI::memcpy($this->lib->data(), "$written\0", strlen($written) + 1);
            self::check_bytes('after the write', "$written\0",
                              self::bytes_of($this->lib->data(), strlen($written) + 1));
        } finally {
            FFI::memcpy($this->lib->data(), $restored, $size);
        }
        self::check_bytes('put back', $restored, self::bytes_of($this->lib->data(), $size));
    }

    public function copySampleStructure(array $c): void
    {
        $type = $this->lib->type('SampleStructure');
        $size = FFI::sizeof($type);
        if (array_key_exists('fields', $c)) {
            self::keys($c, ['fields', 'image']);
            $fields = $c['fields'];
            $names = array_keys($fields);
            $declared = $type->getStructFieldNames();
            sort($names);
            sort($declared);
            self::check('fields given', $declared, $names);
            $source = $this->ffi->new($type);
            foreach ($fields as $field => $value) {
                $this->write_field($source, $field, $value);
            }
            $bytes = self::bytes_of($source, $size);
            self::check_bytes('image', $this->image($c), $bytes);
            $destination = $this->ffi->new($type);
            FFI::memcpy($destination, str_repeat("\x5A", $size), $size);
            $this->ffi->copySampleStructure(FFI::addr($source), FFI::addr($destination));
            self::check_bytes('destination', $bytes, self::bytes_of($destination, $size));
            foreach ($fields as $field => $value) {
                $this->check_field($destination, $field, $value);
            }
            return;
        }
        self::keys($c, ['bytes']);
        $bytes = unhex($c['bytes']);
        if (strlen($bytes) !== $size) {
            throw new InvalidArgumentException('bytes: ' . strlen($bytes) . ", not $size");
        }
        // 80 bytes with a record at offset 1 and one at offset 41: both odd.
        $buffer = $this->ffi->new($this->lib->type('struct __attribute__((packed)) { uint8_t before;'
            . ' SampleStructure source; uint8_t gap[4]; SampleStructure destination; uint8_t after[3]; }'));
        self::check('buffer size', 80, FFI::sizeof($buffer));
        $filler = "\x5A";
        FFI::memcpy($buffer, $filler . $bytes . str_repeat($filler, 43), 80);
        $this->ffi->copySampleStructure(FFI::addr($buffer->source), FFI::addr($buffer->destination));
        $expected = $filler . $bytes . str_repeat($filler, 4) . $bytes . str_repeat($filler, 3);
        self::check_bytes('buffer after the copy from 1 to 41', $expected, self::bytes_of($buffer, 80));
        $this->ffi->copySampleStructure(FFI::addr($buffer->destination), FFI::addr($buffer->destination));
        self::check_bytes('buffer after copying 41 onto itself', $expected, self::bytes_of($buffer, 80));
    }

    public function copyUnionStructure(array $c): void
    {
        self::keys($c, ['tag', 'member', 'value', 'image']);
        $type = $this->lib->type('UnionStructure');
        $member = $c['member'];
        if (!in_array($member, $type->getStructFieldType('content')->getStructFieldNames(), true)) {
            throw new InvalidArgumentException("no member $member");
        }
        $value = $member === 'intValue' ? int32($c['value']) : $c['value'];
        $source = $this->ffi->new($type);
        $source->tag = $c['tag'];
        $this->write_field($source, "content.$member", $value);
        $bytes = self::bytes_of($source, 5);
        self::check_bytes('image', $this->image($c), $bytes);
        $destination = $this->ffi->new($type);
        FFI::memcpy($destination, str_repeat("\x5A", 5), 5);
        $this->ffi->copyUnionStructure(FFI::addr($source), FFI::addr($destination));
        self::check_bytes('destination', $bytes, self::bytes_of($destination, 5));
        self::check('tag read back', $c['tag'], $destination->tag);
        $this->check_field($destination, "content.$member", $value);
    }

    public function calculateSunFromBitStructure(array $c): void
    {
        $type = $this->lib->type('BitStructure');
        if (array_key_exists('values', $c)) {
            self::keys($c, ['values', 'sum', 'image']);
            $values = $c['values'];
            $names = array_keys($values);
            $declared = $type->getStructFieldNames();
            sort($names);
            sort($declared);
            self::check('values given', $declared, $names);
            $record = $this->ffi->new($type);
            foreach ($values as $field => $value) {
                $record->$field = $value;
            }
            self::check_bytes('image', $this->image($c), self::bytes_of($record, 3));
            $read = $this->bit_values($record);
            $readBack = [];
            foreach ($values as $field => $value) {
                $readBack[$field] = $read[$field];
            }
            self::check('read back', $values, $readBack);
            self::check('sum', $c['sum'], $this->ffi->calculateSunFromBitStructure(FFI::addr($record)));
            return;
        }
        self::keys($c, ['image', 'sum']);
        // The record just before a 0xFF byte.
        $buffer = $this->ffi->new($this->lib->type('struct __attribute__((packed)) { BitStructure record; uint8_t after; }'));
        FFI::memcpy($buffer, $this->image($c) . "\xFF", 4);
        self::check('sum', $c['sum'], $this->ffi->calculateSunFromBitStructure(FFI::addr($buffer->record)));
    }

    public function fillKeyValueStructure(array $c): void
    {
        self::keys($c, ['key', 'text']);
        $text = self::narrow(['text' => $c['text']], 'text');
        $key = int32($c['key']);
        $integer = $this->ffi->new($this->lib->type('int32_t'));
        $integer->cdata = ~$key;
        $record = $this->ffi->new($this->lib->type('KeyValueStructure'));
        $record->key = FFI::addr($integer);
        $record->value = null;
        $this->ffi->fillKeyValueStructure(FFI::addr($record));
        self::check('your integer', $key, $integer->cdata);
        self::check('record.key', self::show_address($this->address(FFI::addr($integer))),
                    self::show_address($this->address($record->key)));
        if ($record->value === null || FFI::isNull($record->value)) {
            throw new CheckFailed('record.value', $text, null);
        }
        $value = $this->address($record->value);
        self::check_bytes('record.value', $text, FFI::string($record->value));
        $this->ffi->fillKeyValueStructure(FFI::addr($record));
        self::check('record.value on a second call', self::show_address($value),
                    self::show_address($this->address($record->value)));
    }

    public function findValueByKey(array $c): void
    {
        self::keys($c, ['keys', 'count', 'key', 'expect']);
        $keys = array_map('int32', $c['keys']);
        $count = int32($c['count']);
        $expect = $c['expect'];
        if ($count > count($keys)) {
            throw new InvalidArgumentException('count beyond keys');
        }
        if ($expect !== null && !array_key_exists($expect, $keys)) {
            throw new InvalidArgumentException('expect names no record');
        }
        $n = count($keys);
        // Each record's integer and text in one element of the caller's.
        $holders = $this->ffi->new(FFI::arrayType($this->lib->type('struct { int32_t key[1]; char text[16]; }'),
                                                  [max($n, 1)]));
        $records = $this->ffi->new(FFI::arrayType($this->lib->type('KeyValueStructure'), [max($n, 1)]));
        $texts = [];
        foreach ($keys as $i => $key) {
            $holders[$i]->key[0] = $key;
            FFI::memcpy($holders[$i]->text, "record $i\0", strlen("record $i") + 1);
            $records[$i]->key = $holders[$i]->key;
            $records[$i]->value = $holders[$i]->text;
            $texts[$i] = $this->address($records[$i]->value);
        }
        $result = $this->address($this->ffi->findValueByKey($records, $count, int32($c['key'])));
        $describe = function (int $address) use ($texts): string {
            $index = array_search($address, $texts, true);
            return $index !== false && $address !== 0 ? "value of record $index" : self::show_address($address);
        };
        self::check('result', $describe($expect === null ? 0 : $texts[$expect]), $describe($result));
    }

    public function fillLinkedStructures(array $c): void
    {
        self::keys($c, ['values']);
        $values = $c['values'];
        $head = $this->ffi->new($this->lib->type('LinkedStructure'));
        $head->value = -1;
        $head->next = null;
        $this->ffi->fillLinkedStructures(FFI::addr($head));
        $seen = [];
        $nodes = [];
        $headAddress = $this->address(FFI::addr($head));
        try {
            $node = $head;
            while (true) {
                $seen[] = $node->value;
                $next = $node->next;
                if ($next === null || FFI::isNull($next)) {
                    break;
                }
                // A chain longer than expected is wrong already; stop before a loop.
                $address = $this->address($next);
                if (count($seen) > count($values) || $address === $headAddress || isset($nodes[$address])) {
                    break;
                }
                $nodes[$address] = $next;
                $node = $next[0];
            }
        } finally {
            foreach ($nodes as $pointer) {
                $this->lib->operatorDelete($pointer);
            }
        }
        self::check('values along the chain', $values, $seen);
    }

    // An array of the table's doubles, each written through PHP's FFI (a
    // double written as bits goes in as a PHP float of those bits).
    private function doubles(array $values): CData
    {
        $array = $this->array('double', count($values));
        foreach ($values as $i => $value) {
            $array[$i] = double_value($value);
        }
        return $array;
    }

    public function findMinimum(array $c): void
    {
        self::keys($c, ['array', 'count', 'expect']);
        $count = int32($c['count']);
        if ($count > count($c['array'])) {
            throw new InvalidArgumentException('count beyond array');
        }
        $array = $this->doubles($c['array']);
        self::check_double('result', $c['expect'], $this->ffi->findMinimum($array, $count));
    }

    public function removeDuplicates(array $c): void
    {
        self::keys($c, ['array', 'count', 'expect']);
        $length = count($c['array']);
        $count = int32($c['count']);
        if ($count > $length) {
            throw new InvalidArgumentException('count beyond array');
        }
        $array = $this->doubles($c['array']);
        $entry = self::bytes_of($array, 8 * $length);
        $counter = $this->array('int32_t', 1);
        $counter[0] = $count;
        $this->ffi->removeDuplicates($array, $counter);
        $after = self::bytes_of($array, 8 * $length);
        if ($c['expect'] === null) {
            self::check('count', $count, $counter[0]);
            self::check_bytes('array', $entry, $after);
            return;
        }
        self::check('count', count($c['expect']), $counter[0]);
        foreach ($c['expect'] as $i => $value) {
            self::check_double("array[$i]", $value, $array[$i]);
        }
        $from = 8 * max($count, 0);
        self::check_bytes("array from element $count on", substr($entry, $from), substr($after, $from));
    }

    public function calculateSum(array $c): void
    {
        self::keys($c, ['operand', 'add', 'expect']);
        $add = int32($c['add']);
        $operands = [];
        $callback = new Callback(function (int $operand) use ($add, &$operands) {
            $operands[] = $operand;
            return wrap32($operand + $add);
        }, 0);
        $result = $this->ffi->calculateSum($callback->closure(), int32($c['operand']));
        $callback->check();
        self::check('callback calls with', [$c['operand']], $operands);
        self::check('result', int32($c['expect']), $result);
    }

    public function createArray(array $c): void
    {
        self::keys($c, ['args', 'store']);
        $args = array_map('int32', $c['args']);
        if (count($args) !== 3) {
            throw new InvalidArgumentException('args: three integers');
        }
        $store = $c['store'];
        if (!is_bool($store)) {
            throw new InvalidArgumentException('store: true or false');
        }
        $yours = $this->array('int32_t', 3);
        foreach ($args as $i => $arg) {
            $yours[$i] = $arg;
        }
        $calls = [];
        $callback = new Callback(function (int $first, int $second, int $third, ?CData $slot)
                                 use ($store, $yours, &$calls) {
            $calls[] = [$first, $second, $third, self::show_address($this->address($slot[0]))];
            if ($store) {
                $slot[0] = $this->ffi->cast($this->lib->type('int32_t*'), FFI::addr($yours));
            }
        });
        $result = $this->ffi->createArray($args[0], $args[1], $args[2], $callback->closure());
        $callback->check();
        self::check('callback calls with (first, second, third, slot holding)', [[...$args, 'null']], $calls);
        self::check('result', self::show_address($store ? $this->address(FFI::addr($yours)) : 0),
                    self::show_address($this->address($result)));
        self::check_bytes('your array', pack('l3', ...$args), self::bytes_of($yours, 12));
    }

    public function fillArray(array $c): void
    {
        self::keys($c, ['start', 'count', 'store', 'expect', 'stdout']);
        $store = array_map('int32', $c['store']);
        if (count($store) > $c['count']) {
            throw new InvalidArgumentException('store longer than count');
        }
        $calls = [];
        $callback = new Callback(function (int $start, int $count, ?CData $array) use ($store, &$calls) {
            $calls[] = [$start, $count];
            foreach ($store as $i => $value) {
                $array[$i] = $value;
            }
        });
        [$result, $printed] = $this->capture_stdout(
            fn () => $this->ffi->fillArray(int32($c['start']), int32($c['count']), $callback->closure()));
        $callback->check();
        self::check('callback calls with (start, count)', [[$c['start'], $c['count']]], $calls);
        self::check_bytes('stdout', self::narrow(['stdout' => $c['stdout']], 'stdout'), $printed);
        self::check('result', $c['expect'], $result);
    }

    public function removeDuplicatesFromString(array $c): void
    {
        self::keys($c, [], ['input', 'expect']);
        $input = self::narrow($c, 'input');
        $source = $this->cstring($input);
        $output = $this->ffi->new($this->lib->type('char*[1]'));
        $garbage = str_repeat("\x5A", FFI::sizeof($output));
        FFI::memcpy($output, $garbage, FFI::sizeof($output));
        $this->ffi->removeDuplicatesFromString($source, $output);
        if (self::bytes_of($output, FFI::sizeof($output)) === $garbage) {
            throw new CheckFailed('output pointer', 'written', 'left as it was');
        }
        $string = $output[0];
        if ($string === null || FFI::isNull($string)) {
            throw new CheckFailed('output', hex(self::narrow($c, 'expect')), null);
        }
        try {
            $result = FFI::string($string);
        } finally {
            $this->lib->operatorDeleteArray($string);
        }
        self::check_bytes('output', self::narrow($c, 'expect'), $result);
        self::check_bytes('input afterwards', "$input\0", self::bytes_of($source, strlen($input) + 1));
    }

    public function findLongest(array $c): void
    {
        self::keys($c, ['list', 'expect']);
        $list = $this->lib->wideList($c['list']);
        $result = $this->ffi->findLongest($list);
        if ($result === null || FFI::isNull($result)) {
            throw new CheckFailed('result', $c['expect'], null);
        }
        self::check('result as code points', Library::codePoints($c['expect']), Library::readWide($result));
        $address = $this->address($result);
        $this->firstLongest ??= $address;
        self::check("address (the first call's)", self::show_address($this->firstLongest),
                    self::show_address($address));
    }

    public function convert(array $c): void
    {
        self::keys($c, ['list', 'expect']);
        // PHP sets LC_CTYPE from the environment; the cases hold in "C".
        if (setlocale(LC_CTYPE, 'C') === false) {
            throw new RuntimeException('setlocale(LC_CTYPE, "C") failed');
        }
        $list = $this->lib->wideList($c['list']);
        $expected = implode('', array_map(fn ($s) => "$s\0", $c['expect']));
        // Each string lands at its wide offset: never beyond the list's length.
        $length = intdiv(FFI::sizeof($list), Library::WCHAR_SIZE) + 8;
        $output = $this->array('char', $length);
        FFI::memcpy($output, str_repeat("\xAA", $length), $length);
        $this->ffi->convert($list, $output);
        self::check_bytes('output', $expected . "\xAA", self::bytes_of($output, strlen($expected) + 1));
    }
}

// ---------------------------------------------------------------- known faults

// Up to the first part that is not all digits: 8.2.7-1 reads as 8.2.7.
function version_numbers(string $text): array
{
    $numbers = [];
    foreach (explode('.', $text) as $part) {
        if (!preg_match('/^\d+$/', $part)) {
            preg_match('/^\d*/', $part, $digits);
            if ($digits[0] !== '') {
                $numbers[] = (int) $digits[0];
            }
            break;
        }
        $numbers[] = (int) $part;
    }
    return $numbers;
}

function compare_versions(string $a, string $b): int
{
    $a = version_numbers($a);
    $b = version_numbers($b);
    $length = max(count($a), count($b));
    return array_pad($a, $length, 0) <=> array_pad($b, $length, 0);
}

function version_included(?array $range): bool
{
    if ($range === null) {
        return true;
    }
    if (isset($range['from']) && compare_versions(FFI_VERSION, $range['from']) < 0) {
        return false;
    }
    return !(isset($range['before']) && compare_versions(FFI_VERSION, $range['before']) >= 0);
}

function names_case(string $pattern, string $name): bool
{
    return str_ends_with($pattern, '/*') ? str_starts_with($name, substr($pattern, 0, -1)) : $pattern === $name;
}

function load_known_faults(string $path, bool $explicit, string $abi): array
{
    if (!file_exists($path)) {
        if ($explicit) {
            throw new SetupError("no known faults file $path");
        }
        return [];
    }
    $data = read_json($path);
    if (($data['format'] ?? null) !== 1) {
        throw new SetupError("$path: format " . json($data['format'] ?? null) . ', not 1');
    }
    return array_values(array_filter($data['faults'], fn ($entry) =>
        $entry['ffi'] === FFI_NAME && version_included($entry['versions'] ?? null)
        && (!isset($entry['abis']) || in_array($abi, $entry['abis'], true))));
}

// ---------------------------------------------------------------- main

function read_json(string $path): array
{
    $text = @file_get_contents($path);
    if ($text === false) {
        throw new SetupError("cannot read $path");
    }
    try {
        return json_decode($text, true, 512, JSON_THROW_ON_ERROR);
    } catch (JsonException $error) {
        throw new SetupError("$path: " . $error->getMessage());
    }
}

function options(array $argv): array
{
    $keys = ['library', 'layout', 'cases', 'results', 'known-faults'];
    $paths = [];
    foreach ($keys as $key) {
        $value = getenv('FFIREF_' . strtoupper(str_replace('-', '_', $key)));
        $paths[$key] = $value === false ? null : $value;
    }
    $explicit = $paths['known-faults'] !== null;
    $arguments = array_slice($argv, 1);
    while ($arguments) {
        $option = array_shift($arguments);
        $key = substr($option, 2);
        if (!str_starts_with($option, '--') || !in_array($key, $keys, true) || !$arguments) {
            throw new SetupError("usage: runner.php --library PATH --layout PATH --cases PATH [--results PATH]"
                                 . " [--known-faults PATH] (at $option)");
        }
        $paths[$key] = array_shift($arguments);
        $explicit = $explicit || $key === 'known-faults';
    }
    foreach (['library', 'layout', 'cases'] as $key) {
        if ($paths[$key] === null || $paths[$key] === '') {
            throw new SetupError("--$key or FFIREF_" . strtoupper($key) . ' is needed');
        }
    }
    $paths['explicit-faults'] = $explicit;
    $paths['known-faults'] ??= __DIR__ . '/../../conformance/known-faults.json';
    return $paths;
}

// [case name, code] for every case, in the table's order after the runner's own.
function plan(Runner $runner, array $table, array $layout): array
{
    $cases = [];
    foreach ($table['exports'] as $name) {
        $cases[] = ["exports/$name", fn () => $runner->export_found($name)];
    }
    $lib = $runner->lib;
    $cases[] = ['layout/byte_order', fn () => $runner->layout_scalar('byte_order', BYTE_ORDER)];
    $cases[] = ['layout/pointer_size', fn () => $runner->layout_scalar('pointer_size', FFI::sizeof($lib->type('void*')))];
    $cases[] = ['layout/wchar_size', fn () => $runner->layout_scalar('wchar_size', FFI::sizeof($lib->type('wchar_t')))];
    foreach (['SampleStructure', 'UnionStructure', 'KeyValueStructure', 'LinkedStructure'] as $record) {
        $cases[] = ["layout/$record", fn () => $runner->layout_record($record)];
    }
    $cases[] = ['layout/BitStructure', fn () => $runner->layout_bit_structure()];
    foreach (array_keys($layout['records']['BitStructure']['fields']) as $field) {
        $cases[] = ["layout/BitStructure.$field", fn () => $runner->layout_bit_field($field)];
    }
    foreach ($layout['samples'] as $i => $sample) {
        $cases[] = ["layout/sample-$i", fn () => $runner->layout_sample($sample)];
    }

    foreach ($table['cases'] as $export => $list) {
        $seen = [];
        foreach ($list as $case) {
            $name = "$export/" . ($case['name'] ?? '');
            if (isset($seen[$name])) {
                $cases[] = [$name, fn () => throw new InvalidArgumentException('a second case of this name')];
                continue;
            }
            $seen[$name] = true;
            $cases[] = [$name, function () use ($runner, $export, $case) {
                if (!array_key_exists($export, Library::EXPORTS)) {
                    throw new LogicException("no code for export $export");
                }
                $runner->$export($case);
            }];
        }
    }
    return $cases;
}

// Runs one case: null when it passed, else [reason, expected, actual].
function outcome(Closure $code): ?array
{
    try {
        $code();
        return null;
    } catch (CheckFailed $failed) {
        return [$failed->getMessage(), $failed->expected, $failed->actual];
    } catch (Throwable $error) {
        return ['error: ' . get_class($error) . ': ' . $error->getMessage(), null, null];
    }
}

function main(array $argv): int
{
    // A warning or notice is an error of the case that raised it.
    set_error_handler(function (int $severity, string $message, string $file, int $line): bool {
        throw new ErrorException($message, 0, $severity, $file, $line);
    });
    $paths = options($argv);
    $table = read_json($paths['cases']);
    if (($table['format'] ?? null) !== 1) {
        throw new SetupError("{$paths['cases']}: format " . json($table['format'] ?? null) . ', not 1');
    }
    $layout = read_json($paths['layout']);
    $abi = $layout['abi'];
    $lib = Library::load($paths['library']);
    $faults = load_known_faults($paths['known-faults'], $paths['explicit-faults'], $abi);
    $cases = plan(new Runner($lib, $layout), $table, $layout);
    $names = array_column($cases, 0);

    $results = $paths['results'] !== null ? fopen($paths['results'], 'w') : null;
    $counts = ['pass' => 0, 'fail' => 0, 'skip' => 0, 'known-fault' => 0];
    $report = function (string $name, string $status, string $reason, array $extra = [])
              use ($abi, $results, &$counts): void {
        $counts[$status]++;
        $line = ['ffi' => FFI_NAME, 'ffi_version' => FFI_VERSION, 'abi' => $abi, 'case' => $name,
                 'status' => $status, 'reason' => $reason] + $extra;
        if ($results !== null) {
            fwrite($results, json($line) . "\n");
            fflush($results);
        }
        if ($status !== 'pass') {
            $shown = isset($extra['failure']) ? "$reason (this time: {$extra['failure']})" : $reason;
            echo strtoupper($status), " $name: $shown\n";
        }
    };

    $skips = SKIPS + array_fill_keys(UNDER_EMULATOR[$abi] ?? [], MISALIGNED);
    foreach ($skips as $pattern => $reason) {
        if (!array_filter($names, fn ($name) => names_case($pattern, $name))) {
            $report($pattern, 'fail', 'declared skip names no case', ['expected' => null, 'actual' => null]);
        }
    }
    foreach ($faults as $entry) {
        if (!array_filter($names, fn ($name) => names_case($entry['case'], $name))) {
            $report($entry['case'], 'fail', 'known fault entry names no case', ['expected' => null, 'actual' => null]);
        }
    }

    foreach ($cases as [$name, $code]) {
        $skip = null;
        foreach ($skips as $pattern => $reason) {
            if (names_case($pattern, $name)) {
                $skip = $reason;
                break;
            }
        }
        if ($skip !== null) {
            $report($name, 'skip', $skip);
            continue;
        }
        $entry = null;
        foreach ($faults as $candidate) {
            if (names_case($candidate['case'], $name)) {
                $entry = $candidate;
                break;
            }
        }
        if ($entry !== null && ($entry['crashes'] ?? false)) {
            $report($name, 'known-fault', $entry['reason'], ['failure' => 'not run: it crashes the process',
                    'expected' => $entry['evidence']['expected'], 'actual' => $entry['evidence']['actual']]);
            continue;
        }
        $failed = outcome($code);
        if ($entry !== null && $failed !== null) {
            [$reason, $expected, $actual] = $failed;
            $report($name, 'known-fault', $entry['reason'],
                    ['failure' => $reason, 'expected' => $expected, 'actual' => $actual]);
        } elseif ($entry !== null) {
            $report($name, 'fail', 'passes: the known fault entry is out of date (narrow or remove it)',
                    ['expected' => null, 'actual' => null]);
        } elseif ($failed !== null) {
            [$reason, $expected, $actual] = $failed;
            $report($name, 'fail', $reason, ['expected' => $expected, 'actual' => $actual]);
        } else {
            $report($name, 'pass', '');
        }
    }
    if ($results !== null) {
        fclose($results);
    }

    $summary = "{$counts['pass']} passed, {$counts['fail']} failed";
    $summary .= $counts['skip'] ? ", {$counts['skip']} skipped" : '';
    $summary .= $counts['known-fault'] ? ", {$counts['known-fault']} known faults" : '';
    echo "$summary\n";
    return $counts['fail'] ? 1 : 0;
}

try {
    exit(main($argv));
} catch (SetupError | FFI\Exception | FFI\ParserException | JsonException | ErrorException $error) {
    fwrite(STDERR, 'runner.php: ' . $error->getMessage() . "\n");
    exit(2);
}
