#!/usr/bin/env ruby
# SPDX-License-Identifier: MIT
#
# Runs ffiref's case table through Ruby's ffi gem (ffiref_ffi.rb), in this one
# process.
#
#   ruby runner.rb --library PREFIX/lib/libffiref.so \
#     --layout PREFIX/share/ffiref/ffiref-layout-TRIPLE.json \
#     --cases PREFIX/share/ffiref/conformance/cases.json [--results out.jsonl] [--known-faults F]
#
# Every path falls back to FFIREF_LIBRARY, FFIREF_LAYOUT, FFIREF_CASES,
# FFIREF_RESULTS and FFIREF_KNOWN_FAULTS. Exit status: 0 when no case
# failed, 1 when one did, 2 when the run could not start.

require 'json'
require 'optparse'
require 'tempfile'
require_relative 'ffiref_ffi'

FFI_NAME = 'ruby-ffi'
FFI_VERSION = FFI::VERSION

# Cases the gem cannot express, with the reason. None: BitStructure travels
# as the bytes the binding encodes.
SKIPS = {}.freeze

# The C library, for the stdout capture and the locale.
module LibC
  extend FFI::Library
  ffi_lib FFI::Library::LIBC
  attach_function :fflush, [:pointer], :int
  attach_function :dup, [:int], :int
  attach_function :dup2, %i[int int], :int
  attach_function :close, [:int], :int
  attach_function :setlocale, %i[int string], :pointer
  # <locale.h> on glibc.
  LC_CTYPE = 0
end

class SetupError < StandardError; end

# A check that did not hold: what, and the expected and actual values as
# results show them.
class CheckFailed < StandardError
  attr_reader :what, :expected, :actual

  def initialize(what, expected, actual)
    @what = what
    @expected = expected
    @actual = actual
    super("#{what}: expected #{JSON.generate(expected)}, got #{JSON.generate(actual)}")
  end
end

# ---------------------------------------------------------------- values

def hex(bytes)
  bytes.unpack('C*').map { |b| format('%02X', b) }.join(' ')
end

def unhex(text)
  raise ArgumentError, "not hexadecimal bytes: #{text.inspect}" unless text.match?(/\A([0-9A-F]{2}( [0-9A-F]{2})*)?\z/)

  text.split.map { |b| b.to_i(16) }.pack('C*')
end

# Conversions between Floats and the bits of a double or float go through
# the gem's own memory accessors, which is what its struct fields use.
SCRATCH = FFI::MemoryPointer.new(:uint64)

def float32(x)
  SCRATCH.put_float(0, x)
  SCRATCH.get_float(0)
end

def double_bits(x)
  SCRATCH.put_double(0, x)
  format('0x%016X', SCRATCH.get_uint64(0))
end

def float_bits(x)
  SCRATCH.put_float(0, x)
  format('0x%08X', SCRATCH.get_uint32(0))
end

# A double the table writes as its bits: "0x" and 16 (double) or 8 (float)
# hexadecimal digits.
def bits?(value)
  value.is_a?(String) && value.match?(/\A0x(\h{8}|\h{16})\z/)
end

DOUBLE_WORDS = {'nan' => Float::NAN, 'inf' => Float::INFINITY, '-inf' => -Float::INFINITY, '-0' => -0.0}.freeze

# A double of the table as a Float; a float's bits give the Float that holds
# that float exactly.
def double(value)
  return value.to_f if value.is_a?(Numeric)

  if bits?(value)
    if value.size == 18
      SCRATCH.put_uint64(0, value[2..].to_i(16))
      return SCRATCH.get_double(0)
    end
    SCRATCH.put_uint32(0, value[2..].to_i(16))
    return SCRATCH.get_float(0)
  end
  DOUBLE_WORDS.fetch(value) { raise ArgumentError, "not a double: #{value.inspect}" }
end

def negative_sign?(x)
  double_bits(x).to_i(16) >> 63 == 1
