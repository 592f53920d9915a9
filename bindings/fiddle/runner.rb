#!/usr/bin/env ruby
# SPDX-License-Identifier: MIT
#
# Runs ffiref's case table through Ruby's Fiddle, in this one process.
#
#   ruby runner.rb --library PREFIX/lib/libffiref.so \
#     --layout PREFIX/share/ffiref/ffiref-layout-TRIPLE.json \
#     --cases PREFIX/share/ffiref/cases.json [--results out.jsonl] [--known-faults F]
#
# Every path falls back to FFIREF_LIBRARY, FFIREF_LAYOUT, FFIREF_CASES,
# FFIREF_RESULTS and FFIREF_KNOWN_FAULTS. Exit status: 0 when no case
# failed, 1 when one did, 2 when the run could not start.

require 'json'
require 'optparse'
require 'tempfile'
require_relative 'ffiref_fiddle'

FFI_NAME = 'fiddle'
FFI_VERSION = Fiddle::VERSION

# Cases Fiddle cannot express, with the reason. None today.
SKIPS = {}.freeze

PTR_SIZE = FFIRefFiddle::POINTER_SIZE
POINTER_DIRECTIVE = 'J'

# The C library, for the stdout capture and the locale.
module LibC
  HANDLE = Fiddle::Handle::DEFAULT
  INT = Fiddle::TYPE_INT
  PTR = Fiddle::TYPE_VOIDP
  FFLUSH = Fiddle::Function.new(HANDLE['fflush'], [PTR], INT)
  DUP = Fiddle::Function.new(HANDLE['dup'], [INT], INT)
  DUP2 = Fiddle::Function.new(HANDLE['dup2'], [INT, INT], INT)
  CLOSE = Fiddle::Function.new(HANDLE['close'], [INT], INT)
  SETLOCALE = Fiddle::Function.new(HANDLE['setlocale'], [INT, PTR], PTR)
  # <locale.h> on glibc; Fiddle has no way to read the macro.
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
  raise ArgumentError, "not hexadecimal bytes: #{text.inspect}" unless text.is_a?(String) && text.match?(/\A([0-9A-F]{2}( [0-9A-F]{2})*)?\z/)

  text.split.map { |b| b.to_i(16) }.pack('C*')
end

DOUBLE_WORDS = {'nan' => Float::NAN, 'inf' => Float::INFINITY, '-inf' => -Float::INFINITY, '-0' => -0.0}.freeze

# A double or float the table writes as its bits: "0x" and 16 or 8 hexadecimal digits.
def bits?(value)
  value.is_a?(String) && value.match?(/\A0x(\h{8}|\h{16})\z/)
end

# A double of the table: a number, "nan", "inf", "-inf", "-0", or the bits of a double or of a
# float (a Float then holds that float exactly).
def double(value)
  return value.to_f if value.is_a?(Numeric)

  if bits?(value)
    raw = [value[2..]].pack('H*')
    return raw.bytesize == 8 ? raw.unpack1('G') : raw.unpack1('g')
  end
  DOUBLE_WORDS.fetch(value) { raise ArgumentError, "not a double: #{value.inspect}" }
end

# What a double of the table is compared with: its bits when the table gives them, else a Float.
def expected_double(value)
  bits?(value) ? value : double(value)
end

# The bits of a Float as the table writes them: 16 hex digits for a double, 8 for a float.
def bits_of(x, digits)
  "0x#{[x].pack(digits == 16 ? 'G' : 'g').unpack1('H*').upcase}"
end

def negative_sign?(x)
  [x].pack('G').getbyte(0) >= 0x80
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

def float32(x)
  [x].pack('F').unpack1('F')
end

def wrap32(x)
  ((x + (1 << 31)) % (1 << 32)) - (1 << 31)
end

def int32(value)
  raise ArgumentError, "not a 32-bit integer: #{value.inspect}" unless value.is_a?(Integer) && value == wrap32(value)

  value
end

# ---------------------------------------------------------------- memory

# Library-visible memory holding +bytes+, released by the garbage collector.
def buffer(bytes)
  memory = Fiddle::Pointer.malloc([bytes.bytesize, 1].max, Fiddle::RUBY_FREE)
  memory[0, bytes.bytesize] = bytes unless bytes.empty?
  memory
