#!/usr/bin/env ruby
# SPDX-License-Identifier: MIT
#
# Makes every call of the call shapes through Ruby's Fiddle and reports what
# it sent and got back; conformance/judge_shapes.py judges.
#
#   ruby shapes.rb --library libffiref_shapes.so --shapes shapes-cases.json --report FILE [--after CASE]

require 'fiddle'
require 'json'
require 'optparse'

# What Fiddle cannot express, with the reason.
NO_RECORDS = 'Fiddle passes no record by value: its types are the TYPE_ integers, and Fiddle::Function.new ' \
             'or Fiddle::Closure given a struct class raises "TypeError: no implicit conversion of Class into ' \
             'Integer"; Fiddle::Importer#extern says "unknown type: struct"'
SKIPS = {
  'feature:record' => NO_RECORDS,
  'feature:record-result' => NO_RECORDS,
  'feature:callback-record' => NO_RECORDS,
  'feature:long-double' => 'Fiddle has no long double: there is no TYPE_LONG_DOUBLE, and Fiddle::Importer#extern ' \
                           'reads "long double x" as a long named double (TYPE_LONG, with no error)'
}.freeze

# Fiddle 1.1.0 has no TYPE_BOOL: a C bool travels as the unsigned char it is passed as.
BOOL_AS_CHAR = !Fiddle.const_defined?(:TYPE_BOOL)

# Fiddle's type of each scalar of the cases; a negative type is the unsigned one.
def fiddle_types(cases)
  {
    'int8_t' => Fiddle::TYPE_CHAR, 'uint8_t' => -Fiddle::TYPE_CHAR,
    'int16_t' => Fiddle::TYPE_SHORT, 'uint16_t' => -Fiddle::TYPE_SHORT,
    'int32_t' => Fiddle::TYPE_INT, 'uint32_t' => -Fiddle::TYPE_INT,
    'int64_t' => Fiddle::TYPE_LONG_LONG, 'uint64_t' => -Fiddle::TYPE_LONG_LONG,
    'bool' => BOOL_AS_CHAR ? -Fiddle::TYPE_CHAR : Fiddle::TYPE_BOOL,
    'char' => cases['char_signed'] ? Fiddle::TYPE_CHAR : -Fiddle::TYPE_CHAR,
    'float' => Fiddle::TYPE_FLOAT, 'double' => Fiddle::TYPE_DOUBLE,
    'pointer' => Fiddle::TYPE_VOIDP, 'size_t' => Fiddle::TYPE_SIZE_T
  }.merge(cases['callbacks'].keys.to_h { |name| [name, Fiddle::TYPE_VOIDP] })
end

# A scalar as the cases write it, as Fiddle takes it.
def make(type, value, char_signed)
  case type
  when 'float' then [value[2..].to_i(16)].pack('L>').unpack1('g')
  when 'double' then [value[2..].to_i(16)].pack('Q>').unpack1('G')
  when 'bool' then BOOL_AS_CHAR ? (value ? 1 : 0) : value
  when 'char' then char_signed && value > 127 ? value - 256 : value
  else Integer(value)
  end
end

# The bits of a float: Array#pack('g') replaces a NaN by the default NaN, so a
# NaN's bits come from its double's (a float NaN's payload is the top of it).
def float_bits(x)
  return [x].pack('g').unpack1('L>') unless x.nan?

  d = [x].pack('G').unpack1('Q>')
  ((d >> 32) & 0x80000000) | 0x7F800000 | ((d >> 29) & 0x7FFFFF)
end

# A value Fiddle handed back, as the cases write it.
def form(type, value)
  case type
  when 'float' then format('0x%08X', float_bits(value))
  when 'double' then format('0x%016X', [value].pack('G').unpack1('Q>'))
  when 'bool' then BOOL_AS_CHAR ? value != 0 : value
  when 'char' then value & 0xFF
  when 'pointer' then value.to_i.to_s
  when 'int64_t', 'uint64_t', 'size_t' then value.to_s
  else value
  end
