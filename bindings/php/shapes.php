<?php
// SPDX-License-Identifier: MIT
//
// Makes every call of the call shapes through PHP's FFI and reports what it
// sent and got back; conformance/judge_shapes.py judges. The declarations are
// the cases file's own C: FFI::cdef($cases['cdef'], $library).
//
//   php -n -d extension=ffi -d ffi.enable=1 shapes.php --library PATH --shapes shapes-cases.json \
//     --report FILE [--after CASE]

use FFI\CData;

// What PHP's FFI cannot express, with the reason. None so far.
const SKIPS = [];

final class Shapes
{
    private FFI $ffi;
    private bool $bigEndian;

    public function __construct(private array $cases, string $library)
    {
        $this->ffi = FFI::cdef($cases['cdef'], $library);
        $this->bigEndian = pack('S', 1) === "\x00\x01";
    }

    // Bytes written most significant first, in this ABI's order.
    private function ordered(string $bytes): string
    {
        return $this->bigEndian ? $bytes : strrev($bytes);
    }

    // A decimal integer of the cases as the bytes of a $size-byte integer:
    // PHP's own conversion saturates beyond PHP_INT_MAX, and its int is 32
    // bits on a 32-bit ABI.
    private function integerBytes(string $text, int $size): string
    {
        $limbs = [0, 0, 0, 0]; // 16 bits each, the least significant first
        foreach (str_split(ltrim($text, '-')) as $digit) {
            $carry = (int)$digit;
            foreach ($limbs as $i => $limb) {
                $sum = $limb * 10 + $carry;
                $limbs[$i] = $sum & 0xFFFF;
                $carry = $sum >> 16;
            }
        }
        if ($text[0] === '-') {
            $carry = 1;
            foreach ($limbs as $i => $limb) {
                $sum = (~$limb & 0xFFFF) + $carry;
                $limbs[$i] = $sum & 0xFFFF;
                $carry = $sum >> 16;
            }
        }
        return $this->ordered(strrev(substr(pack('v4', ...$limbs), 0, $size)));
    }

    // An integer of $size bytes as PHP's FFI takes it: a PHP int where one
    // holds it, else CData of the C type.
    private function integer(string $text, int $size, string $type): int|CData
    {
        $bytes = $this->integerBytes($text, $size);
        if ($size <= PHP_INT_SIZE) {
            return unpack($size === 8 ? 'q' : 'l', $size === 8 ? $bytes : str_pad($bytes, 4, "\0"))[1];
        }
        $value = $this->ffi->new($type);
        FFI::memcpy($value, $bytes, $size);
        return $value;
    }

    // A scalar of the cases as PHP's FFI takes it.
    private function scalar(string $type, mixed $value): mixed
    {
        switch ($type) {
            case 'float':
            case 'double':
            case 'long double':
                // From its bits ("0x" and hex digits).
                $bits = $this->ffi->new($type === 'float' ? 'float' : 'double');
                FFI::memcpy($bits, $this->ordered(hex2bin(substr($value, 2))), FFI::sizeof($bits));
                return $bits->cdata;
            case 'int64_t':
            case 'uint64_t':
                return $this->integer($value, 8, $type);
            case 'size_t':
                return $this->integer($value, FFI::sizeof($this->ffi->type('size_t')), 'size_t');
            case 'pointer':
                return $this->ffi->cast('void *', $this->integer($value, FFI::sizeof($this->ffi->type('void *')),
                                                                'uintptr_t'));
            case 'char':
                return chr($value);
            case 'uint32_t':
                // Beyond a 32-bit PHP int, json_decode makes it a float.
                return is_float($value) ? $this->integer(sprintf('%.0f', $value), 4, $type) : $value;
        }
        return $value; // an int, or a bool
    }

    // Fills a record (a nested one in place) from its members' values; a
    // union's value is its first member's.
    private function fill(CData $record, string $type, array $value): void
    {
        $declared = $this->cases['records'][$type];
        foreach ($declared['members'] as $i => $member) {
            $name = $member['name'];
            $nested = $this->cases['records'][$member['type']] ?? null;
            if (isset($member['count'])) {
                foreach ($value[$i] as $j => $element) {
                    if ($nested) {
                        $this->fill($record->$name[$j], $member['type'], $element);
                    } else {
                        $record->$name[$j] = $this->scalar($member['type'], $element);
                    }
                }
            } elseif ($nested) {
                $this->fill($record->$name, $member['type'], $value[$i]);
            } else {
                $record->$name = $this->scalar($member['type'], $value[$i]);
            }
            if ($declared['kind'] === 'union') {
                break;
            }
        }
    }

    private function make(string $type, mixed $value): mixed
    {
        if (!isset($this->cases['records'][$type])) {
            return $this->scalar($type, $value);
        }
        $record = $this->ffi->new($type);
        $this->fill($record, $type, $value);
        return $record;
    }

    // A value of the type with every byte zero.
    private function zero(string $type): mixed
    {
        if (isset($this->cases['records'][$type])) {
            return $this->ffi->new($type);
        }
        return match ($type) {
            'float', 'double', 'long double' => 0.0,
            'bool' => false,
            'char' => "\0",
            'pointer' => null,
            default => 0,
        };
    }