end

def read_pointer(memory)
  memory[0, PTR_SIZE].unpack1(POINTER_DIRECTIVE)
end

def write_pointer(memory, address)
  memory[0, PTR_SIZE] = [address].pack(POINTER_DIRECTIVE)
end

def show_address(address)
  address.zero? ? 'null' : format('0x%x', address)
end

# What a function wrote to file descriptor 1 while the block ran.
def capture_stdout
  $stdout.flush
  LibC::FFLUSH.call(nil)
  Tempfile.create('ffiref-stdout') do |file|
    saved = LibC::DUP.call(1)
    raise SystemCallError.new('dup(1)', Fiddle.last_error) if saved.negative?

    begin
      raise SystemCallError.new('dup2', Fiddle.last_error) if LibC::DUP2.call(file.fileno, 1).negative?

      begin
        result = yield
      ensure
        LibC::FFLUSH.call(nil)
        LibC::DUP2.call(saved, 1)
      end
    ensure
      LibC::CLOSE.call(saved)
    end
    [result, File.binread(file.path)]
  end
end

def c_locale!
  locale = LibC::SETLOCALE.call(LibC::LC_CTYPE, buffer("C\0"))
  raise 'setlocale(LC_CTYPE, "C") failed' if locale.null?
end

# ---------------------------------------------------------------- the run

