#!/usr/bin/perl
# SPDX-License-Identifier: MIT
#
# Runs ffiref's case table through Perl's FFI::Platypus, in this one process.
#
#   perl runner.pl --library PREFIX/lib/libffiref.so \
#     --layout PREFIX/share/ffiref/ffiref-layout-TRIPLE.json \
#     --cases PREFIX/share/ffiref/conformance/cases.json [--results out.jsonl] [--known-faults F]
#
# Every path falls back to FFIREF_LIBRARY, FFIREF_LAYOUT, FFIREF_CASES,
# FFIREF_RESULTS and FFIREF_KNOWN_FAULTS. Exit status: 0 when no case
# failed, 1 when one did, 2 when the run could not start.

use strict;
use warnings;
use B ();
use Cwd qw(abs_path);
use File::Basename qw(dirname);
use File::Temp qw(tempfile);
use FFI::Platypus::Buffer qw(scalar_to_buffer buffer_to_scalar);
use FFI::Platypus::Memory qw(malloc free memcpy);
use Getopt::Long qw(GetOptionsFromArray);
use IO::Handle;
use JSON::PP;
use POSIX qw(LC_CTYPE);
use Scalar::Util qw(blessed);

my $here;
BEGIN { $here = dirname(abs_path(__FILE__)) }
use lib $here;
use FFIRefPlatypus;

my $FFI_NAME = 'platypus';
my $FFI_VERSION = $FFI::Platypus::VERSION;

# Cases Platypus cannot express, with the reason. None: what it lacks
# (packed records, unions, bit-fields) the binding encodes as bytes.
my %SKIPS = ();

my $PTR_SIZE = $FFIRefPlatypus::POINTER_SIZE;
my $POINTER_DIRECTIVE = $PTR_SIZE == 8 ? 'Q' : 'L';
my $JSON = JSON::PP->new->utf8->canonical->allow_nonref;

# ---------------------------------------------------------------- failures

# A check that did not hold: what, and the expected and actual values as
# results show them.
package CheckFailed {
    sub new {
        my ($class, $what, $expected, $actual) = @_;
        return bless { what => $what, expected => $expected, actual => $actual }, $class;
    }

    sub message {
        my ($self) = @_;
        return "$self->{what}: expected " . $JSON->encode($self->{expected}) . ', got ' . $JSON->encode($self->{actual});
    }
}

sub failed { die CheckFailed->new(@_) }

# ---------------------------------------------------------------- values

sub hex_bytes { join ' ', map { sprintf '%02X', $_ } unpack 'C*', $_[0] }

sub unhex {
    my ($text) = @_;
    die 'not hexadecimal bytes: ' . $JSON->encode($text) . "\n"
        unless defined $text && !ref $text && $text =~ /\A(?:[0-9A-F]{2}(?: [0-9A-F]{2})*)?\z/;
    return pack 'C*', map { hex } split / /, $text;
}

# The bytes (most significant first) of a value written as its bits, "0x"
# and 2 * $size hexadecimal digits; undef for a value written otherwise.
sub bits {
    my ($value, $size) = @_;
    return undef if !defined $value || ref $value || is_number($value) || $value !~ /\A0x/;
    die "not the bits of a $size-byte value: $value\n" unless $value =~ /\A0x[0-9A-F]{${\($size * 2)}}\z/;
    return pack 'H*', substr $value, 2;
}

sub show_bits { '0x' . uc unpack 'H*', $_[0] }


my %DOUBLE_WORDS = map { $_->[0] => unpack 'd>', pack 'H*', $_->[1] }
    [nan => '7FF8000000000000'], [inf => '7FF0000000000000'], ['-inf' => 'FFF0000000000000'], ['-0' => '8000000000000000'];
my $INFINITY = $DOUBLE_WORDS{inf};

sub is_number {
    my ($value) = @_;
    return 0 if !defined $value || ref $value;
    my $flags = B::svref_2object(\$value)->FLAGS;
    return ($flags & (B::SVp_IOK() | B::SVp_NOK())) && !($flags & B::SVp_POK());
}

sub double {
    my ($value) = @_;
    return $value if is_number($value);
    my $bits = bits($value, 8);
    return unpack 'd>', $bits if defined $bits;
    return $DOUBLE_WORDS{$value} if defined $value && !ref $value && exists $DOUBLE_WORDS{$value};
    die 'not a double: ' . $JSON->encode($value) . "\n";
}

sub is_nan { $_[0] != $_[0] }
sub negative_sign { (unpack 'C', pack 'd>', $_[0]) >= 0x80 }

sub same_double {
    my ($a, $b) = @_;
    return is_nan($a) && is_nan($b) if is_nan($a) || is_nan($b);
    return $a == $b && negative_sign($a) == negative_sign($b);
}

sub show_double {
    my ($x) = @_;
    return 'nan' if is_nan($x);
    return $x > 0 ? 'inf' : '-inf' if $x == $INFINITY || $x == -$INFINITY;
    return '-0' if $x == 0 && negative_sign($x);
    return $x;
}

sub float32 { unpack 'f', pack 'f', $_[0] }

# x modulo 2^32 as a signed 32-bit integer (a 32-bit Perl keeps a sum beyond
# its integers as a double).
sub wrap32 {
    my ($x) = @_;
    $x = POSIX::fmod($x, 4294967296);
    $x += 4294967296 if $x < -2147483648;
    $x -= 4294967296 if $x >= 2147483648;
    return int $x;
}