    // A value PHP's FFI handed back, as the cases write it.
    private function form(string $type, mixed $value): mixed
    {
        if (isset($this->cases['records'][$type])) {
            $declared = $this->cases['records'][$type];
            $out = [];
            foreach ($declared['members'] as $member) {
                $name = $member['name'];
                if (isset($member['count'])) {
                    $array = [];
                    for ($j = 0; $j < $member['count']; ++$j) {
                        $array[] = $this->form($member['type'], $value->$name[$j]);
                    }
                    $out[] = $array;
                } else {
                    $out[] = $this->form($member['type'], $value->$name);
                }
                if ($declared['kind'] === 'union') {
                    break;
                }
            }
            return $out;
        }
        switch ($type) {
            case 'float':
            case 'double':
            case 'long double':
                $bits = $this->ffi->new($type === 'float' ? 'float' : 'double');
                $bits->cdata = $value;
                return '0x' . strtoupper(bin2hex($this->ordered(FFI::string(FFI::addr($bits), FFI::sizeof($bits)))));
            case 'int64_t':
                return (string)$value;
            case 'uint64_t':
            case 'size_t':
            case 'uint32_t':
                // A PHP int holds the bits; beyond PHP_INT_MAX it is negative.
                return $value < 0 ? sprintf('%u', $value) : $value;
            case 'pointer':
                // The pointer's bytes: a cast of a void * to an integer type
                // would read the memory it points to.
                $address = $this->ffi->new('uintptr_t');
                if ($value !== null) {
                    FFI::memcpy(FFI::addr($address), FFI::addr($value), FFI::sizeof($address));
                }
                return sprintf('%u', $address->cdata);
            case 'char':
                return ord($value);
        }
        return $value;
    }

    public function call(array $case): array
    {
        $function = $this->cases['functions'][$case['function']];
        $fixed = $function['fixed'] ?? count($function['args']);
        $arguments = [];
        $received = null;
        $failure = null;
        foreach ($function['args'] as $i => $type) {
            $callback = $this->cases['callbacks'][$type] ?? null;
            if ($callback !== null) {
                // Records what it receives and returns the case's callback result.
                // PHP ends the process when a callback throws: what went wrong
                // is kept, and raised once the call has returned.
                $received = [];
                $arguments[] = function (...$got) use ($callback, $case, &$received, &$failure) {
                    try {
                        foreach ($callback['args'] as $j => $argument) {
                            $received[] = $this->form($argument, $got[$j]);
                        }
                        return $this->make($callback['result'], $case['callback']['result']);
                    } catch (Throwable $error) {
                        $failure ??= $error;
                        return $this->zero($callback['result']);
                    }
                };
            } elseif ($i >= $fixed && is_int($value = $this->make($type, $case['args'][$i]))
                      && FFI::sizeof($this->ffi->type($type)) !== PHP_INT_SIZE) {
                // A variadic integer has no declared type: a PHP int goes as
                // zend_long, any other integer as CData of its own type.
                $typed = $this->ffi->new($type);
                $typed->cdata = $value;
                $arguments[] = $typed;
            } else {
                $arguments[] = $this->make($type, $case['args'][$i]);
            }
        }
        $result = $this->ffi->{$case['function']}(...$arguments);
        if ($failure !== null) {
            throw $failure;
        }
        $line = ['result' => $this->form($function['result'], $result),
                 'seen' => $this->ffi->{$this->cases['seen']}()];
        if ($received !== null) {
            $line['callback'] = $received;
        }
        return $line;
    }
}

function matches(string $pattern, array $case, array $cases): bool
{
    if (str_starts_with($pattern, 'feature:')) {
        return in_array(substr($pattern, 8), $cases['functions'][$case['function']]['features'], true);
    }
    return fnmatch($pattern, $case['name']);
}

function main(array $argv): int
{
    // A warning or notice is an error of the case that raised it.
    set_error_handler(function (int $severity, string $message, string $file, int $line): bool {
        throw new ErrorException($message, 0, $severity, $file, $line);
    });
    $options = [];
    $arguments = array_slice($argv, 1);
    while ($arguments) {
        $option = array_shift($arguments);
        $key = substr($option, 2);
        if (!in_array($option, ['--library', '--shapes', '--report', '--after'], true) || !$arguments) {
            fwrite(STDERR, "usage: shapes.php --library PATH --shapes PATH --report PATH [--after CASE]\n");
            return 2;
        }
        $options[$key] = array_shift($arguments);
    }
    if (!isset($options['library'], $options['shapes'], $options['report'])) {
        fwrite(STDERR, "shapes.php: --library, --shapes and --report are needed\n");
        return 2;
    }
    $cases = json_decode(file_get_contents($options['shapes']), true, 512, JSON_THROW_ON_ERROR);
    if ($cases['format'] !== 1) {
        fwrite(STDERR, "{$options['shapes']}: this runner reads format 1\n");
        return 2;
    }
    $shapes = new Shapes($cases, $options['library']);
    $report = fopen($options['report'], 'w');
    $write = function (array $line) use ($report): void {
        fwrite($report, json_encode($line, JSON_UNESCAPED_SLASHES) . "\n");
        fflush($report);
    };
    $write(['ffi_version' => PHP_VERSION, 'skips' => (object)SKIPS]);
    $started = !isset($options['after']);
    foreach ($cases['cases'] as $case) {
        if (!$started) {
            $started = $case['name'] === $options['after'];
            continue;
        }
        $skip = null;
        foreach (SKIPS as $pattern => $reason) {
            if ($skip === null && matches($pattern, $case, $cases)) {
                $skip = $reason;
            }
        }
        if ($skip !== null) {
            $write(['case' => $case['name'], 'status' => 'skip', 'reason' => $skip]);
            continue;
        }
        try {
            $write(['case' => $case['name'], 'status' => 'called'] + $shapes->call($case));
        } catch (Throwable $error) {
            $write(['case' => $case['name'], 'status' => 'error',
                    'reason' => get_class($error) . ': ' . $error->getMessage()]);
        }
    }
    fclose($report);
    return 0;
}

exit(main($argv));