class Runner
  attr_reader :lib, :layout

  def initialize(lib, layout)
    @lib = lib
    @layout = layout
    @byte_order = layout.fetch('byte_order')
    @first_longest = nil
  end

  # --- checks: each raises CheckFailed with values as results show them.

  def check(what, expected, actual)
    raise CheckFailed.new(what, expected, actual) unless expected == actual
  end

  def check_bytes(what, expected, actual)
    raise CheckFailed.new(what, hex(expected), hex(actual)) unless expected.b == actual.b
  end

  # expected: a Float (NaN matches NaN, the sign of a zero counts) or bits, which must match exactly.
  def check_double(what, expected, actual)
    if bits?(expected)
      got = bits_of(actual, expected.size - 2)
      raise CheckFailed.new(what, expected, got) unless got == expected
    else
      raise CheckFailed.new(what, show_double(expected), show_double(actual)) unless same_double?(expected, actual)
    end
  end

  # A case holds exactly its name and these keys (the table never has
  # others, so a stray key is a misspelt one). +either+ lists narrow-string
  # pairs of which exactly one is present.
  def keys!(kase, required, either = [])
    # on_windows applies on Windows ABIs only, where this runner never runs.
    allowed = %w[name on_windows] + required + either.flat_map { |key| [key, "#{key}_hex"] }
    stray = kase.keys - allowed
    raise ArgumentError, "unknown keys #{stray.join(', ')}" unless stray.empty?

    missing = required - kase.keys
    raise ArgumentError, "missing keys #{missing.join(', ')}" unless missing.empty?

    either.each do |key|
      present = [key, "#{key}_hex"] & kase.keys
      raise ArgumentError, "needs exactly one of #{key}, #{key}_hex" unless present.size == 1
    end
  end

  # A narrow string's bytes, given as ASCII or as hexadecimal.
  def narrow(kase, key)
    if kase.key?(key)
      text = kase.fetch(key)
      raise ArgumentError, "#{key} is not ASCII without a zero" unless text.is_a?(String) && text.match?(/\A[\x01-\x7f]*\z/)

      text.b
    else
      unhex(kase.fetch("#{key}_hex"))
    end
  end

  def ascii(kase, key)
    narrow(kase.slice(key), key)
  end

  def image(kase)
    unhex(kase.fetch('image').fetch(@byte_order))
  end

  def cstring(bytes)
    raise ArgumentError, 'a narrow string holds no zero byte' if bytes.include?("\0")

    buffer("#{bytes}\0".b)
  end

  # --- the runner's own cases

  def export_found(name)
    address = lib.symbol(name)
    raise CheckFailed.new("#{name} in the library", 'found', 'missing') unless address

    declared = FFIRefFiddle::FUNCTIONS.key?(name) || name == FFIRefFiddle::DATA_SYMBOL
    raise CheckFailed.new("#{name} declared by the binding", 'declared', 'not declared') unless declared
  end

  def layout_scalar(key, declared)
    check(key, layout.fetch(key), declared)
  end

  def layout_record(name)
    measured = layout.fetch('records').fetch(name)
    declared = FFIRefFiddle.declared_layout.fetch(name)
    check('size', measured.fetch('size'), declared.fetch(:size))
    check('alignment', measured.fetch('alignment'), declared.fetch(:alignment))
    fields = measured.fetch('fields')
    check('fields', fields.keys.sort, declared.fetch(:fields).keys.sort)
    fields.each do |field, place|
      offset, size = declared.fetch(:fields).fetch(field)
      check("#{field} offset", place.fetch('offset'), offset)
      check("#{field} size", place.fetch('size'), size)
    end
  end

  def bit_layout
    layout.fetch('records').fetch('BitStructure')
  end

  def layout_bit_structure
    record = FFIRefFiddle::BIT_STRUCTURE
    check('size', bit_layout.fetch('size'), record.size)
    check('alignment', bit_layout.fetch('alignment'), record.alignment)
    check('array stride', bit_layout.fetch('size'), record.stride)
    check('fields', bit_layout.fetch('fields').keys.sort, record.widths.keys.sort)
  end

  # The record's bytes with +value+ in +field+ and nothing else, as the
  # layout JSON's segments place it: the field's bits, most significant
  # first, fill each segment from high_bit down to low_bit.
  def segments_image(field, value)
    bit_field = bit_layout.fetch('fields').fetch(field)
    bytes = Array.new(bit_layout.fetch('size'), 0)
    remaining = bit_field.fetch('width')
    bit_field.fetch('segments').each do |segment|
      high = segment.fetch('high_bit')
      low = segment.fetch('low_bit')
      count = high - low + 1
      remaining -= count
      raise ArgumentError, "#{field}: segments hold more bits than its width" if remaining.negative?

      bytes[segment.fetch('byte')] |= ((value >> remaining) & ((1 << count) - 1)) << low
    end
    raise ArgumentError, "#{field}: segments hold #{remaining} bits fewer than its width" unless remaining.zero?

    bytes.pack('C*')
  end

  def layout_bit_field(field)
    record = FFIRefFiddle::BIT_STRUCTURE
    width = bit_layout.fetch('fields').fetch(field).fetch('width')
    check('width', width, record.widths.fetch(field))
    largest = (1 << width) - 1
    # 1010... from the top bit, then every bit alone: a periodic pattern
    # cannot tell two 2-bit segments apart, a walking bit places each one.
    alternating = (0...width).sum { |bit| (width - 1 - bit).even? ? 1 << bit : 0 }
    walking = (0...width).map { |bit| 1 << bit }
    ([largest, alternating] + walking).uniq.each do |value|
      expected = segments_image(field, value)
      check_bytes("#{field} = #{value}", expected, record.encode({field => value}))
      only = record.widths.transform_values { 0 }.merge(field => value)
      check("#{field} = #{value} read back", only, record.decode(expected))
    end
  end

  def layout_sample(sample)
    name = sample.fetch('record')
    bytes = unhex(sample.fetch('bytes'))
    values = sample.fetch('values')
    if name == 'BitStructure'
      record = FFIRefFiddle::BIT_STRUCTURE
      check_bytes('bytes', bytes, record.encode(values))
      check('read back', values, record.decode(bytes).slice(*values.keys))
      check('sum', sample.fetch('sum'), lib.calculateSunFromBitStructure(buffer(bytes))) if sample.key?('sum')
      return
    end

    record = {'SampleStructure' => FFIRefFiddle::SAMPLE_STRUCTURE,
              'UnionStructure' => FFIRefFiddle::UNION_STRUCTURE}.fetch(name) do
      raise ArgumentError, "no sample code for record #{name}"
    end
    typed = values.to_h { |field, value| [field, record.float?(field) ? double(value) : value] }
    check_bytes('bytes', bytes, record.encode(typed))
    values.each { |field, value| check_field(record, bytes, field, value) }
  end

  # value as the table writes it.
  def check_field(record, bytes, field, value)
    actual = record.decode(bytes, field)
    case record.directive(field)
    when 'F' then check_double("#{field} read back", bits?(value) ? value : float32(double(value)), actual)
    when 'D' then check_double("#{field} read back", expected_double(value), actual)
    else check("#{field} read back", value, actual)
    end
  end

  # --- the table's cases, one method per export

  def sumStdCall(c)
    keys!(c, %w[a b expect])
    check('result', int32(c['expect']), lib.sumStdCall(int32(c['a']), int32(c['b'])))
  end

  def printStringCdeclCall(c)
    keys!(c, [], %w[text stdout])
    text = cstring(narrow(c, 'text'))
    result, printed = capture_stdout { lib.printStringCdeclCall(text) }
    check_bytes('stdout', narrow(c, 'stdout'), printed)
    raise CheckFailed.new('result', 'not negative', result) if result.negative?
  end

  def _data(c)
    keys!(c, %w[initial size alignment write])
    initial = ascii(c, 'initial')
    written = ascii(c, 'write')
    size = c['size']
    raise ArgumentError, 'initial or write longer than size' if [initial, written].any? { |s| s.bytesize >= size }

    check('size as the binding declares it', size, FFIRefFiddle::DATA_SIZE)
    address = lib.symbol!(FFIRefFiddle::DATA_SYMBOL)
    check("address modulo #{c['alignment']}", 0, address % c['alignment'])
    before = Fiddle::Pointer.new(address)[0, size]
    check_bytes('initial', "#{initial}\0", before.byteslice(0, initial.bytesize + 1))
    restored = "#{initial}\0".b + before.byteslice(initial.bytesize + 1..)
    begin
      Fiddle::Pointer.new(address)[0, written.bytesize + 1] = "#{written}\0"
      again = Fiddle::Pointer.new(lib.symbol!(FFIRefFiddle::DATA_SYMBOL))
      check_bytes('after the write', "#{written}\0", again[0, written.bytesize + 1])
    ensure
      Fiddle::Pointer.new(address)[0, size] = restored
    end
    check_bytes('put back', restored, Fiddle::Pointer.new(lib.symbol!(FFIRefFiddle::DATA_SYMBOL))[0, size])
  end

  def copySampleStructure(c)
    record = FFIRefFiddle::SAMPLE_STRUCTURE
    if c.key?('fields')
      keys!(c, %w[fields image])
      fields = c['fields']
      check('fields given', record.fields.keys.sort, fields.keys.sort)
      typed = fields.to_h { |field, value| [field, record.float?(field) ? double(value) : value] }
      bytes = record.encode(typed)
      check_bytes('image', image(c), bytes)
      source = buffer(bytes)
      destination = buffer("\x5A".b * record.size)
      lib.copySampleStructure(source, destination)
      copied = destination[0, record.size]
      check_bytes('destination', bytes, copied)
      fields.each { |field, value| check_field(record, copied, field, value) }
    else
      keys!(c, %w[bytes])
      bytes = unhex(c['bytes'])
      raise ArgumentError, "bytes: #{bytes.bytesize}, not #{record.size}" unless bytes.bytesize == record.size

      filler = "\x5A".b
      memory = buffer(filler + bytes + filler * 43)
      lib.copySampleStructure(memory + 1, memory + 41)
      expected = filler + bytes + filler * 4 + bytes + filler * 3
      check_bytes('buffer after the copy from 1 to 41', expected, memory[0, 80])
      lib.copySampleStructure(memory + 41, memory + 41)
      check_bytes('buffer after copying 41 onto itself', expected, memory[0, 80])
    end
  end

  def copyUnionStructure(c)
    keys!(c, %w[tag member value image])
    record = FFIRefFiddle::UNION_STRUCTURE
    member = "content.#{c['member']}"
    value = case c['member']
            when 'intValue' then int32(c['value'])
            when 'floatValue' then double(c['value'])
            when 'bytes' then c['value']
            else raise ArgumentError, "no member #{c['member']}"
            end
    bytes = record.encode([['tag', c['tag']], [member, value]])
    check_bytes('image', image(c), bytes)
    destination = buffer("\x5A".b * record.size)
    lib.copyUnionStructure(buffer(bytes), destination)
    copied = destination[0, record.size]
    check_bytes('destination', bytes, copied)
    check('tag read back', c['tag'], record.decode(copied, 'tag'))
    check_field(record, copied, member, c['value'])
  end

  def calculateSunFromBitStructure(c)
    record = FFIRefFiddle::BIT_STRUCTURE
    if c.key?('values')
      keys!(c, %w[values sum image])
      values = c['values']
      check('values given', record.widths.keys.sort, values.keys.sort)
      bytes = record.encode(values)
      check_bytes('image', image(c), bytes)
      memory = buffer(bytes)
      check('read back', values, record.decode(memory[0, record.size]))
      check('sum', c['sum'], lib.calculateSunFromBitStructure(memory))
    else
      keys!(c, %w[image sum])
      check('sum', c['sum'], lib.calculateSunFromBitStructure(buffer(image(c) + "\xFF".b)))
    end
  end

  def fillKeyValueStructure(c)
    keys!(c, %w[key text])
    text = ascii(c, 'text')
    key = int32(c['key'])
    integer = buffer([~key].pack('l'))
    record = FFIRefFiddle::KEY_VALUE_STRUCTURE.malloc(Fiddle::RUBY_FREE)
    record.key = integer.to_i
    record.value = 0
    lib.fillKeyValueStructure(record.to_ptr)
    check('your integer', key, integer[0, 4].unpack1('l'))
    check('record.key', show_address(integer.to_i), show_address(record.key.to_i))
    value = record.value.to_i
    raise CheckFailed.new('record.value', text, nil) if value.zero?

    check_bytes('record.value', text, Fiddle::Pointer.new(value).to_s)
    lib.fillKeyValueStructure(record.to_ptr)
    check('record.value on a second call', show_address(value), show_address(record.value.to_i))
  end

  def findValueByKey(c)
    keys!(c, %w[keys count key expect])
    keys = c['keys'].map { |k| int32(k) }
    count = int32(c['count'])
    expect = c['expect']
    raise ArgumentError, 'count beyond keys' if count > keys.size
    raise ArgumentError, 'expect names no record' unless expect.nil? || (0...keys.size).cover?(expect)

    klass = FFIRefFiddle::KEY_VALUE_STRUCTURE
    integers = buffer(keys.pack('l*'))
    texts = keys.each_index.map { |i| cstring("record #{i}".b) }
    records = buffer("\0".b * (klass.size * keys.size))
    keys.each_index do |i|
      record = klass.new(records.to_i + (i * klass.size))
      record.key = integers.to_i + (i * 4)
      record.value = texts[i].to_i
    end
    result = lib.findValueByKey(records, count, int32(c['key'])).to_i
    describe = lambda do |address|
      index = texts.index { |t| t.to_i == address }
      index ? "value of record #{index}" : show_address(address)
    end
    check('result', describe.call(expect.nil? ? 0 : texts[expect].to_i), describe.call(result))
  end

  def fillLinkedStructures(c)
    keys!(c, %w[values])
    values = c['values']
    klass = FFIRefFiddle::LINKED_STRUCTURE
    head = klass.malloc(Fiddle::RUBY_FREE)
    head.value = -1
    head.next = 0
    lib.fillLinkedStructures(head.to_ptr)
    seen = []
    nodes = []
    begin
      node = head
      loop do
        seen << node.value
        following = node.next.to_i
        break if following.zero?
        # A chain longer than expected is wrong already; stop before a loop.
        break if seen.size > values.size || following == head.to_i || nodes.include?(following)

        nodes << following
        node = klass.new(following)
      end
    ensure
      nodes.each { |address| lib.operator_delete(address) }
    end
    check('values along the chain', values, seen)
  end

  def findMinimum(c)
    keys!(c, %w[array count expect])
    array = c['array'].map { |v| double(v) }
    count = int32(c['count'])
    raise ArgumentError, 'count beyond array' if count > array.size

    check_double('result', expected_double(c['expect']), lib.findMinimum(buffer(array.pack('D*')), count))
  end

  def removeDuplicates(c)
    keys!(c, %w[array count expect])
    entry = c['array'].map { |v| double(v) }.pack('D*')
    count = int32(c['count'])
    raise ArgumentError, 'count beyond array' if count * 8 > entry.bytesize

    array = buffer(entry)
    counter = buffer([count].pack('l'))
    lib.removeDuplicates(array, counter)
    after = array[0, entry.bytesize]
    new_count = counter[0, 4].unpack1('l')
    if c['expect'].nil?
      check('count', count, new_count)
      check_bytes('array', entry, after)
      return
    end

    expect = c['expect']
    check('count', expect.size, new_count)
    expect.each_with_index do |value, i|
      element = after.byteslice(i * 8, 8)
      if bits?(value) # read from memory, not through a Float
        check("array[#{i}]", value, "0x#{[element.unpack1('Q')].pack('Q>').unpack1('H*').upcase}")
      else
        check_double("array[#{i}]", double(value), element.unpack1('D'))
      end
    end
    from = [count, 0].max * 8
    check_bytes("array from element #{count} on", entry.byteslice(from..), after.byteslice(from..))
  end

  def calculateSum(c)
    keys!(c, %w[operand add expect])
    add = int32(c['add'])
    operands = []
    callback = FFIRefFiddle::Callback.new(:CalculateSumCallback) do |operand|
      operands << operand
      wrap32(operand + add)
    end
    result = lib.calculateSum(callback, int32(c['operand']))
    callback.check!
    check('callback calls with', [c['operand']], operands)
    check('result', int32(c['expect']), result)
  end

  def createArray(c)
    keys!(c, %w[args store])
    args = c['args'].map { |a| int32(a) }
    raise ArgumentError, 'args: three integers' unless args.size == 3

    store = c['store']
    raise ArgumentError, 'store: true or false' unless [true, false].include?(store)

    yours = buffer(args.pack('l3'))
    calls = []
    callback = FFIRefFiddle::Callback.new(:CreateArrayCallback) do |first, second, third, slot|
      slot = Fiddle::Pointer.new(slot.to_i)
      calls << [first, second, third, show_address(read_pointer(slot))]
      write_pointer(slot, yours.to_i) if store
    end
    result = lib.createArray(*args, callback).to_i
    callback.check!
    check('callback calls with (first, second, third, slot holding)', [args + ['null']], calls)
    check('result', show_address(store ? yours.to_i : 0), show_address(result))
    check_bytes('your array', args.pack('l3'), yours[0, 12])
  end

  def fillArray(c)
    keys!(c, %w[start count store expect stdout])
    store = c['store'].map { |v| int32(v) }
    raise ArgumentError, 'store longer than count' if store.size > c['count']

    calls = []
    callback = FFIRefFiddle::Callback.new(:FillArrayCallback) do |start, count, array|
      calls << [start, count]
      Fiddle::Pointer.new(array.to_i)[0, store.size * 4] = store.pack('l*') unless store.empty?
    end
    result, printed = capture_stdout { lib.fillArray(int32(c['start']), int32(c['count']), callback) }
    callback.check!
    check('callback calls with (start, count)', [[c['start'], c['count']]], calls)
    check_bytes('stdout', ascii(c, 'stdout'), printed)
    check('result', c['expect'], result)
  end

  def removeDuplicatesFromString(c)
    keys!(c, [], %w[input expect])
    input = narrow(c, 'input')
    source = cstring(input)
    garbage = "\x5A".b * PTR_SIZE
    output = buffer(garbage)
    lib.removeDuplicatesFromString(source, output)
    raise CheckFailed.new('output pointer', 'written', 'left as it was') if output[0, PTR_SIZE] == garbage

    address = read_pointer(output)
    raise CheckFailed.new('output', hex(narrow(c, 'expect')), nil) if address.zero?

    begin
      result = Fiddle::Pointer.new(address).to_s
    ensure
      lib.operator_delete_array(address)
    end
    check_bytes('output', narrow(c, 'expect'), result)
    check_bytes('input afterwards', "#{input}\0", source[0, input.bytesize + 1])
  end

  def findLongest(c)
    keys!(c, %w[list expect])
    list = buffer(FFIRefFiddle.wide_list(c['list']))
    address = lib.findLongest(list).to_i
    raise CheckFailed.new('result', c['expect'], nil) if address.zero?

    check('result as code points', c['expect'].codepoints, FFIRefFiddle.read_wide(address))
    @first_longest ||= address
    check("address (the first call's)", show_address(@first_longest), show_address(address))
  end

  def convert(c)
    keys!(c, %w[list expect])
    c_locale!
    list = FFIRefFiddle.wide_list(c['list'])
    expected = c['expect'].map { |s| "#{s}\0" }.join.b
    # Each string lands at its wide offset: never beyond the list's length.
    output = buffer("\xAA".b * ((list.bytesize / FFIRefFiddle::WCHAR_SIZE) + 8))
    lib.convert(buffer(list), output)
    check_bytes('output', expected + "\xAA".b, output[0, expected.bytesize + 1])
  end