sub int32 {
    my ($value) = @_;
    die 'not a 32-bit integer: ' . $JSON->encode($value) . "\n"
        unless is_number($value) && $value == int($value) && $value >= -2147483648 && $value <= 2147483647;
    return $value;
}

sub is_true {
    my ($value) = @_;
    die "not true or false\n" unless JSON::PP::is_bool($value);
    return $value ? 1 : 0;
}

# ---------------------------------------------------------------- memory

# Memory from malloc holding bytes, released with the object.
package Memory {
    use FFI::Platypus::Buffer qw(scalar_to_buffer buffer_to_scalar);
    use FFI::Platypus::Memory qw(malloc free memcpy);

    sub new {
        my ($class, $bytes) = @_;
        my $size = length($bytes) || 1;
        my $address = malloc($size) or die "malloc($size) failed\n";
        my $self = bless { address => $address, size => $size }, $class;
        $self->write(0, $bytes);
        return $self;
    }

    sub address { $_[0]{address} + ($_[1] // 0) }
    sub read { buffer_to_scalar($_[0]{address} + $_[1], $_[2]) }

    sub write {
        my ($self, $offset, $bytes) = @_;
        return unless length $bytes;
        my ($from) = scalar_to_buffer($bytes);
        memcpy($self->{address} + $offset, $from, length $bytes);
    }

    sub DESTROY { free($_[0]{address}) }
}

sub peek { buffer_to_scalar($_[0], $_[1]) }

sub read_pointer { unpack $POINTER_DIRECTIVE, peek($_[0], $PTR_SIZE) }

sub write_pointer {
    my ($address, $value) = @_;
    my $bytes = pack $POINTER_DIRECTIVE, $value;
    my ($from) = scalar_to_buffer($bytes);
    memcpy($address, $from, $PTR_SIZE);
}

sub show_address { $_[0] ? sprintf('0x%x', $_[0]) : 'null' }

my $LIBC = FFI::Platypus->new(api => 2, lib => [undef]);
my $FFLUSH = $LIBC->function(fflush => ['opaque'] => 'int');

# What a function wrote to file descriptor 1 while the sub ran, and its result.
sub capture_stdout {
    my ($code) = @_;
    STDOUT->flush;
    $FFLUSH->call(undef);
    my ($file, $path) = tempfile('ffiref-stdout-XXXXXX', TMPDIR => 1, UNLINK => 1);
    my $saved = POSIX::dup(1) // die "dup(1): $!\n";
    my @result;
    my $ok = eval {
        POSIX::dup2(fileno $file, 1) // die "dup2: $!\n";
        @result = $code->();
        1;
    };
    my $error = $@;
    $FFLUSH->call(undef);
    POSIX::dup2($saved, 1);
    POSIX::close($saved);
    close $file;
    die $error unless $ok;
    open my $in, '<:raw', $path or die "$path: $!\n";
    my $printed = do { local $/; <$in> };
    close $in;
    unlink $path;
    return ($result[0], $printed);
}

# ---------------------------------------------------------------- the run

package Runner {
    use FFI::Platypus::Buffer qw(scalar_to_buffer buffer_to_scalar);

    sub new {
        my ($class, $layout) = @_;
        return bless { layout => $layout, first_longest => undef }, $class;
    }

    sub layout { $_[0]{layout} }
    sub byte_order { $_[0]{layout}{byte_order} }

    # --- checks: each dies with a CheckFailed with values as results show them.

    sub check {
        my ($what, $expected, $actual) = @_;
        my $same = $JSON->encode($expected) eq $JSON->encode($actual);
        main::failed($what, $expected, $actual) unless $same;
    }

    sub check_bytes {
        my ($what, $expected, $actual) = @_;
        main::failed($what, main::hex_bytes($expected), main::hex_bytes($actual)) unless $expected eq $actual;
    }

    # $expected as the table writes a double (a number, a word or bits).
    sub check_double {
        my ($what, $expected, $actual) = @_;
        my $bits = main::bits($expected, 8);
        if (defined $bits) {
            check($what, main::show_bits($bits), main::show_bits(pack 'd>', $actual));
            return;
        }
        $expected = main::double($expected);
        main::failed($what, main::show_double($expected), main::show_double($actual))
            unless main::same_double($expected, $actual);
    }

    # A case holds exactly its name and these keys (the table never has
    # others, so a stray key is a misspelt one). $either lists narrow-string
    # pairs of which exactly one is present.
    sub keys_of {
        my ($case, $required, $either) = @_;
        $either //= [];
        # on_windows applies on Windows ABIs only, where this runner never runs.
        my %allowed = map { $_ => 1 } 'name', 'on_windows', @$required, map { ($_, "${_}_hex") } @$either;
        my @stray = grep { !$allowed{$_} } sort keys %$case;
        die 'unknown keys ' . join(', ', @stray) . "\n" if @stray;
        my @missing = grep { !exists $case->{$_} } @$required;
        die 'missing keys ' . join(', ', @missing) . "\n" if @missing;
        for my $key (@$either) {
            die "needs exactly one of $key, ${key}_hex\n" unless exists $case->{$key} xor exists $case->{"${key}_hex"};
        }
    }

    # A narrow string's bytes, given as ASCII or as hexadecimal.
    sub narrow {
        my ($case, $key) = @_;
        return main::unhex($case->{"${key}_hex"}) unless exists $case->{$key};
        my $text = $case->{$key};
        die "$key is not ASCII without a zero\n" unless defined $text && !ref $text && $text =~ /\A[\x01-\x7f]*\z/;
        return "$text";
    }

    sub ascii { narrow({ $_[1] => $_[0]{ $_[1] } }, $_[1]) }

    sub image {
        my ($self, $case) = @_;
        return main::unhex($case->{image}{ $self->byte_order });
    }

    # --- the packed records: values as the table writes them.

    # A floating field's value as a Perl number: a value written as bits (8
    # digits for a float field) as the number of those bits.
    sub floating_value {
        my ($value, $size) = @_;
        my $bits = main::bits($value, $size);
        return defined $bits ? unpack($size == 4 ? 'f>' : 'd>', $bits) : main::double($value);
    }

    # The record's bytes, every field encoded by the binding.
    sub encode_record {
        my ($record, $pairs) = @_;
        my @typed = map {
            my ($field, $value) = @$_;
            [$field, $record->floating($field) ? floating_value($value, $record->place($field)->[1]) : $value]
        } @$pairs;
        return $record->encode(\@typed);
    }

    sub check_field {
        my ($record, $bytes, $field, $value) = @_;
        my $what = "$field read back";
        my $size = $record->place($field)->[1];
        if (!$record->floating($field)) {
            check($what, $value, $record->decode($bytes, $field));
            return;
        }
        my $actual = $record->decode($bytes, $field);
        my $bits = main::bits($value, $size);
        if (defined $bits) {
            check($what, main::show_bits($bits), main::show_bits(pack $size == 4 ? 'f>' : 'd>', $actual));
        } elsif ($size == 4) {
            check_double($what, main::float32(main::double($value)), $actual);
        } else {
            check_double($what, $value, $actual);
        }
    }

    # --- the runner's own cases

    sub export_found {
        my ($self, $name) = @_;
        main::failed("$name in the library", 'found', 'missing') if grep { $_ eq $name } @FFIRefPlatypus::MISSING;
        main::failed("$name declared by the binding", 'declared', 'not declared')
            unless exists $FFIRefPlatypus::FUNCTIONS{$name} || $name eq $FFIRefPlatypus::DATA_SYMBOL;
    }

    sub layout_scalar {
        my ($self, $key, $declared) = @_;
        check($key, $self->layout->{$key}, $declared);
    }

    # Size, alignment and {field => [offset, size]} of a record as the
    # binding declares it. Platypus computes the natural records' layout and
    # does not say where it put a field: writing each field alone into a
    # zero record shows its bytes.
    sub declared_layout {
        my ($name) = @_;
        my %packed = (SampleStructure => $FFIRefPlatypus::SAMPLE_STRUCTURE,
                      UnionStructure => $FFIRefPlatypus::UNION_STRUCTURE);
        if (my $record = $packed{$name}) {
            my %fields = map { $_ => [@{ $record->fields->{$_} }[0, 1]] } keys %{ $record->fields };
            return { size => $record->size, alignment => $record->alignment, fields => \%fields };
        }
        my $class = "FFIRefPlatypus::$name";
        my %fields;
        for my $field ($name eq 'KeyValueStructure' ? qw(key value) : qw(value next)) {
            my $record = $class->new;
            $record->$field(-1);
            my $bytes = $$record;
            $bytes =~ /\A(\0*)([^\0](?:.*[^\0])?)/s or die "$name.$field: writing it changed no byte\n";
            $fields{$field} = [length $1, length $2];
        }
        return { size => $class->_ffi_record_size, alignment => $class->_ffi_record_align, fields => \%fields };
    }

    sub layout_record {
        my ($self, $name) = @_;
        my $measured = $self->layout->{records}{$name};
        my $declared = declared_layout($name);
        check('size', $measured->{size}, $declared->{size});
        check('alignment', $measured->{alignment}, $declared->{alignment});
        my $fields = $measured->{fields};
        check('fields', [sort keys %$fields], [sort keys %{ $declared->{fields} }]);
        for my $field (sort keys %$fields) {
            my ($offset, $size) = @{ $declared->{fields}{$field} };
            check("$field offset", $fields->{$field}{offset}, $offset);
            check("$field size", $fields->{$field}{size}, $size);
        }
    }

    sub bit_layout { $_[0]->layout->{records}{BitStructure} }

    sub layout_bit_structure {
        my ($self) = @_;
        my $record = $FFIRefPlatypus::BIT_STRUCTURE;
        check('size', $self->bit_layout->{size}, $record->size);
        check('alignment', $self->bit_layout->{alignment}, $record->alignment);
        check('array stride', $self->bit_layout->{size}, $record->stride);
        check('fields', [sort keys %{ $self->bit_layout->{fields} }], [sort keys %{ $record->widths }]);
    }

    # The record's bytes with $value in $field and nothing else, as the
    # layout JSON's segments place it: the field's bits, most significant
    # first, fill each segment from high_bit down to low_bit.
    sub segments_image {
        my ($self, $field, $value) = @_;
        my $bit_field = $self->bit_layout->{fields}{$field};
        my @bytes = (0) x $self->bit_layout->{size};
        my $remaining = $bit_field->{width};
        for my $segment (@{ $bit_field->{segments} }) {
            my $count = $segment->{high_bit} - $segment->{low_bit} + 1;
            $remaining -= $count;
            die "$field: segments hold more bits than its width\n" if $remaining < 0;
            $bytes[ $segment->{byte} ] |= (($value >> $remaining) & ((1 << $count) - 1)) << $segment->{low_bit};
        }
        die "$field: segments hold $remaining bits fewer than its width\n" if $remaining;
        return pack 'C*', @bytes;
    }

    sub layout_bit_field {
        my ($self, $field) = @_;
        my $record = $FFIRefPlatypus::BIT_STRUCTURE;
        my $width = $self->bit_layout->{fields}{$field}{width};
        check('width', $width, $record->widths->{$field});
        my $largest = (1 << $width) - 1;
        # 1010... from the top bit, then every bit alone: a periodic pattern
        # cannot tell two 2-bit segments apart, a walking bit places each one.
        my $alternating = 0;
        $alternating |= ($width - 1 - $_) % 2 == 0 ? 1 << $_ : 0 for 0 .. $width - 1;
        my %seen;
        for my $value (grep { !$seen{$_}++ } $largest, $alternating, map { 1 << $_ } 0 .. $width - 1) {
            my $expected = $self->segments_image($field, $value);
            check_bytes("$field = $value", $expected, $record->encode({ $field => $value }));
            my %only = map { $_ => 0 } keys %{ $record->widths };
            $only{$field} = $value;
            check("$field = $value read back", \%only, $record->decode($expected));
        }
    }

    sub layout_sample {
        my ($self, $sample) = @_;
        my $name = $sample->{record};
        my $bytes = main::unhex($sample->{bytes});
        my $values = $sample->{values};
        if ($name eq 'BitStructure') {
            my $record = $FFIRefPlatypus::BIT_STRUCTURE;
            check_bytes('bytes', $bytes, $record->encode($values));
            my $read = $record->decode($bytes);
            check('read back', $values, { map { $_ => $read->{$_} } keys %$values });
            check('sum', $sample->{sum}, FFIRefPlatypus::calculateSunFromBitStructure($bytes)) if exists $sample->{sum};
            return;
        }
        my $record = { SampleStructure => $FFIRefPlatypus::SAMPLE_STRUCTURE,
                       UnionStructure => $FFIRefPlatypus::UNION_STRUCTURE }->{$name}
            or die "no sample code for record $name\n";
        my @pairs = map { [$_, $values->{$_}] } sort keys %$values;
        check_bytes('bytes', $bytes, encode_record($record, \@pairs));
        check_field($record, $bytes, @$_) for @pairs;
    }

    # --- the table's cases, one method per export

    sub sumStdCall {
        my ($self, $c) = @_;
        keys_of($c, [qw(a b expect)]);
        check('result', main::int32($c->{expect}), FFIRefPlatypus::sumStdCall(main::int32($c->{a}), main::int32($c->{b})));
    }

    sub printStringCdeclCall {
        my ($self, $c) = @_;
        keys_of($c, [], ['text', 'stdout']);
        my $text = narrow($c, 'text');
        my ($result, $printed) = main::capture_stdout(sub { FFIRefPlatypus::printStringCdeclCall($text) });
        check_bytes('stdout', narrow($c, 'stdout'), $printed);
        main::failed('result', 'not negative', $result) if $result < 0;
    }

    sub _data {
        my ($self, $c) = @_;
        keys_of($c, [qw(initial size alignment write)]);
        my $initial = ascii($c, 'initial');
        my $written = ascii($c, 'write');
        my $size = $c->{size};
        die "initial or write longer than size\n" if length $initial >= $size || length $written >= $size;
        check('size as the binding declares it', $size, $FFIRefPlatypus::DATA_SIZE);
        my $address = FFIRefPlatypus::data_address();
        check("address modulo $c->{alignment}", 0, $address % $c->{alignment});
        my $before = main::peek($address, $size);
        check_bytes('initial', "$initial\0", substr($before, 0, length($initial) + 1));
        my $restored = "$initial\0" . substr($before, length($initial) + 1);
        my $poke = sub {
            my ($bytes) = @_;
            my ($from) = scalar_to_buffer($bytes);
            FFI::Platypus::Memory::memcpy($address, $from, length $bytes);
        };
        my $ok = eval {
            $poke->("$written\0");
            check_bytes('after the write', "$written\0",
                        main::peek(FFIRefPlatypus::data_address(), length($written) + 1));
            1;
        };
        my $error = $@;
        $poke->($restored);
        die $error unless $ok;
        check_bytes('put back', $restored, main::peek(FFIRefPlatypus::data_address(), $size));
    }

    sub copySampleStructure {
        my ($self, $c) = @_;
        my $record = $FFIRefPlatypus::SAMPLE_STRUCTURE;
        if (exists $c->{fields}) {
            keys_of($c, [qw(fields image)]);
            my $fields = $c->{fields};
            check('fields given', [sort keys %{ $record->fields }], [sort keys %$fields]);
            my @pairs = map { [$_, $fields->{$_}] } sort keys %$fields;
            my $source = encode_record($record, \@pairs);
            check_bytes('image', $self->image($c), $source);
            # record(36)*: Platypus passes the string's own bytes, so the
            # library's writes land in $destination.
            my $destination = "\x5A" x $record->size;
            FFIRefPlatypus::copySampleStructure($source, $destination);
            check_bytes('destination', $source, $destination);
            check_field($record, $destination, @$_) for @pairs;
            return;
        }
        keys_of($c, ['bytes']);
        my $bytes = main::unhex($c->{bytes});
        die 'bytes: ' . length($bytes) . ", not ${\$record->size}\n" unless length $bytes == $record->size;
        # Odd addresses inside one buffer: the records as addresses.
        my $copy = $FFIRefPlatypus::FFI->function(copySampleStructure => ['opaque', 'opaque'] => 'void');
        my $filler = "\x5A";
        my $memory = Memory->new($filler . $bytes . $filler x 43);
        $copy->call($memory->address(1), $memory->address(41));
        my $expected = $filler . $bytes . $filler x 4 . $bytes . $filler x 3;
        check_bytes('buffer after the copy from 1 to 41', $expected, $memory->read(0, 80));
        $copy->call($memory->address(41), $memory->address(41));
        check_bytes('buffer after copying 41 onto itself', $expected, $memory->read(0, 80));
    }

    sub copyUnionStructure {
        my ($self, $c) = @_;
        keys_of($c, [qw(tag member value image)]);
        my $record = $FFIRefPlatypus::UNION_STRUCTURE;
        my $member = "content.$c->{member}";
        my $value = $c->{member} eq 'intValue' ? main::int32($c->{value}) : $c->{value};
        die "no member $c->{member}\n" unless grep { $_ eq $member } $record->names;
        my $source = encode_record($record, [[tag => $c->{tag}], [$member => $value]]);
        check_bytes('image', $self->image($c), $source);
        my $destination = "\x5A" x $record->size;
        FFIRefPlatypus::copyUnionStructure($source, $destination);
        check_bytes('destination', $source, $destination);
        check('tag read back', $c->{tag}, $record->decode($destination, 'tag'));
        check_field($record, $destination, $member, $value);
    }

    sub calculateSunFromBitStructure {
        my ($self, $c) = @_;
        my $record = $FFIRefPlatypus::BIT_STRUCTURE;
        if (exists $c->{values}) {
            keys_of($c, [qw(values sum image)]);
            my $values = $c->{values};
            check('values given', [sort keys %{ $record->widths }], [sort keys %$values]);
            my $bytes = $record->encode($values);
            check_bytes('image', $self->image($c), $bytes);
            check('read back', $values, $record->decode($bytes));
            check('sum', $c->{sum}, FFIRefPlatypus::calculateSunFromBitStructure($bytes));
            return;
        }
        keys_of($c, [qw(image sum)]);
        # The record just before a 0xFF byte: a record(3)* string cannot
        # hold a fourth byte, so the record is an address.
        my $sum = $FFIRefPlatypus::FFI->function(calculateSunFromBitStructure => ['opaque'] => 'sint32');
        my $memory = Memory->new($self->image($c) . "\xFF");
        check('sum', $c->{sum}, $sum->call($memory->address));
    }

    sub fillKeyValueStructure {
        my ($self, $c) = @_;
        keys_of($c, [qw(key text)]);
        my $text = ascii($c, 'text');
        my $key = main::int32($c->{key});
        my $integer = Memory->new(pack 'l', ~$key);
        my $record = FFIRefPlatypus::KeyValueStructure->new(key => $integer->address, value => undef);
        FFIRefPlatypus::fillKeyValueStructure($record);
        check('your integer', $key, unpack 'l', $integer->read(0, 4));
        check('record.key', main::show_address($integer->address), main::show_address($record->key));
        my $value = $record->value or main::failed('record.value', $text, undef);
        check_bytes('record.value', $text, $FFIRefPlatypus::FFI->cast(opaque => 'string', $value));
        FFIRefPlatypus::fillKeyValueStructure($record);
        check('record.value on a second call', main::show_address($value), main::show_address($record->value));
    }

    sub findValueByKey {
        my ($self, $c) = @_;
        keys_of($c, [qw(keys count key expect)]);
        my @keys = map { main::int32($_) } @{ $c->{keys} };
        my $count = main::int32($c->{count});
        my $expect = $c->{expect};
        die "count beyond keys\n" if $count > @keys;
        die "expect names no record\n" if defined $expect && ($expect < 0 || $expect >= @keys);
        my $integers = Memory->new(pack 'l*', @keys);
        my @texts = map { Memory->new("record $_\0") } 0 .. $#keys;
        # The records end to end, as C lays out an array of them.
        my $records = Memory->new(join '', map {
            ${ FFIRefPlatypus::KeyValueStructure->new(key => $integers->address(4 * $_), value => $texts[$_]->address) }
        } 0 .. $#keys);
        my $result = FFIRefPlatypus::findValueByKey($records->address, $count, main::int32($c->{key})) // 0;
        my $describe = sub {
            my ($address) = @_;
            my ($index) = grep { $texts[$_]->address == $address } 0 .. $#texts;
            return defined $index && $address ? "value of record $index" : main::show_address($address);
        };
        check('result', $describe->(defined $expect ? $texts[$expect]->address : 0), $describe->($result));
    }

    sub fillLinkedStructures {
        my ($self, $c) = @_;
        keys_of($c, ['values']);
        my $values = $c->{values};
        my $head = FFIRefPlatypus::LinkedStructure->new(value => -1, next => undef);
        FFIRefPlatypus::fillLinkedStructures($head);
        my (@seen, @nodes, %visited);
        my $ok = eval {
            my $node = $head;
            while (1) {
                push @seen, $node->value;
                my $next = $node->next or last;
                # A chain longer than expected is wrong already; stop before a loop.
                last if @seen > @$values || $visited{$next}++;
                push @nodes, $next;
                $node = $FFIRefPlatypus::FFI->cast(opaque => 'LinkedStructure', $next);
            }
            1;
        };
        my $error = $@;
        FFIRefPlatypus::operator_delete($_) for @nodes;
        die $error unless $ok;
        check('values along the chain', $values, \@seen);
    }

    sub findMinimum {
        my ($self, $c) = @_;
        keys_of($c, [qw(array count expect)]);
        my @array = map { main::double($_) } @{ $c->{array} };
        my $count = main::int32($c->{count});
        die "count beyond array\n" if $count > @array;
        check_double('result', $c->{expect}, FFIRefPlatypus::findMinimum(\@array, $count));
    }

    sub removeDuplicates {
        my ($self, $c) = @_;
        keys_of($c, [qw(array count expect)]);
        my @array = map { main::double($_) } @{ $c->{array} };
        my $entry = pack 'd*', @array;
        my $count = main::int32($c->{count});
        die "count beyond array\n" if $count > @array;
        my $new_count = $count;
        # double[] and sint32*: Platypus copies the elements and the count
        # back after the call.
        FFIRefPlatypus::removeDuplicates(\@array, \$new_count);
        my $after = pack 'd*', @array;
        if (!defined $c->{expect}) {
            check('count', $count, $new_count);
            check_bytes('array', $entry, $after);
            return;
        }
        my @expect = @{ $c->{expect} };
        check('count', scalar @expect, $new_count);
        check_double("array[$_]", $expect[$_], $array[$_]) for 0 .. $#expect;
        my $from = 8 * ($count > 0 ? $count : 0);
        check_bytes("array from element $count on", substr($entry, $from), substr($after, $from));
    }

    sub calculateSum {
        my ($self, $c) = @_;
        keys_of($c, [qw(operand add expect)]);
        my $add = main::int32($c->{add});
        my @operands;
        my $callback = FFIRefPlatypus::Callback->new(sub {
            my ($operand) = @_;
            push @operands, $operand;
            return main::wrap32($operand + $add);
        }, 0);
        my $result = FFIRefPlatypus::calculateSum($callback->closure, main::int32($c->{operand}));
        $callback->check;
        check('callback calls with', [$c->{operand}], \@operands);
        check('result', main::int32($c->{expect}), $result);
    }

    sub createArray {
        my ($self, $c) = @_;
        keys_of($c, [qw(args store)]);
        my @args = map { main::int32($_) } @{ $c->{args} };
        die "args: three integers\n" unless @args == 3;
        my $store = main::is_true($c->{store});
        my $yours = Memory->new(pack 'l3', @args);
        my @calls;
        my $callback = FFIRefPlatypus::Callback->new(sub {
            my ($first, $second, $third, $slot) = @_;
            push @calls, [$first, $second, $third, main::show_address(main::read_pointer($slot))];
            main::write_pointer($slot, $yours->address) if $store;
            return;
        });
        my $result = FFIRefPlatypus::createArray(@args, $callback->closure) // 0;
        $callback->check;
        check('callback calls with (first, second, third, slot holding)', [[@args, 'null']], \@calls);
        check('result', main::show_address($store ? $yours->address : 0), main::show_address($result));
        check_bytes('your array', pack('l3', @args), $yours->read(0, 12));
    }

    sub fillArray {
        my ($self, $c) = @_;
        keys_of($c, [qw(start count store expect stdout)]);
        my @store = map { main::int32($_) } @{ $c->{store} };
        die "store longer than count\n" if @store > $c->{count};
        my @calls;
        my $callback = FFIRefPlatypus::Callback->new(sub {
            my ($start, $count, $array) = @_;
            push @calls, [$start, $count];
            if (@store) {
                my $bytes = pack 'l*', @store;
                my ($from) = scalar_to_buffer($bytes);
                FFI::Platypus::Memory::memcpy($array, $from, length $bytes);
            }
            return;
        });
        my ($result, $printed) = main::capture_stdout(sub {
            FFIRefPlatypus::fillArray(main::int32($c->{start}), main::int32($c->{count}), $callback->closure);
        });
        $callback->check;
        check('callback calls with (start, count)', [[$c->{start}, $c->{count}]], \@calls);
        check_bytes('stdout', ascii($c, 'stdout'), $printed);
        check('result', $c->{expect}, $result);
    }

    sub removeDuplicatesFromString {
        my ($self, $c) = @_;
        keys_of($c, [], ['input', 'expect']);
        my $input = narrow($c, 'input');
        # A string of its own: Platypus passes the bytes of a string argument.
        my $source = pack 'a*', $input;
        my $garbage = unpack $POINTER_DIRECTIVE, "\x5A" x $PTR_SIZE;
        my $output = $garbage;
        FFIRefPlatypus::removeDuplicatesFromString($source, \$output);
        main::failed('output pointer', 'written', 'left as it was') if defined $output && $output == $garbage;
        main::failed('output', main::hex_bytes(narrow($c, 'expect')), undef) unless $output;
        my $result = $FFIRefPlatypus::FFI->cast(opaque => 'string', $output);
        FFIRefPlatypus::operator_delete_array($output);
        check_bytes('output', narrow($c, 'expect'), $result);
        check_bytes('input afterwards', $input, $source);
    }

    sub findLongest {
        my ($self, $c) = @_;
        keys_of($c, [qw(list expect)]);
        my $address = FFIRefPlatypus::findLongest(FFIRefPlatypus::wide_list(@{ $c->{list} }));
        main::failed('result', $c->{expect}, undef) unless $address;
        check('result as code points', [map { ord } split //, $c->{expect}],
              [map { ord } split //, FFIRefPlatypus::wide($address)]);
        $self->{first_longest} //= $address;
        check("address (the first call's)", main::show_address($self->{first_longest}), main::show_address($address));
    }

    sub convert {
        my ($self, $c) = @_;
        keys_of($c, [qw(list expect)]);
        # Perl sets LC_CTYPE from the environment; the cases hold in "C".
        POSIX::setlocale(POSIX::LC_CTYPE(), 'C') // die "setlocale(LC_CTYPE, \"C\") failed\n";
        my $list = FFIRefPlatypus::wide_list(@{ $c->{list} });
        my $expected = join '', map { "$_\0" } @{ $c->{expect} };
        # Each string lands at its wide offset: never beyond the list's length.
        my $output = Memory->new("\xAA" x (length($list) + 9));
        FFIRefPlatypus::convert($list, $output->address);
        check_bytes('output', $expected . "\xAA", $output->read(0, length($expected) + 1));
    }
}

# ---------------------------------------------------------------- known faults

# Up to the first part that is not all digits: 2.05_01 reads as 2.05.
sub version_numbers {
    my ($text) = @_;
    my @numbers;
    for my $part (split /\./, $text) {
        my ($digits) = $part =~ /\A(\d*)/;
        push @numbers, $digits + 0 if length $digits;
        last if $digits ne $part;
    }
    return @numbers;
}

sub compare_versions {
    my @a = version_numbers($_[0]);
    my @b = version_numbers($_[1]);
    for my $i (0 .. ($#a > $#b ? $#a : $#b)) {
        my $order = ($a[$i] // 0) <=> ($b[$i] // 0);
        return $order if $order;
    }
    return 0;
}

sub version_included {
    my ($range) = @_;
    return 1 unless $range;
    return 0 if exists $range->{from} && compare_versions($FFI_VERSION, $range->{from}) < 0;
    return 0 if exists $range->{before} && compare_versions($FFI_VERSION, $range->{before}) >= 0;
    return 1;
}

sub names_case {
    my ($pattern, $name) = @_;
    return $pattern =~ m{/\*\z} ? index($name, substr($pattern, 0, -1)) == 0 : $pattern eq $name;
}

sub read_json {
    my ($path) = @_;
    open my $in, '<:raw', $path or die { setup => "cannot read $path: $!" };
    my $text = do { local $/; <$in> };
    close $in;
    my $data = eval { $JSON->decode($text) };
    die { setup => "$path: $@" } unless $data;
    return $data;
}

sub load_known_faults {
    my ($path, $explicit, $abi) = @_;
    unless (-e $path) {
        die { setup => "no known faults file $path" } if $explicit;
        return [];
    }
    my $data = read_json($path);
    die { setup => "$path: format " . $JSON->encode($data->{format}) . ', not 1' } unless ($data->{format} // 0) == 1;
    return [grep {
        $_->{ffi} eq $FFI_NAME && version_included($_->{versions})
            && (!$_->{abis} || grep { $_ eq $abi } @{ $_->{abis} })
    } @{ $data->{faults} }];
}

# ---------------------------------------------------------------- main

sub options {
    my %paths = map { $_ => $ENV{ 'FFIREF_' . uc($_ =~ tr/-/_/r) } } qw(library layout cases results known-faults);
    my $explicit = defined $paths{'known-faults'};
    my @arguments = @ARGV;
    GetOptionsFromArray(\@arguments, map { ("$_=s" => \$paths{$_}) } qw(library layout cases results known-faults))
        or die { setup => 'usage: runner.pl --library PATH --layout PATH --cases PATH [--results PATH] [--known-faults PATH]' };
    die { setup => "unexpected arguments: @arguments" } if @arguments;
    for my $key (qw(library layout cases)) {
        die { setup => "--$key or FFIREF_\U$key\E is needed" } unless defined $paths{$key} && length $paths{$key};
    }
    $paths{explicit_faults} = $explicit || grep { /^--known-faults/ } @ARGV;
    $paths{'known-faults'} //= "$here/../../conformance/known-faults.json";
    return \%paths;
}

# [case name, code] for every case, in the table's order after the runner's own.
sub plan {
    my ($runner, $table, $layout) = @_;
    my @cases;
    for my $name (@{ $table->{exports} }) {
        push @cases, ["exports/$name", sub { $runner->export_found($name) }];
    }
    push @cases, ['layout/byte_order', sub { $runner->layout_scalar('byte_order', $FFIRefPlatypus::BYTE_ORDER) }];
    push @cases, ['layout/pointer_size', sub { $runner->layout_scalar('pointer_size', $FFIRefPlatypus::FFI->sizeof('opaque')) }];
    push @cases, ['layout/wchar_size', sub { $runner->layout_scalar('wchar_size', $FFIRefPlatypus::FFI->sizeof('wchar_t')) }];
    for my $record (qw(SampleStructure UnionStructure KeyValueStructure LinkedStructure)) {
        push @cases, ["layout/$record", sub { $runner->layout_record($record) }];
    }
    push @cases, ['layout/BitStructure', sub { $runner->layout_bit_structure }];
    for my $field (sort keys %{ $layout->{records}{BitStructure}{fields} }) {
        push @cases, ["layout/BitStructure.$field", sub { $runner->layout_bit_field($field) }];
    }
    my @samples = @{ $layout->{samples} };
    for my $i (0 .. $#samples) {
        push @cases, ["layout/sample-$i", sub { $runner->layout_sample($samples[$i]) }];
    }

    for my $export (sort keys %{ $table->{cases} }) {
        my %seen;
        for my $case (@{ $table->{cases}{$export} }) {
            my $name = "$export/" . ($case->{name} // '');
            if ($seen{$name}++) {
                push @cases, [$name, sub { die "a second case of this name\n" }];
                next;
            }
            push @cases, [$name, sub {
                die "no code for export $export\n"
                    unless exists $FFIRefPlatypus::FUNCTIONS{$export} || $export eq $FFIRefPlatypus::DATA_SYMBOL;
                $runner->$export($case);
            }];
        }
    }
    return \@cases;
}

# Runs one case: undef when it passed, else [reason, expected, actual].
sub outcome {
    my ($code) = @_;
    return undef if eval { $code->(); 1 };
    my $error = $@;
    if (blessed $error && $error->isa('CheckFailed')) {
        return [$error->message, $error->{expected}, $error->{actual}];
    }
    chomp $error;
    return ["error: $error", undef, undef];
}

sub main {
    my $paths = options();
    my $table = read_json($paths->{cases});
    die { setup => "$paths->{cases}: format " . $JSON->encode($table->{format}) . ', not 1' }
        unless ($table->{format} // 0) == 1;
    my $layout = read_json($paths->{layout});
    my $abi = $layout->{abi};
    eval { FFIRefPlatypus::load($paths->{library}); 1 } or die { setup => "$@" };
    my $faults = load_known_faults($paths->{'known-faults'}, $paths->{explicit_faults}, $abi);
    my $cases = plan(Runner->new($layout), $table, $layout);
    my @names = map { $_->[0] } @$cases;

    my $results;
    if (defined $paths->{results}) {
        open $results, '>:raw', $paths->{results} or die { setup => "$paths->{results}: $!" };
        $results->autoflush(1);
    }
    my %counts = (pass => 0, fail => 0, skip => 0, 'known-fault' => 0);
    my $report = sub {
        my ($name, $status, $reason, %extra) = @_;
        $counts{$status}++;
        my %line = (ffi => $FFI_NAME, ffi_version => $FFI_VERSION, abi => $abi, case => $name,
                    status => $status, reason => $reason, %extra);
        print {$results} $JSON->encode(\%line), "\n" if $results;
        if ($status ne 'pass') {
            my $shown = exists $extra{failure} ? "$reason (this time: $extra{failure})" : $reason;
            print uc($status), " $name: $shown\n";
            STDOUT->flush;
        }
    };

    for my $pattern (sort keys %SKIPS) {
        next if grep { names_case($pattern, $_) } @names;
        $report->($pattern, 'fail', 'declared skip names no case', expected => undef, actual => undef);
    }
    for my $entry (@$faults) {
        next if grep { names_case($entry->{case}, $_) } @names;
        $report->($entry->{case}, 'fail', 'known fault entry names no case', expected => undef, actual => undef);
    }

    for my $case (@$cases) {
        my ($name, $code) = @$case;
        my ($skip) = grep { names_case($_, $name) } sort keys %SKIPS;
        if (defined $skip) {
            $report->($name, 'skip', $SKIPS{$skip});
            next;
        }
        my ($entry) = grep { names_case($_->{case}, $name) } @$faults;
        if ($entry && $entry->{crashes}) {
            $report->($name, 'known-fault', $entry->{reason}, failure => 'not run: it crashes the process',
                      expected => $entry->{evidence}{expected}, actual => $entry->{evidence}{actual});
            next;
        }
        my $failed = outcome($code);
        if ($entry && $failed) {
            $report->($name, 'known-fault', $entry->{reason},
                      failure => $failed->[0], expected => $failed->[1], actual => $failed->[2]);
        } elsif ($entry) {
            $report->($name, 'fail', 'passes: the known fault entry is out of date (narrow or remove it)',
                      expected => undef, actual => undef);
        } elsif ($failed) {
            $report->($name, 'fail', $failed->[0], expected => $failed->[1], actual => $failed->[2]);
        } else {
            $report->($name, 'pass', '');
        }
    }
    close $results if $results;

    my $summary = "$counts{pass} passed, $counts{fail} failed";
    $summary .= ", $counts{skip} skipped" if $counts{skip};
    $summary .= ", $counts{'known-fault'} known faults" if $counts{'known-fault'};
    print "$summary\n";
    return $counts{fail} ? 1 : 0;
}

my $status = eval { main() };
if (!defined $status) {
    my $error = $@;
    my $message = ref $error eq 'HASH' ? $error->{setup} : "$error";
    chomp $message;
    print STDERR "runner.pl: $message\n";
    exit 2;
}
exit $status;