end

def same_double?(a, b)
  return a.nan? && b.nan? if a.nan? || b.nan?

  a == b && negative_sign?(a) == negative_sign?(b)
end

def show_double(x)
  return 'nan' if x.nan?
  return x.positive? ? 'inf' : '-inf' if x.infinite?
  return '-0' if x.zero? && negative_sign?(x)

  x
end

def wrap32(x)
  ((x + (1 << 31)) % (1 << 32)) - (1 << 31)
end

def show_address(pointer)
  address = pointer.is_a?(Integer) ? pointer : pointer.address
  address.zero? ? 'null' : format('0x%x', address)
end

# Memory holding bytes (at least one byte), released by the garbage collector.
def memory(bytes)
  FFI::MemoryPointer.new(:uint8, [bytes.bytesize, 1].max).put_bytes(0, bytes)
end

# What the library wrote to file descriptor 1 while the block ran.
def capture_stdout
  $stdout.flush
  LibC.fflush(nil)
  Tempfile.create('ffiref-stdout') do |file|
    saved = LibC.dup(1)
    raise SystemCallError.new('dup(1)', FFI.errno) if saved.negative?

    begin
      raise SystemCallError.new('dup2', FFI.errno) if LibC.dup2(file.fileno, 1).negative?

      begin
        result = yield
      ensure
        LibC.fflush(nil)
        LibC.dup2(saved, 1)
      end
    ensure
      LibC.close(saved)
    end
    [result, File.binread(file.path)]
  end
end

# ---------------------------------------------------------------- the cases