end

# ---------------------------------------------------------------- known faults

def version_numbers(text)
  numbers = []
  text.split('.').each do |part|
    break unless part.match?(/\A\d+\z/)

    numbers << part.to_i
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

# [case name, code] for every case, in the table's order after the runner's own.
def plan(runner, table, layout)
  cases = []
  table.fetch('exports').each do |name|
    cases << ["exports/#{name}", -> { runner.export_found(name) }]
  end
  cases << ['layout/byte_order', -> { runner.layout_scalar('byte_order', FFIRefFiddle::BYTE_ORDER) }]
  cases << ['layout/pointer_size', -> { runner.layout_scalar('pointer_size', FFIRefFiddle::POINTER_SIZE) }]
  cases << ['layout/wchar_size', -> { runner.layout_scalar('wchar_size', FFIRefFiddle::WCHAR_SIZE) }]
  %w[SampleStructure UnionStructure KeyValueStructure LinkedStructure].each do |record|
    cases << ["layout/#{record}", -> { runner.layout_record(record) }]
  end
  cases << ['layout/BitStructure', -> { runner.layout_bit_structure }]
  layout.fetch('records').fetch('BitStructure').fetch('fields').each_key do |field|
    cases << ["layout/BitStructure.#{field}", -> { runner.layout_bit_field(field) }]
  end
  layout.fetch('samples').each_with_index do |sample, i|
    cases << ["layout/sample-#{i}", -> { runner.layout_sample(sample) }]
  end

  table.fetch('cases').each do |export, list|
    seen = {}
    list.each do |kase|
      name = "#{export}/#{kase['name']}"
      if seen[name]
        cases << [name, -> { raise ArgumentError, 'a second case of this name' }]
        next
      end
      seen[name] = true
      cases << [name, lambda do
        raise NotImplementedError, "no code for export #{export}" unless FFIRefFiddle::FUNCTIONS.key?(export) ||
                                                                         export == FFIRefFiddle::DATA_SYMBOL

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
  lib = FFIRefFiddle::Library.new(paths[:library])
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

  SKIPS.each_key do |pattern|
    next if names.any? { |name| names_case?(pattern, name) }

    report.call(pattern, 'fail', 'declared skip names no case', expected: nil, actual: nil)
  end
  faults.each do |entry|
    next if names.any? { |name| names_case?(entry['case'], name) }

    report.call(entry['case'], 'fail', 'known fault entry names no case', expected: nil, actual: nil)
  end

  cases.each do |name, code|
    skip = SKIPS.find { |pattern, _| names_case?(pattern, name) }
    if skip
      report.call(name, 'skip', skip[1])
      next
    end
    entry = faults.find { |e| names_case?(e['case'], name) }
    if entry&.fetch('crashes', false)
      evidence = entry.fetch('evidence')
      report.call(name, 'known-fault', entry['reason'], failure: 'not run: it crashes the process',
                                                        expected: evidence['expected'], actual: evidence['actual'])
      next
    end

    failed = outcome(code)
    if entry && failed
      reason, expected, actual = failed
      report.call(name, 'known-fault', entry['reason'], failure: reason, expected: expected, actual: actual)
    elsif entry
      report.call(name, 'fail', 'passes: the known fault entry is out of date (narrow or remove it)',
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
rescue SetupError, Fiddle::DLError, JSON::ParserError, SystemCallError, KeyError, OptionParser::ParseError => e
  warn "runner.rb: #{e.message}"
  exit 2
end
