# SPDX-License-Identifier: MIT
#
# ffiref for Perl through FFI::Platypus (2.00 or later).
#
#   use lib '/folder/of/this/file';
#   use FFIRefPlatypus;
#   FFIRefPlatypus::load('/path/to/libffiref.so');
#   FFIRefPlatypus::sumStdCall(2, 3);   # 5
#
# Platypus has no packed records, no unions and no bit-fields: the packed
# records are byte strings made and read with pack/unpack at the header's
# offsets (their native directives never pad) and passed as record(N)*,
# BitStructure's 3 bytes are encoded from the byte order, and the two
# records that hold pointers are FFI::Platypus::Record classes (natural
# layout). Wide strings are FFI::Platypus::Type::WideString (UTF-32 in the
# ABI's byte order); the string findLongest returns is read as one too.

package FFIRefPlatypus;

use strict;
use warnings;
use Config;
use FFI::Platypus 2.00;

our $BYTE_ORDER = $Config{byteorder} =~ /^1234/ ? 'little' : 'big';
our $POINTER_SIZE = $Config{ptrsize};
our $DATA_SYMBOL = '_data';
our $DATA_SIZE = 13;

# The Platypus instance of the loaded library, and the exports it lacks.
our $FFI;
our @MISSING;

# ---------------------------------------------------------------- records

