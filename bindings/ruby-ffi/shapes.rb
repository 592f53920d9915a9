#!/usr/bin/env ruby
# SPDX-License-Identifier: MIT
#
# Makes every call of the call shapes through Ruby's ffi gem and reports what
# it sent and got back; conformance/judge_shapes.py judges.
#
#   ruby shapes.rb --library libffiref_shapes.so --shapes shapes-cases.json --report FILE [--after CASE]

require 'ffi'
require 'json'
require 'optparse'

# What the gem cannot express, with the reason. None: it has records and
# unions by value, callbacks that return them, variadic calls and long double.
SKIPS = {}.freeze

# The library, its functions attached on first use as a user of the gem
# attaches them.
module Shapes
  extend FFI::Library
end

# The ffi gem's types of the cases' types, records and callbacks made on first use.
class Types
  def initialize(cases)
    @cases = cases
    @types = {
      'int8_t' => :int8, 'uint8_t' => :uint8, 'int16_t' => :int16, 'uint16_t' => :uint16,
      'int32_t' => :int32, 'uint32_t' => :uint32, 'int64_t' => :int64, 'uint64_t' => :uint64,
      'bool' => :bool, 'char' => cases['char_signed'] ? :char : :uchar, 'float' => :float,
      'double' => :double, 'long double' => :long_double, 'pointer' => :pointer, 'size_t' => :size_t
    }
  end

  def record?(name)
    @cases['records'].key?(name)
  end

  def callback?(name)
    @cases['callbacks'].key?(name)
  end

  # A record's class (FFI::Struct or FFI::Union), a callback's FFI::FunctionType
  # or a scalar's symbol.
  def [](name)
    @types[name] ||= if record?(name)
                       record_class(@cases['records'][name])
                     else
                       callback = @cases['callbacks'].fetch(name)
                       Shapes.callback(name.to_sym, callback['args'].map { |t| by_value(t) }, by_value(callback['result']))
                     end
  end

  # What a signature names: a record by value, anything else as itself.
  def by_value(name)
    record?(name) ? self[name].by_value : self[name]
  end

  def members(name)
    record = @cases['records'].fetch(name)
    record['kind'] == 'union' ? record['members'].take(1) : record['members']
  end

  private

  def record_class(record)
    fields = record['members'].flat_map do |m|
      [m['name'].to_sym, m.key?('count') ? [self[m['type']], m['count']] : self[m['type']]]
    end
    Class.new(record['kind'] == 'union' ? FFI::Union : FFI::Struct) { layout(*fields) }
  end
end

# Values as the cases write them, to and from the gem's.
class Values
  SCRATCH = FFI::MemoryPointer.new(:uint64)

  def initialize(cases, types)
    @char_signed = cases['char_signed']
    @types = types
  end

  # A value of the gem for a scalar or a new record.
  def make(type, value)
    if @types.record?(type)
      record = @types[type].new
      fill(record, type, value)
      return record
    end
    case type
    when 'float' then [value[2..].to_i(16)].pack('L>').unpack1('g')
    when 'double', 'long double' then [value[2..].to_i(16)].pack('Q>').unpack1('G')
    when 'bool' then value
    when 'char' then @char_signed && value > 127 ? value - 256 : value
    when 'pointer' then FFI::Pointer.new(Integer(value))
    else Integer(value)
    end
  end

  # A value the gem handed back, as the cases write it.
  def form(type, value)
    return @types.members(type).map { |m| form_member(value, m) } if @types.record?(type)

    case type
    when 'float'
      # Through the gem's own memory: Array#pack('g') would replace a NaN's payload.
      SCRATCH.put_float(0, value)
      format('0x%08X', SCRATCH.get_uint32(0))
    when 'double', 'long double' then format('0x%016X', [value.to_f].pack('G').unpack1('Q>'))
    when 'bool' then value
    when 'char' then value & 0xFF
    when 'pointer' then value.address.to_s
    when 'int64_t', 'uint64_t', 'size_t' then value.to_s
    else value
    end
  end

  private

  def fill(record, type, value)
    @types.members(type).zip(value) do |member, member_value|
      name = member['name'].to_sym
      if member.key?('count')
        member_value.each_with_index { |element, i| record[name][i] = make(member['type'], element) }
      elsif @types.record?(member['type'])
        fill(record[name], member['type'], member_value)
      else
        record[name] = make(member['type'], member_value)
      end
    end
  end

  def form_member(record, member)
    value = record[member['name'].to_sym]
    return value.to_a.map { |element| form(member['type'], element) } if member.key?('count')

    form(member['type'], value)
  end
end

# Calls one case and says what came back.
class Caller
  def initialize(cases)
    @cases = cases
    @types = Types.new(cases)
    @values = Values.new(cases, @types)
    Shapes.attach_function :shapes_seen, cases['seen'].to_sym, [], :string
  end

  def call(case_)
    name = case_['function']
    function = @cases['functions'].fetch(name)
    fixed = function.fetch('fixed', function['args'].size)
    attach(name, function, fixed)
    received = []
    args = function['args'].zip(case_['args']).each_with_index.flat_map do |(type, value), i|
      made = @types.callback?(type) ? callback(type, case_, received) : @values.make(type, value)
      # A variadic argument goes with its type.
      i < fixed ? [made] : [@types.by_value(type), made]
    end
    result = Shapes.send(name, *args)
    line = {result: @values.form(function['result'], result), seen: Shapes.shapes_seen}
    line[:callback] = received.first unless received.empty?
    line
  end

  private

  def attach(name, function, fixed)
    return if Shapes.respond_to?(name)

    args = function['args'].take(fixed).map { |t| @types.by_value(t) }
    args << :varargs if fixed < function['args'].size
    # __stdcall means something on the 32-bit DLL only; elsewhere it is the one convention.
    convention = function['convention'] == 'stdcall' && @cases['stdcall'] ? :stdcall : :default
    Shapes.attach_function name.to_sym, args, @types.by_value(function['result']), convention: convention
  end

  def callback(type, case_, received)
    callback = @cases['callbacks'].fetch(type)
    proc do |*args|
      received << callback['args'].zip(args).map { |t, a| @values.form(t, a) }
      @values.make(callback['result'], case_['callback']['result'])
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
  Shapes.ffi_lib paths[:library]
  caller = Caller.new(cases)
  File.open(paths[:report], 'w') do |report|
    write = lambda do |line|
      report.puts(JSON.generate(line))
      report.flush
    end
    write.call(ffi_version: FFI::VERSION, skips: SKIPS)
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