class Runner
  include FFIRefFFI

  attr_reader :lib, :layout

  def initialize(lib, layout)
    @lib = lib
    @layout = layout
    @first_longest = nil
  end

  def check(what, expected, actual)
    raise CheckFailed.new(what, expected, actual) unless expected == actual
  end

  def check_bytes(what, expected, actual)
    raise CheckFailed.new(what, hex(expected), hex(actual)) unless expected.b == actual.b
  end

  # expected as the table writes it: a value written as bits must come back
  # with exactly those bits; else the same double (of a float when float).
  def check_double(what, expected, actual, float: false)
    if bits?(expected)
      got = expected.size == 10 ? float_bits(actual) : double_bits(actual)
      raise CheckFailed.new(what, expected, got) unless got == expected
    else
      wanted = float ? float32(double(expected)) : double(expected)
      raise CheckFailed.new(what, show_double(wanted), show_double(actual)) unless same_double?(wanted, actual)
    end
  end

  # A narrow string's bytes: KEY as ASCII or KEY_hex as hexadecimal.
  def narrow(kase, key)
    kase.key?("#{key}_hex") ? unhex(kase.fetch("#{key}_hex")) : kase.fetch(key).b
  end

  def image(kase)
    unhex(kase.fetch('image').fetch(layout.fetch('byte_order')))
  end

  def bytes_of(record)
    record.pointer.get_bytes(0, record.size)
  end

  # Writes a field or a member ("content.intValue") of a record: floats from
  # the table's doubles, byte arrays element by element.
  def assign(record, path, value)
    *outer, field = path.split('.')
    target = outer.reduce(record) { |inner, name| inner[name.to_sym] }
    case value
    when Array then value.each_with_index { |byte, i| target[field.to_sym][i] = byte }
    when Integer then target[field.to_sym] = value
    else target[field.to_sym] = double(value)
    end
  end

  def read_back(record, path, value)
    *outer, field = path.split('.')
    got = outer.reduce(record) { |inner, name| inner[name.to_sym] }[field.to_sym]
    case value
    when Array then check("#{path} read back", value, got.to_a)
    when Integer then check("#{path} read back", value, got)
    else check_double("#{path} read back", value, got, float: %w[singleFloat floatValue].include?(field))
    end
  end

  # --- the runner's own cases

  def export_found(name)
    library = lib.ffi_libraries.first
    found = library.find_function(name) || library.find_variable(name)
    raise CheckFailed.new("#{name} in the library", 'found', 'missing') unless found

    declared = FUNCTIONS.key?(name.to_sym) || name == '_data'
    raise CheckFailed.new("#{name} declared by the binding", 'declared', 'not declared') unless declared
  end

  RECORDS = {'SampleStructure' => SampleStructure, 'UnionStructure' => UnionStructure,
             'KeyValueStructure' => KeyValueStructure, 'LinkedStructure' => LinkedStructure}.freeze

  # {field => [offset, size]} of a record class as the gem lays it out,
  # members of an inner union as field.member.
  def declared_fields(klass, prefix = '', base = 0)
    klass.new.layout.fields.each_with_object({}) do |field, fields|
      name = "#{prefix}#{field.name}"
      fields[name] = [base + field.offset, field.size]
      next unless field.is_a?(FFI::StructLayout::InnerStruct)

      fields.merge!(declared_fields(field.type.struct_class, "#{name}.", 0))
    end
  end

  def layout_record(name)
    measured = layout.fetch('records').fetch(name)
    klass = RECORDS.fetch(name)
    check('size', measured.fetch('size'), klass.size)
    check('alignment', measured.fetch('alignment'), klass.alignment)
    wanted = {}
    measured.fetch('fields').each do |field, place|
      wanted[field] = [place.fetch('offset'), place.fetch('size')]
      place.fetch('members', {}).each do |member, inner|
        wanted["#{field}.#{member}"] = [inner.fetch('offset'), inner.fetch('size')]
      end
    end
    check('fields', wanted, declared_fields(klass))
  end

  def bit_layout
    layout.fetch('records').fetch('BitStructure')
  end

  def layout_bit_structure
    check('size', bit_layout.fetch('size'), BitStructure.size)
    check('alignment', bit_layout.fetch('alignment'), BitStructure.alignment)
    check('array stride', 2 * bit_layout.fetch('size'), FFI::ArrayType.new(BitStructure.by_value, 2).size)
    check('fields', bit_layout.fetch('fields').keys.sort, BitStructure::FIELDS.keys.map(&:to_s).sort)
  end

  # The record's bytes with value in field and nothing else, as the layout
  # JSON's segments place it: the field's bits, most significant first, fill
  # each segment from high_bit down to low_bit.
  def segments_image(field, value)
    bit_field = bit_layout.fetch('fields').fetch(field)
    bytes = Array.new(bit_layout.fetch('size'), 0)
    remaining = bit_field.fetch('width')
    bit_field.fetch('segments').each do |segment|
      count = segment.fetch('high_bit') - segment.fetch('low_bit') + 1
      remaining -= count
      raise ArgumentError, "#{field}: segments hold more bits than its width" if remaining.negative?

      bytes[segment.fetch('byte')] |= ((value >> remaining) & ((1 << count) - 1)) << segment.fetch('low_bit')
    end
    raise ArgumentError, "#{field}: segments hold #{remaining} bits fewer than its width" unless remaining.zero?

    bytes.pack('C*')
  end

  # The encoder against the segments: the field's largest value, 1011010011
  # cut to its width with bit 0 set (a repeating pattern cannot tell two
  # segments apart), and each bit alone.
  def layout_bit_field(field)
    width = bit_layout.fetch('fields').fetch(field).fetch('width')
    check('width', width, BitStructure::FIELDS.fetch(field.to_sym))
    largest = (1 << width) - 1
    values = [largest, (0b1011010011 & largest) | 1] + (0...width).map { |bit| 1 << bit }
    values.uniq.each do |value|
      expected = segments_image(field, value)
      check_bytes("#{field} = #{value}", expected, BitStructure.encode(field => value))
      only = BitStructure::FIELDS.transform_values { 0 }.merge(field.to_sym => value)
      check("#{field} = #{value} read back", only, BitStructure.decode(expected))
    end
  end

  def layout_sample(sample)
    bytes = unhex(sample.fetch('bytes'))
    values = sample.fetch('values')
    if sample.fetch('record') == 'BitStructure'
      record = BitStructure.with(values)
      check_bytes('bytes', bytes, bytes_of(record))
      check('read back', values, record.values.transform_keys(&:to_s).slice(*values.keys))
      check('sum', sample.fetch('sum'), lib.calculateSunFromBitStructure(record)) if sample.key?('sum')
      return
    end

    record = RECORDS.fetch(sample.fetch('record')).new
    values.each { |path, value| assign(record, path, value) }
    check_bytes('bytes', bytes, bytes_of(record))
    values.each { |path, value| read_back(record, path, value) }
  end

  # --- the table's cases, one method per export

  def sumStdCall(c)
    check('result', c.fetch('expect'), lib.sumStdCall(c.fetch('a'), c.fetch('b')))
  end

  def printStringCdeclCall(c)
    text = narrow(c, 'text')
    result, printed = capture_stdout { lib.printStringCdeclCall(text) }
    check_bytes('stdout', narrow(c, 'stdout'), printed)
    raise CheckFailed.new('result', 'not negative', result) if result.negative?
  end

  def _data(c)
    size = c.fetch('size')
    initial = "#{c.fetch('initial')}\0".b
    written = "#{c.fetch('write')}\0".b
    data = lib._data.pointer
    check_bytes('initial', initial, data.get_bytes(0, initial.bytesize))
    check("address modulo #{c.fetch('alignment')}", 0, data.address % c.fetch('alignment'))
    before = data.get_bytes(0, size)
    begin
      data.put_bytes(0, written)
      check_bytes('after a write', c.fetch('write'), lib._data[:text].to_s)
    ensure
      data.put_bytes(0, before)
    end
    check_bytes('put back', before, lib._data.pointer.get_bytes(0, size))
  end

  def copySampleStructure(c)
    unless c.key?('fields')
      raw = unhex(c.fetch('bytes'))
      # Odd addresses on both sides, guard bytes around the destination.
      buffer = memory("\x5A".b * 80)
      buffer.put_bytes(1, raw)
      source = SampleStructure.new(buffer + 1)
      destination = SampleStructure.new(buffer + 41)
      lib.copySampleStructure(source, destination)
      check_bytes('copy with the bytes around it', "\x5A".b + raw + "\x5A".b, buffer.get_bytes(40, 38))
      lib.copySampleStructure(destination, destination)
      check_bytes('copied onto itself', raw, buffer.get_bytes(41, 36))
      return
    end

    fields = c.fetch('fields')
    source = SampleStructure.new
    fields.each { |field, value| assign(source, field, value) }
    check_bytes('image', image(c), bytes_of(source))
    destination = SampleStructure.new
    lib.copySampleStructure(source, destination)
    check_bytes('copy', bytes_of(source), bytes_of(destination))
    fields.each { |field, value| read_back(destination, field, value) }
  end

  def copyUnionStructure(c)
    member = "content.#{c.fetch('member')}"
    source = UnionStructure.new
    source[:tag] = c.fetch('tag')
    assign(source, member, c.fetch('value'))
    check_bytes('image', image(c), bytes_of(source))
    destination = UnionStructure.new
    lib.copyUnionStructure(source, destination)
    check_bytes('copy', bytes_of(source), bytes_of(destination))
    check('tag read back', c.fetch('tag'), destination[:tag])
    read_back(destination, member, c.fetch('value'))
  end

  def calculateSunFromBitStructure(c)
    unless c.key?('values')
      # The record as the 3 bytes before a 0xFF byte.
      buffer = memory(image(c) + "\xFF".b)
      check('sum', c.fetch('sum'), lib.calculateSunFromBitStructure(BitStructure.new(buffer)))
      return
    end

    values = c.fetch('values')
    record = BitStructure.with(values)
    check_bytes('image', image(c), bytes_of(record))
    check('read back', values, record.values.transform_keys(&:to_s).slice(*values.keys))
    check('sum', c.fetch('sum'), lib.calculateSunFromBitStructure(record))
  end

  def fillKeyValueStructure(c)
    key = c.fetch('key')
    integer = FFI::MemoryPointer.new(:int32).put_int32(0, ~key)
    record = KeyValueStructure.new
    record[:key] = integer
    record[:value] = nil
    lib.fillKeyValueStructure(record)
    check('your integer', key, integer.get_int32(0))
    check('record.key', show_address(integer), show_address(record[:key]))
    text = record[:value]
    raise CheckFailed.new('record.value', c.fetch('text'), nil) if text.null?

    check_bytes('record.value', c.fetch('text'), text.read_string)
    lib.fillKeyValueStructure(record)
    check('record.value on a second call', show_address(text), show_address(record[:value]))
  end

  def findValueByKey(c)
    keys = c.fetch('keys')
    expect = c.fetch('expect')
    integers = FFI::MemoryPointer.new(:int32, keys.size).put_array_of_int32(0, keys)
    # A text of its own for each record: what is compared is the address.
    texts = keys.each_index.map { |i| FFI::MemoryPointer.from_string("value #{i}") }
    records = FFI::MemoryPointer.new(KeyValueStructure, keys.size)
    keys.each_index do |i|
      record = KeyValueStructure.new(records + (i * KeyValueStructure.size))
      record[:key] = integers + (i * 4)
      record[:value] = texts[i]
    end
    found = lib.findValueByKey(records, c.fetch('count'), c.fetch('key'))
    describe = lambda do |address|
      index = texts.index { |text| text.address == address }
      index ? "value of record #{index}" : show_address(address)
    end
    check('value pointer', describe.call(expect.nil? ? 0 : texts.fetch(expect).address), describe.call(found.address))
  end

  def fillLinkedStructures(c)
    values = c.fetch('values')
    head = LinkedStructure.new
    head[:value] = -1
    head[:next] = nil
    lib.fillLinkedStructures(head)
    seen = []
    nodes = []
    begin
      node = head
      loop do
        seen << node[:value]
        following = node[:next]
        break if following.null?
        # A chain longer than expected is wrong already; stop before a loop.
        break if seen.size > values.size || nodes.include?(following.address)

        nodes << following.address
        node = LinkedStructure.new(following)
      end
    ensure
      nodes.each { |address| lib.operator_delete(FFI::Pointer.new(address)) }
    end
    check('values', values, seen)
  end

  def doubles(values)
    FFI::MemoryPointer.new(:double, [values.size, 1].max).put_array_of_double(0, values.map { |v| double(v) })
  end

  def findMinimum(c)
    check_double('result', c.fetch('expect'), lib.findMinimum(doubles(c.fetch('array')), c.fetch('count')))
  end

  def removeDuplicates(c)
    entry = c.fetch('array')
    array = doubles(entry)
    before = array.get_bytes(0, 8 * entry.size)
    count = FFI::MemoryPointer.new(:int32).put_int32(0, c.fetch('count'))
    lib.removeDuplicates(array, count)
    expect = c.fetch('expect')
    if expect.nil?
      check('count', c.fetch('count'), count.get_int32(0))
      check_bytes('array', before, array.get_bytes(0, 8 * entry.size))
      return
    end

    check('count', expect.size, count.get_int32(0))
    expect.each_with_index do |value, i|
      if bits?(value) # read from memory, not through a Float
        check("element #{i}", value, format('0x%016X', array.get_uint64(8 * i)))
      else
        check_double("element #{i}", value, array.get_double(8 * i))
      end
    end
    from = 8 * [c.fetch('count'), 0].max
    check_bytes('elements from the entry count on', before.byteslice(from..), array.get_bytes(0, 8 * entry.size).byteslice(from..))
  end

  def calculateSum(c)
    add = c.fetch('add')
    operands = []
    callback = Callback.new(:CalculateSumCallback) do |operand|
      operands << operand
      wrap32(operand + add)
    end
    result = lib.calculateSum(callback, c.fetch('operand'))
    callback.check!
    check('callback arguments', [c.fetch('operand')], operands)
    check('result', c.fetch('expect'), result)
  end

  def createArray(c)
    args = c.fetch('args')
    store = c.fetch('store')
    yours = FFI::MemoryPointer.new(:int32, 3).put_array_of_int32(0, args)
    calls = []
    callback = Callback.new(:CreateArrayCallback) do |first, second, third, slot|
      calls << [first, second, third, show_address(slot.read_pointer)]
      slot.write_pointer(yours) if store
    end
    result = lib.createArray(*args, callback)
    callback.check!
    check('callback arguments (first, second, third, slot holding)', [args + ['null']], calls)
    check('result', show_address(store ? yours : 0), show_address(result))
    check('your array', args, yours.get_array_of_int32(0, 3))
  end

  def fillArray(c)
    store = c.fetch('store')
    calls = []
    callback = Callback.new(:FillArrayCallback) do |start, count, array|
      calls << [start, count]
      array.put_array_of_int32(0, store) unless store.empty?
    end
    result, printed = capture_stdout { lib.fillArray(c.fetch('start'), c.fetch('count'), callback) }
    callback.check!
    check('callback arguments (start, count)', [[c.fetch('start'), c.fetch('count')]], calls)
    check_bytes('stdout', c.fetch('stdout'), printed)
    check('result', c.fetch('expect'), result)
  end

  def removeDuplicatesFromString(c)
    input = narrow(c, 'input')
    source = memory("#{input}\0".b)
    garbage = "\x5A".b * FFI::Pointer.size # the library overwrites whatever is there
    output = memory(garbage)
    lib.removeDuplicatesFromString(source, output)
    raise CheckFailed.new('output pointer', 'written', 'left as it was') if output.get_bytes(0, garbage.bytesize) == garbage

    string = output.read_pointer
    raise CheckFailed.new('output', hex(narrow(c, 'expect')), nil) if string.null?

    begin
      result = string.read_string
    ensure
      lib.operator_delete_array(string) # new char[] in the library, delete[] here
    end
    check_bytes('output', narrow(c, 'expect'), result)
    check_bytes('input afterwards', "#{input}\0", source.get_bytes(0, input.bytesize + 1))
  end

  def findLongest(c)
    found = lib.findLongest(FFIRefFFI.wide_list(c.fetch('list')))
    raise CheckFailed.new('result', c.fetch('expect'), nil) if found.null?

    check('result as code points', c.fetch('expect').codepoints, FFIRefFFI.read_wide(found).codepoints)
    @first_longest ||= found.address
    check("the address of every call's result", show_address(@first_longest), show_address(found))
  end

  def convert(c)
    # Ruby sets LC_CTYPE from the environment; the cases hold in C.
    raise 'setlocale(LC_CTYPE, "C") failed' if LibC.setlocale(LibC::LC_CTYPE, 'C').null?

    list = c.fetch('list')
    expected = c.fetch('expect').map { |text| "#{text}\0" }.join.b
    # Each string lands at its wide offset: never beyond the list's length.
    output = memory("\xAA".b * (list.sum { |text| text.length + 1 } + 8))
    lib.convert(FFIRefFFI.wide_list(list), output)
    check_bytes('output', expected + "\xAA".b, output.get_bytes(0, expected.bytesize + 1))
  end
