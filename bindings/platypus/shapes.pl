#!/usr/bin/perl
# SPDX-License-Identifier: MIT
#
# Makes every call of the call shapes through Perl's FFI::Platypus and reports
# what it sent and got back; conformance/judge_shapes.py judges.
#
#   perl shapes.pl --library libffiref_shapes.so --shapes shapes-cases.json --report FILE [--after CASE]

use strict;
use warnings;

use FFI::Platypus 2.00;
use FFI::Platypus::Record ();
use Getopt::Long qw(GetOptions);
use IO::Handle;
use JSON::PP;

# What Platypus cannot express, with the reason.
my %SKIPS = (
    'feature:union' => 'FFI::Platypus::Record has no unions (its documentation: "Does not support: C union types"); '
        . 'a record is a list of members at their own offsets',
);

my $JSON = JSON::PP->new->utf8->canonical;

my %options;
GetOptions(\%options, 'library=s', 'shapes=s', 'report=s', 'after=s')
    && $options{library} && $options{shapes} && $options{report}
    or die "usage: perl shapes.pl --library PATH --shapes shapes-cases.json --report FILE [--after CASE]\n";

my $cases = do {
    open my $in, '<:raw', $options{shapes} or die "$options{shapes}: $!\n";
    local $/;
    $JSON->decode(scalar <$in>);
};
die "$options{shapes}: format " . ($cases->{format} // 'none') . ", not 1\n" unless ($cases->{format} // 0) == 1;

my $ffi = FFI::Platypus->new(api => 2, lib => [$options{library}]);
my $seen = $ffi->function($cases->{seen} => [] => 'string');

my %SCALARS = (
    int8_t => 'sint8', uint8_t => 'uint8', int16_t => 'sint16', uint16_t => 'uint16',
    int32_t => 'sint32', uint32_t => 'uint32', int64_t => 'sint64', uint64_t => 'uint64',
    bool => 'bool', char => $cases->{char_signed} ? 'sint8' : 'uint8', float => 'float', double => 'double',
    'long double' => 'longdouble', pointer => 'opaque', size_t => 'size_t',
);

sub members {
    my ($name) = @_;
    my $record = $cases->{records}{$name};
    return $record->{kind} eq 'union' ? ($record->{members}[0]) : @{ $record->{members} };
}

# A record's members as Platypus lays them out: a nested record's members in
# its place, named after their path (Platypus has no record members: given
# 'record(NAME)' as a member type, record_layout_1 dies with "Illegal modulus
# zero"). The place of every member, and so the call, stays the C one.
sub fields {
    my ($name, $prefix) = @_;
    my @fields;
    for my $member (members($name)) {
        my $path = "$prefix$member->{name}";
        if ($cases->{records}{ $member->{type} }) {
            push @fields, fields($member->{type}, "${path}_");
        } else {
            push @fields, [$path, $member];
        }
    }
    return @fields;
}

# The Platypus type of a type of the cases, records and closures declared on first use.
my %declared;
sub type {
    my ($name) = @_;
    return $SCALARS{$name} if $SCALARS{$name};
    return $name if $declared{$name};
    if (my $callback = $cases->{callbacks}{$name}) {
        $ffi->type('(' . join(',', map { type($_) } @{ $callback->{args} }) . ')->' . type($callback->{result})
                   => $name);
    } else {
        my @layout = map {
            my ($path, $member) = @$_;
            (type($member->{type}) . (exists $member->{count} ? "[$member->{count}]" : ''), $path)
        } fields($name, '');
        eval "package FFIRef::Shapes::$name; FFI::Platypus::Record::record_layout_1(\@layout); 1" or die $@;
        $ffi->type("record(FFIRef::Shapes::$name)" => $name);
    }
    $declared{$name} = 1;
    return $name;
}

# A value as the cases write it, as Platypus takes it.
sub make {
    my ($type, $value) = @_;
    if ($cases->{records}{$type}) {
        type($type);
        my $record = "FFIRef::Shapes::$type"->new;
        fill($record, $type, '', $value);
        return $record;
    }
    return unpack 'f>', pack 'H*', substr($value, 2) if $type eq 'float';
    return unpack 'd>', pack 'H*', substr($value, 2) if $type eq 'double' || $type eq 'long double';
    return $value ? 1 : 0 if $type eq 'bool';
    return $value - 256 if $type eq 'char' && $cases->{char_signed} && $value > 127;
    return 0 + $value;
}

sub fill {
    my ($record, $type, $prefix, $value) = @_;
    my @members = members($type);
    for my $i (0 .. $#members) {
        my ($member, $path) = ($members[$i], "$prefix$members[$i]{name}");
        if ($cases->{records}{ $member->{type} }) {
            fill($record, $member->{type}, "${path}_", $value->[$i]);
        } elsif (exists $member->{count}) {
            $record->$path([map { make($member->{type}, $_) } @{ $value->[$i] }]);
        } else {
            $record->$path(make($member->{type}, $value->[$i]));
        }
    }
}

# A value Platypus handed back, as the cases write it.
sub form {
    my ($type, $value, $prefix) = @_;
    if ($cases->{records}{$type}) {
        $prefix //= '';
        my @out;
        for my $member (members($type)) {
            my ($path, $of) = ("$prefix$member->{name}", $member->{type});
            push @out, $cases->{records}{$of} ? form($of, $value, "${path}_")
                : exists $member->{count} ? [map { form($of, $_) } @{ $value->$path }]
                : form($of, $value->$path);
        }
        return \@out;
    }
    return '0x' . uc unpack 'H*', pack 'f>', $value if $type eq 'float';
    return '0x' . uc unpack 'H*', pack 'd>', $value if $type eq 'double' || $type eq 'long double';
    return $value ? JSON::PP::true : JSON::PP::false if $type eq 'bool';
    return $value & 0xFF if $type eq 'char';
    return '' . ($value // 0) if $type eq 'pointer';
    return "$value" if $type eq 'int64_t' || $type eq 'uint64_t' || $type eq 'size_t';
    return 0 + $value;
}

# A function of the library as Platypus calls it: a variadic one with the
# types of its variable arguments.
sub native {
    my ($name) = @_;
    my $function = $cases->{functions}{$name};
    my @types = map { type($_) } @{ $function->{args} };
    my $fixed = $function->{fixed} // @types;
    return $ffi->function($name => [@types[0 .. $fixed - 1]] => [@types[$fixed .. $#types]] => type($function->{result}))
        if $fixed < @types;
    return $ffi->function($name => \@types => type($function->{result}));
}

# What a build of Platypus has depends on what its build found on the ABI
# (variadic calls are missing on s390x, long double on 2.05's armhf): a
# feature whose first function it refuses to declare is what it cannot
# express here, in its own words.
for my $feature ('variadic', 'long-double') {
    my ($first) = grep { grep { $_ eq $feature } @{ $cases->{functions}{$_}{features} } }
                  sort keys %{ $cases->{functions} };
    next if !defined $first || eval { native($first); 1 };
    (my $error = "$@") =~ s/ at \S+ line \d+\.?\s*$//;
    $SKIPS{"feature:$feature"} = "this build of Platypus refuses to declare $first: $error";
}

my %functions;
sub call {
    my ($case) = @_;
    my $function = $cases->{functions}{ $case->{function} };
    my @types = @{ $function->{args} };
    my $native = $functions{ $case->{function} } //= native($case->{function});
    my (@received, @args);
    for my $i (0 .. $#types) {
        my $type = $types[$i];
        if (my $callback = $cases->{callbacks}{$type}) {
            my $result = make($callback->{result}, $case->{callback}{result});
            push @args, $ffi->closure(sub {
                my @got = @_;
                push @received, [map { form($callback->{args}[$_], $got[$_]) } 0 .. $#got];
                return $result;
            });
        } else {
            push @args, make($type, $case->{args}[$i]);
        }
    }
    my $result = $native->call(@args);
    my %line = (result => form($function->{result}, $result), seen => $seen->call);
    $line{callback} = $received[0] if @received;
    return %line;
}

sub skipped {
    my ($pattern, $case) = @_;
    if ($pattern =~ /^feature:(.*)$/) {
        my $feature = $1;
        return grep { $_ eq $feature } @{ $cases->{functions}{ $case->{function} }{features} };
    }
    (my $glob = quotemeta $pattern) =~ s/\\\*/.*/g;
    $glob =~ s/\\\?/./g;
    return $case->{name} =~ /^$glob$/s;
}

my @todo = @{ $cases->{cases} };
if (defined $options{after}) {
    my ($index) = grep { $todo[$_]{name} eq $options{after} } 0 .. $#todo;
    @todo = @todo[$index + 1 .. $#todo];
}
open my $report, '>', $options{report} or die "$options{report}: $!\n";
$report->autoflush(1);
print {$report} $JSON->encode({ffi_version => $FFI::Platypus::VERSION, skips => \%SKIPS}), "\n";
for my $case (@todo) {
    my ($pattern) = grep { skipped($_, $case) } sort keys %SKIPS;
    my %line;
    if (defined $pattern) {
        %line = (status => 'skip', reason => $SKIPS{$pattern});
    } elsif (!eval { %line = (status => 'called', call($case)); 1 }) {
        # Reported, never hidden: the judge fails the case.
        (my $reason = "$@") =~ s/\s+$//;
        %line = (status => 'error', reason => $reason);
    }
    print {$report} $JSON->encode({case => $case->{name}, %line}), "\n";
}
close $report or die "$options{report}: $!\n";