end

# Calls one case and says what came back.
class Caller
  def initialize(cases, library)
    @cases = cases
    @handle = Fiddle::Handle.new(library)
    @types = fiddle_types(cases)
    @seen = Fiddle::Function.new(@handle[cases['seen']], [], Fiddle::TYPE_VOIDP)
    @functions = {}
  end

  def call(case_)
    name = case_['function']
    function = @cases['functions'].fetch(name)
    fixed = function.fetch('fixed', function['args'].size)
    received = []
    closures = [] # alive until the call returns
    args = function['args'].zip(case_['args']).each_with_index.flat_map do |(type, value), i|
      made = if @cases['callbacks'].key?(type)
               closures << closure(type, case_, received)
               closures.last
             else
               make(type, value, @cases['char_signed'])
             end
      # A variadic argument goes with its type.
      i < fixed ? [made] : [@types.fetch(type), made]
    end
    result = native(name, function, fixed).call(*args)
    line = {result: form(function['result'], result), seen: @seen.call.to_s}
    line[:callback] = received.first unless received.empty?
    line
  end

  private

  def native(name, function, fixed)
    @functions[name] ||= begin
      args = function['args'].take(fixed).map { |t| @types.fetch(t) }
      args << Fiddle::TYPE_VARIADIC if fixed < function['args'].size
      Fiddle::Function.new(@handle[name], args, @types.fetch(function['result']), name: name)
    end
  end

  def closure(type, case_, received)
    callback = @cases['callbacks'].fetch(type)
    types = callback['args'].map { |t| @types.fetch(t) }
    result = make(callback['result'], case_['callback']['result'], @cases['char_signed'])
    Fiddle::Closure::BlockCaller.new(@types.fetch(callback['result']), types) do |*args|
      received << callback['args'].zip(args).map { |t, a| form(t, a) }
      result
    end
  end
end

def options
  paths = {}
  OptionParser.new do |o|
    o.banner = 'usage: ruby shapes.rb --library PATH --shapes shapes-cases.json --report FILE [--after CASE]'
    %w[library shapes report after].each { |key| o.on("--#{key} VALUE") { |v| paths[key.to_sym] = v } }
  end.parse!
  missing = %i[library shapes report].reject { |key| paths[key] }
  abort "shapes.rb: missing --#{missing.join(', --')}" unless missing.empty?
  paths
end

def skipped(pattern, case_, cases)
  feature = pattern.delete_prefix('feature:')
  return cases['functions'][case_['function']]['features'].include?(feature) if feature != pattern

  File.fnmatch?(pattern, case_['name'])
end

def main
  paths = options
  cases = JSON.parse(File.read(paths[:shapes]))
  abort "shapes.rb: #{paths[:shapes]}: format #{cases['format'].inspect}, not 1" unless cases['format'] == 1
  todo = cases['cases']
  todo = todo.drop(todo.index { |c| c['name'] == paths[:after] } + 1) if paths[:after]
  caller = Caller.new(cases, paths[:library])
  File.open(paths[:report], 'w') do |report|
    write = lambda do |line|
      report.puts(JSON.generate(line))
      report.flush
    end
    write.call(ffi_version: Fiddle::VERSION, skips: SKIPS)
    todo.each do |case_|
      pattern = SKIPS.keys.find { |p| skipped(p, case_, cases) }
      if pattern
        write.call(case: case_['name'], status: 'skip', reason: SKIPS[pattern])
        next
      end
      line = begin
        {case: case_['name'], status: 'called'}.merge(caller.call(case_))
      rescue StandardError, ScriptError => e # reported, never hidden: the judge fails the case
        {case: case_['name'], status: 'error', reason: "#{e.class}: #{e.message}"}
      end
      write.call(line)
    end
  end
end

main