end

# ---------------------------------------------------------------- known faults

# Versions compare number by number; a part that is not all digits ends the
# numbers after its leading digits ("2.1.0-beta3" reads as 2.1.0).
def version_numbers(text)
  numbers = []
  text.to_s.split('.').each do |part|
    digits = part[/\A\d*/]
    numbers << digits.to_i
    break unless digits == part
  end
  numbers
end

def compare_versions(a, b)
  a = version_numbers(a)
  b = version_numbers(b)
  length = [a.size, b.size].max
  (a + [0] * (length - a.size)) <=> (b + [0] * (length - b.size))
end

def version_included?(range)
  return true if range.nil?
  return false if range.key?('from') && compare_versions(FFI_VERSION, range['from']).negative?
  return false if range.key?('before') && !compare_versions(FFI_VERSION, range['before']).negative?

  true
end

def names_case?(pattern, name)
  pattern.end_with?('/*') ? name.start_with?(pattern.delete_suffix('*')) : pattern == name
end

def load_known_faults(path, explicit, abi)
  unless File.exist?(path)
    raise SetupError, "no known faults file #{path}" if explicit

    return []
  end
  data = JSON.parse(File.read(path))
  raise SetupError, "#{path}: format #{data['format'].inspect}, not 1" unless data['format'] == 1

  data.fetch('faults').select do |entry|
    entry.fetch('ffi') == FFI_NAME && version_included?(entry['versions']) &&
      (entry['abis'].nil? || entry['abis'].include?(abi))
  end