# A record with alignment 1 and no padding. Each field is [offset, size,
# pack directive]; members name parts of a field (the union's members) the
# same way.
package FFIRefPlatypus::PackedRecord {
    use Carp qw(croak);

    sub new {
        my ($class, $name, $size, $fields, $members) = @_;
        return bless { name => $name, size => $size, fields => $fields,
                       places => { %$fields, %{ $members // {} } } }, $class;
    }

    sub name { $_[0]{name} }
    sub size { $_[0]{size} }
    sub alignment { 1 }
    sub fields { $_[0]{fields} }
    sub names { sort keys %{ $_[0]{places} } }
    sub directive { $_[0]->place($_[1])->[2] }

    sub place {
        my ($self, $field) = @_;
        return $self->{places}{$field} // croak "$self->{name} has no field $field";
    }

    # A float or double field.
    sub floating {
        my ($self, $field) = @_;
        return $self->directive($field) =~ /^[fd]$/;
    }

    # The record's bytes with these fields (or members) written in the given
    # order ([field, value] pairs) over zero bytes, or over $base.
    sub encode {
        my ($self, $pairs, $base) = @_;
        my $bytes = $base // "\0" x $self->{size};
        for my $pair (@$pairs) {
            my ($field, $value) = @$pair;
            my ($offset, $size, $directive) = @{ $self->place($field) };
            my $packed = pack $directive, ref $value eq 'ARRAY' ? @$value : $value;
            croak "$self->{name}.$field: " . length($packed) . " bytes, not $size" unless length $packed == $size;
            substr($bytes, $offset, $size) = $packed;
        }
        return $bytes;
    }

    # The value of one field or member in the record's bytes (an array
    # reference for an array member).
    sub decode {
        my ($self, $bytes, $field) = @_;
        my ($offset, $size, $directive) = @{ $self->place($field) };
        croak "$self->{name}: " . length($bytes) . " bytes, not $self->{size}" unless length $bytes == $self->{size};
        my @values = unpack $directive, substr($bytes, $offset, $size);
        return @values == 1 ? $values[0] : \@values;
    }
}

# The header's offsets; pack's native directives give the ABI's byte order
# and exact sizes (s 16, l 32 bits) without any padding.
our $SAMPLE_STRUCTURE = FFIRefPlatypus::PackedRecord->new(SampleStructure => 36, {
    firstByte => [0, 1, 'c'],
    halfword => [1, 2, 's'],
    firstWord => [3, 4, 'l'],
    secondWord => [7, 4, 'l'],
    secondByte => [11, 1, 'c'],
    thirdWord => [12, 4, 'l'],
    singleFloat => [16, 4, 'f'],
    firstDoubleword => [20, 8, 'd'],
    secondDoubleword => [28, 8, 'd'],
});

our $UNION_STRUCTURE = FFIRefPlatypus::PackedRecord->new(UnionStructure => 5, {
    tag => [0, 1, 'C'],
    content => [1, 4, 'a4'],
}, {
    'content.intValue' => [1, 4, 'l'],
    'content.floatValue' => [1, 4, 'f'],
    'content.bytes' => [1, 4, 'C4'],
});

# Five unsigned bit-fields in 3 bytes, allocated as GCC does for the byte
# order: from bit 0 of a little-endian 24-bit unit upwards, or from bit 23
# of a big-endian one downwards.
package FFIRefPlatypus::BitRecord {
    use Carp qw(croak);

    our @FIELDS = ([oneBit => 1], [twoBitsA => 2], [threeBits => 3], [twoBitsB => 2], [tenBits => 10]);

    sub new {
        my ($class, $byte_order) = @_;
        my (%shifts, $before);
        $before = 0;
        for (@FIELDS) {
            my ($field, $width) = @$_;
            $shifts{$field} = $byte_order eq 'little' ? $before : 24 - $before - $width;
            $before += $width;
        }
        return bless { byte_order => $byte_order, shifts => \%shifts }, $class;
    }

    sub name { 'BitStructure' }
    sub size { 3 }
    sub alignment { 1 }
    # Records in an array lie end to end: nothing pads them.
    sub stride { 3 }
    sub widths { return { map { @$_ } @FIELDS } }

    # The 3 bytes of a record with these values ({field => value}; a field
    # not named is 0).
    sub encode {
        my ($self, $values) = @_;
        my $widths = $self->widths;
        my $unit = 0;
        for my $field (sort keys %$values) {
            my $width = $widths->{$field} // croak "BitStructure has no field $field";
            my $value = $values->{$field};
            croak "BitStructure.$field = $value does not fit $width bits" if $value < 0 || $value >= 1 << $width;
            $unit |= $value << $self->{shifts}{$field};
        }
        return $self->{byte_order} eq 'little' ? substr(pack('V', $unit), 0, 3) : substr(pack('N', $unit), 1, 3);
    }

    # {field => value} of a record's 3 bytes.
    sub decode {
        my ($self, $bytes) = @_;
        croak 'BitStructure: ' . length($bytes) . ' bytes, not 3' unless length $bytes == 3;
        my $unit = $self->{byte_order} eq 'little' ? unpack('V', "$bytes\0") : unpack('N', "\0$bytes");
        my $widths = $self->widths;
        return { map { $_ => ($unit >> $self->{shifts}{$_}) & ((1 << $widths->{$_}) - 1) } keys %$widths };
    }
}

our $BIT_STRUCTURE = FFIRefPlatypus::BitRecord->new($BYTE_ORDER);

# The pointer records have natural layout, which Platypus computes itself.
package FFIRefPlatypus::KeyValueStructure {
    use FFI::Platypus::Record;
    record_layout_1(opaque => 'key', opaque => 'value');
}

package FFIRefPlatypus::LinkedStructure {
    use FFI::Platypus::Record;
    record_layout_1(sint32 => 'value', opaque => 'next');
}

# ---------------------------------------------------------------- the library

package FFIRefPlatypus;

our %TYPES = (
    SampleStructure => 'record(36)*',
    UnionStructure => 'record(5)*',
    BitStructure => 'record(3)*',
    KeyValueStructure => 'record(FFIRefPlatypus::KeyValueStructure)*',
    LinkedStructure => 'record(FFIRefPlatypus::LinkedStructure)*',
    # A callback's pointer arguments are addresses.
    CalculateSumCallback => '(sint32)->sint32',
    CreateArrayCallback => '(sint32, sint32, sint32, opaque)->void',
    FillArrayCallback => '(sint32, sint32, opaque)->void',
);

# Arguments and result of the 16 functions. FFIREF_STDCALL and FFIREF_CDECL
# are the one default convention everywhere but 32-bit Windows.
our %FUNCTIONS = (
    sumStdCall => [['sint32', 'sint32'] => 'sint32'],
    printStringCdeclCall => [['string'] => 'sint32'],
    copySampleStructure => [['SampleStructure', 'SampleStructure'] => 'void'],
    copyUnionStructure => [['UnionStructure', 'UnionStructure'] => 'void'],
    calculateSunFromBitStructure => [['BitStructure'] => 'sint32'],
    fillKeyValueStructure => [['KeyValueStructure'] => 'void'],
    # An array of records is an address: Platypus passes no arrays of records.
    findValueByKey => [['opaque', 'sint32', 'sint32'] => 'opaque'],
    fillLinkedStructures => [['LinkedStructure'] => 'void'],
    findMinimum => [['double[]', 'sint32'] => 'double'],
    removeDuplicates => [['double[]', 'sint32*'] => 'void'],
    calculateSum => [['CalculateSumCallback', 'sint32'] => 'sint32'],
    createArray => [['sint32', 'sint32', 'sint32', 'CreateArrayCallback'] => 'opaque'],
    fillArray => [['sint32', 'sint32', 'FillArrayCallback'] => 'sint32'],
    removeDuplicatesFromString => [['string', 'opaque*'] => 'void'],
    # The result is the library's static buffer: its address, read with wide().
    findLongest => [['wstring'] => 'opaque'],
    convert => [['wstring', 'opaque'] => 'void'],
);

# Loads the library by path and attaches every export it has to this
# package. An export it lacks does not stop loading: it is listed in
# @MISSING and calling it dies.
sub load {
    my ($path) = @_;
    $FFI = FFI::Platypus->new(api => 2, lib => [$path]);
    $FFI->load_custom_type('::WideString' => 'wstring');
    $FFI->type($TYPES{$_} => $_) for sort keys %TYPES;
    @MISSING = ();
    no strict 'refs';
    no warnings 'redefine';
    for my $name (sort keys %FUNCTIONS) {
        if ($FFI->find_symbol($name)) {
            $FFI->attach($name => @{ $FUNCTIONS{$name} });
        } else {
            push @MISSING, $name;
            *{$name} = sub { die "$path has no function $name\n" };
        }
    }
    push @MISSING, $DATA_SYMBOL unless $FFI->find_symbol($DATA_SYMBOL);
    # operator delete and delete[]: the library's handle also finds what its
    # dependencies (the C++ runtime) export.
    $FFI->attach([_ZdlPv => 'operator_delete'] => ['opaque'] => 'void');
    $FFI->attach([_ZdaPv => 'operator_delete_array'] => ['opaque'] => 'void');
    return $FFI;
}

# The address of char _data[13].
sub data_address {
    return $FFI->find_symbol($DATA_SYMBOL) // die "the library has no symbol $DATA_SYMBOL\n";
}

# A wide string list for a wstring argument: each string and its zero
# wchar_t end to end (WideString adds the closing zero).
sub wide_list {
    my @strings = @_;
    die "a wide string list holds no empty string\n" if grep { $_ eq '' } @strings;
    return join '', map { "$_\0" } @strings;
}

# The zero-terminated wide string at an address, as a Perl string.
sub wide {
    my ($address) = @_;
    die "null wide string\n" unless $address;
    return $FFI->cast(opaque => 'wstring', $address);
}

# A C function pointer for a Perl sub. An exception in the sub must not
# unwind through the library's C frames: the first one is kept and the
# callback returns $neutral (undef for a void one).
package FFIRefPlatypus::Callback {
    sub new {
        my ($class, $body, $neutral) = @_;
        my $state = { calls => 0, error => undef };
        my $closure = $FFIRefPlatypus::FFI->closure(sub {
            $state->{calls}++;
            my @result = eval { $body->(@_) };
            return $result[0] unless $@;
            $state->{error} //= $@;
            return $neutral;
        });
        return bless { state => $state, closure => $closure }, $class;
    }

    # What to pass for the function pointer.
    sub closure { $_[0]{closure} }
    sub calls { $_[0]{state}{calls} }

    # Dies with the sub's first exception, if there was one.
    sub check {
        my ($self) = @_;
        die $self->{state}{error} if defined $self->{state}{error};
    }
}

1;