end

# ---------------------------------------------------------------- main

def options
  paths = {
    library: ENV['FFIREF_LIBRARY'], layout: ENV['FFIREF_LAYOUT'], cases: ENV['FFIREF_CASES'],
    results: ENV['FFIREF_RESULTS'], known_faults: ENV['FFIREF_KNOWN_FAULTS']
  }
  OptionParser.new do |parser|
    parser.banner = 'usage: runner.rb --library PATH --layout PATH --cases PATH [--results PATH] [--known-faults PATH]'
    %i[library layout cases results known_faults].each do |key|
      parser.on("--#{key.to_s.tr('_', '-')} PATH") { |path| paths[key] = path }
    end
  end.parse!(ARGV)
  raise SetupError, "unexpected arguments: #{ARGV.join(' ')}" unless ARGV.empty?

  %i[library layout cases].each do |key|
    raise SetupError, "--#{key} or FFIREF_#{key.upcase} is needed" if paths[key].nil? || paths[key].empty?
  end
  paths[:explicit_faults] = !paths[:known_faults].nil?
  paths[:known_faults] ||= File.expand_path('../../conformance/known-faults.json', __dir__)
  paths
end

# [case name, code] for every case: the runner's own, then the table's.
def plan(runner, table, layout)
  cases = table.fetch('exports').map { |name| ["exports/#{name}", -> { runner.export_found(name) }] }
  cases << ['layout/byte_order', -> { runner.check('byte_order', layout.fetch('byte_order'), FFIRefFFI::BYTE_ORDER) }]
  cases << ['layout/pointer_size', -> { runner.check('pointer_size', layout.fetch('pointer_size'), FFI::Pointer.size) }]
  cases << ['layout/wchar_size', -> { runner.check('wchar_size', layout.fetch('wchar_size'), FFIRefFFI::WCHAR_SIZE) }]
  Runner::RECORDS.each_key { |record| cases << ["layout/#{record}", -> { runner.layout_record(record) }] }
  cases << ['layout/BitStructure', -> { runner.layout_bit_structure }]
  layout.fetch('records').fetch('BitStructure').fetch('fields').each_key do |field|
    cases << ["layout/BitStructure.#{field}", -> { runner.layout_bit_field(field) }]
  end
  layout.fetch('samples').each_with_index do |sample, i|
    cases << ["layout/sample-#{i}", -> { runner.layout_sample(sample) }]
  end

  table.fetch('cases').each do |export, list|
    list.each do |kase|
      cases << ["#{export}/#{kase.fetch('name')}", lambda do
        unless FFIRefFFI::FUNCTIONS.key?(export.to_sym) || export == '_data'
          raise NotImplementedError, "this runner has no code for #{export}"
        end

        runner.public_send(export, kase)
      end]
    end
  end
  cases
end

# Runs one case: nil when it passed, else [reason, expected, actual].
def outcome(code)
  code.call
  nil
rescue CheckFailed => e
  [e.message, e.expected, e.actual]
rescue SignalException, SystemExit
  raise
rescue Exception => e # rubocop:disable Lint/RescueException
  ["error: #{e.class}: #{e.message}", nil, nil]
end

def main
  paths = options
  table = JSON.parse(File.read(paths[:cases]))
  raise SetupError, "#{paths[:cases]}: format #{table['format'].inspect}, not 1" unless table['format'] == 1

  layout = JSON.parse(File.read(paths[:layout]))
  abi = layout.fetch('abi')
  lib = FFIRefFFI.load(paths[:library])
  faults = load_known_faults(paths[:known_faults], paths[:explicit_faults], abi)
  cases = plan(Runner.new(lib, layout), table, layout)
  names = cases.map(&:first)

  results = paths[:results] && File.open(paths[:results], 'w')
  counts = Hash.new(0)
  report = lambda do |name, status, reason, extra = {}|
    counts[status] += 1
    line = {ffi: FFI_NAME, ffi_version: FFI_VERSION, abi: abi, case: name, status: status, reason: reason}.merge(extra)
    if results
      results.puts(JSON.generate(line))
      results.flush
    end
    unless status == 'pass'
      shown = extra[:failure] ? "#{reason} (this time: #{extra[:failure]})" : reason
      puts "#{status.upcase} #{name}: #{shown}"
      $stdout.flush
    end
  end

  # Declared skips and known faults that name no case fail: the tables stay true.
  SKIPS.each_key do |pattern|
    next if names.any? { |name| names_case?(pattern, name) }

    report.call(pattern, 'fail', 'the skip table names a case this runner does not have', expected: nil, actual: nil)
  end
  faults.each do |entry|
    next if names.any? { |name| names_case?(entry['case'], name) }

    report.call(entry['case'], 'fail', 'known-faults.json names a case this runner does not have',
                expected: nil, actual: nil)
  end

  cases.each do |name, code|
    skip = SKIPS.find { |pattern, _| names_case?(pattern, name) }
    if skip
      report.call(name, 'skip', skip[1])
      next
    end
    entry = faults.find { |e| names_case?(e['case'], name) }
    if entry&.fetch('crashes', false)
      # It would end the run: reported from its entry, not run.
      evidence = entry.fetch('evidence', {})
      report.call(name, 'known-fault', entry['reason'], failure: 'not run: known-faults.json says it kills the process',
                                                        expected: evidence['expected'], actual: evidence['actual'])
      next
    end

    failed = outcome(code)
    if entry && failed
      reason, expected, actual = failed
      report.call(name, 'known-fault', entry['reason'], failure: reason, expected: expected, actual: actual)
    elsif entry
      report.call(name, 'fail', 'declared a known fault in known-faults.json, but it passed: narrow or remove the entry',
                  expected: nil, actual: nil)
    elsif failed
      reason, expected, actual = failed
      report.call(name, 'fail', reason, expected: expected, actual: actual)
    else
      report.call(name, 'pass', '')
    end
  end
  results&.close

  summary = "#{counts['pass']} passed, #{counts['fail']} failed"
  summary += ", #{counts['skip']} skipped" if counts['skip'].positive?
  summary += ", #{counts['known-fault']} known faults" if counts['known-fault'].positive?
  puts summary
  counts['fail'].positive? ? 1 : 0
end

begin
  exit main
rescue SetupError, FFI::NotFoundError, LoadError, JSON::ParserError, SystemCallError, KeyError, OptionParser::ParseError => e
  warn "runner.rb: #{e.message}"
  exit 2
end
