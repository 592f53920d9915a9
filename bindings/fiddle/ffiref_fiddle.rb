# SPDX-License-Identifier: MIT
#
# ffiref for Ruby through Fiddle (Ruby's standard library, on libffi).
#
#   require_relative 'ffiref_fiddle'
#   lib = FFIRefFiddle::Library.new('/path/to/libffiref.so')
#   lib.sumStdCall(2, 3) # => 5
#
# Fiddle lays structs out naturally and has neither packed structs, bit-fields
# nor wchar_t. So the pointer records are Fiddle structs, the packed records
# are offset tables read and written with String#pack (whose native
# directives never pad), BitStructure is encoded by hand from the byte order,
# and wide strings are arrays of 32-bit code points.

require 'fiddle'
require 'fiddle/import'
require 'fiddle/pack'

module FFIRefFiddle
  I32 = Fiddle::TYPE_INT32_T
  DBL = Fiddle::TYPE_DOUBLE
  PTR = Fiddle::TYPE_VOIDP
  VOID = Fiddle::TYPE_VOID

  BYTE_ORDER = [1].pack('S') == "\x01\x00".b ? 'little' : 'big'
  POINTER_SIZE = Fiddle::SIZEOF_VOIDP
  # Fiddle does not know wchar_t; on Linux it is a 4-byte UTF-32 code point.
  WCHAR_SIZE = 4
  WCHAR_DIRECTIVE = 'L'

  # Return type and argument types of the 16 functions. FFIREF_STDCALL and
  # FFIREF_CDECL are the one default convention everywhere but 32-bit Windows.
  FUNCTIONS = {
    'sumStdCall' => [I32, [I32, I32]],
    'printStringCdeclCall' => [I32, [PTR]],
    'copySampleStructure' => [VOID, [PTR, PTR]],
    'copyUnionStructure' => [VOID, [PTR, PTR]],
    'calculateSunFromBitStructure' => [I32, [PTR]],
    'fillKeyValueStructure' => [VOID, [PTR]],
    'findValueByKey' => [PTR, [PTR, I32, I32]],
    'fillLinkedStructures' => [VOID, [PTR]],
    'findMinimum' => [DBL, [PTR, I32]],
    'removeDuplicates' => [VOID, [PTR, PTR]],
    'calculateSum' => [I32, [PTR, I32]],
    'createArray' => [PTR, [I32, I32, I32, PTR]],
    'fillArray' => [I32, [I32, I32, PTR]],
    'removeDuplicatesFromString' => [VOID, [PTR, PTR]],
    'findLongest' => [PTR, [PTR]],
    'convert' => [VOID, [PTR, PTR]]
  }.freeze

  DATA_SYMBOL = '_data'
  DATA_SIZE = 13

  CALLBACKS = {
    CalculateSumCallback: [I32, [I32]],
    CreateArrayCallback: [VOID, [I32, I32, I32, PTR]],
    FillArrayCallback: [VOID, [I32, I32, PTR]]
  }.freeze

  # A record with alignment 1 and no padding. Each field is
  # [offset, size, String#pack directive]; members name parts of a field
  # (the union's members) the same way.
  class PackedRecord
    Field = Struct.new(:offset, :size, :directive)

    attr_reader :name, :size, :fields

    def initialize(name, size, fields, members = {})
      @name = name
      @size = size
      @fields = fields.transform_values { |place| Field.new(*place) }.freeze
      @members = @fields.merge(members.transform_values { |place| Field.new(*place) }).freeze
    end

    def alignment
      1
    end

    def names
      @members.keys
    end

    def directive(field)
      member(field).directive
    end

    # A float or double field, written from a Ruby Float.
    def float?(field)
      %w[F D].include?(directive(field))
    end

    # The record's bytes with these fields (or members) written in the given
    # order over zero bytes, or over +base+.
    def encode(values, base = "\0".b * @size)
      bytes = base.b
      values.each do |field, value|
        place = member(field)
        packed = [value].flatten.pack(place.directive)
        raise ArgumentError, "#{@name}.#{field}: #{packed.bytesize} bytes, not #{place.size}" unless packed.bytesize == place.size

        bytes[place.offset, place.size] = packed
      end
      bytes
    end

    # The value of one field or member in the record's bytes.
    def decode(bytes, field)
      place = member(field)
      raise ArgumentError, "#{@name}: #{bytes.bytesize} bytes, not #{@size}" unless bytes.bytesize == @size

      values = bytes.byteslice(place.offset, place.size).unpack(place.directive)
      values.size == 1 ? values.first : values
    end

    private

    def member(field)
      @members.fetch(field) { raise ArgumentError, "#{@name} has no field #{field}" }
    end
  end

  # The header's offsets; String#pack's native directives give the ABI's
  # byte order and sizes without any padding.
  SAMPLE_STRUCTURE = PackedRecord.new('SampleStructure', 36, {
    'firstByte' => [0, 1, 'c'],
    'halfword' => [1, 2, 's'],
    'firstWord' => [3, 4, 'l'],
    'secondWord' => [7, 4, 'l'],
    'secondByte' => [11, 1, 'c'],
    'thirdWord' => [12, 4, 'l'],
    'singleFloat' => [16, 4, 'F'],
    'firstDoubleword' => [20, 8, 'D'],
    'secondDoubleword' => [28, 8, 'D']
  })

  UNION_STRUCTURE = PackedRecord.new('UnionStructure', 5, {
    'tag' => [0, 1, 'C'],
    'content' => [1, 4, 'a4']
  }, {
    'content.intValue' => [1, 4, 'l'],
    'content.floatValue' => [1, 4, 'F'],
    'content.bytes' => [1, 4, 'C4']
  })

  # Five unsigned bit-fields in 3 bytes, allocated as GCC does for the byte
  # order: from bit 0 of a little-endian 24-bit unit upwards, or from bit 23
  # of a big-endian one downwards.
  class BitRecord
    FIELDS = [['oneBit', 1], ['twoBitsA', 2], ['threeBits', 3], ['twoBitsB', 2], ['tenBits', 10]].freeze
    UNIT_BITS = 24

    attr_reader :byte_order

    def initialize(byte_order = BYTE_ORDER)
      @byte_order = byte_order
      before = 0
      @shifts = {}
      FIELDS.each do |field, width|
        @shifts[field] = byte_order == 'little' ? before : UNIT_BITS - before - width
        before += width
      end
    end

    def name
      'BitStructure'
    end

    def size
      3
    end

    def alignment
      1
    end

    # Records in an array lie end to end: nothing pads them.
    def stride
      size
    end

    def widths
      FIELDS.to_h
    end

    def encode(values)
      unit = 0
      values.each do |field, value|
        width = widths.fetch(field) { raise ArgumentError, "BitStructure has no field #{field}" }
        raise ArgumentError, "BitStructure.#{field} = #{value} does not fit #{width} bits" unless value.between?(0, (1 << width) - 1)

        unit |= value << @shifts.fetch(field)
      end
      little? ? [unit].pack('V').byteslice(0, 3) : [unit].pack('N').byteslice(1, 3)
    end

    def decode(bytes)
      raise ArgumentError, "BitStructure: #{bytes.bytesize} bytes, not 3" unless bytes.bytesize == 3

      unit = little? ? "#{bytes}\0".b.unpack1('V') : "\0#{bytes}".b.unpack1('N')
      FIELDS.to_h { |field, width| [field, (unit >> @shifts.fetch(field)) & ((1 << width) - 1)] }
    end

    private

    def little?
      @byte_order == 'little'
    end
  end

  BIT_STRUCTURE = BitRecord.new

  # The pointer records have natural layout, which Fiddle computes itself.
  module Natural
    extend Fiddle::Importer

    KeyValueStructure = struct(['int32_t *key', 'const char *value'])
    LinkedStructure = struct(['int32_t value', 'void *next'])
  end

  KEY_VALUE_STRUCTURE = Natural::KeyValueStructure
  LINKED_STRUCTURE = Natural::LinkedStructure

  # Size, alignment and {field => [offset, size]} of every record as this
  # binding declares it.
  def self.declared_layout
    packed = [SAMPLE_STRUCTURE, UNION_STRUCTURE].to_h do |record|
      [record.name, {size: record.size, alignment: record.alignment,
                     fields: record.fields.transform_values { |f| [f.offset, f.size] }}]
    end
    natural = {'KeyValueStructure' => KEY_VALUE_STRUCTURE, 'LinkedStructure' => LINKED_STRUCTURE}
              .transform_values do |klass|
      fields = klass.members.zip(klass.types).to_h do |member, type|
        [member, [klass.offsetof(member), Fiddle::PackInfo::SIZE_MAP.fetch(type)]]
      end
      {size: klass.size, alignment: klass.alignment, fields: fields}
    end
    packed.merge(natural)
  end

  # Wide strings: one wchar_t per Unicode code point.
  def self.wide(string)
    (string.codepoints + [0]).pack("#{WCHAR_DIRECTIVE}*")
  end

  # Each string and its zero wchar_t end to end, then one more zero.
  def self.wide_list(strings)
    raise ArgumentError, 'a wide string list holds no empty string' if strings.any?(&:empty?)

    strings.map { |s| wide(s) }.join + wide('')
  end

  # The code points of the zero-terminated wide string at +address+, reading
  # at most +limit+ characters.
  def self.read_wide(address, limit = 4096)
    raise ArgumentError, 'null wide string' if address.zero?

    memory = Fiddle::Pointer.new(address)
    points = []
    loop do
      raise ArgumentError, "no zero wchar_t within #{limit} characters" if points.size >= limit

      point = memory[points.size * WCHAR_SIZE, WCHAR_SIZE].unpack1(WCHAR_DIRECTIVE)
      break if point.zero?

      points << point
    end
    points
  end

  # A C function pointer for a Ruby block. An exception in the block must not
  # unwind through the library's frames: the first one is kept in #error and
  # the callback returns 0.
  class Callback < Fiddle::Closure
    attr_reader :error, :calls

    def initialize(type, &block)
      ret, args = CALLBACKS.fetch(type)
      super(ret, args)
      @block = block
      @calls = 0
      @void = ret == VOID
    end

    def call(*args)
      @calls += 1
      result = @block.call(*args)
      @void ? nil : result
    rescue Exception => e # rubocop:disable Lint/RescueException
      @error ||= e
      @void ? nil : 0
    end

    # Raises the block's first exception, if there was one.
    def check!
      raise @error if @error
    end
  end

  # The library loaded by path. A missing export does not stop loading: it is
  # listed in #missing and calling it raises.
  class Library
    attr_reader :path, :handle, :missing

    def initialize(path)
      @path = path
      @handle = Fiddle::Handle.new(path)
      @functions = {}
      @missing = []
      FUNCTIONS.each do |name, (ret, args)|
        address = symbol(name)
        if address
          @functions[name] = Fiddle::Function.new(address, args, ret, name: name)
        else
          @missing << name
        end
      end
      @missing << DATA_SYMBOL unless symbol(DATA_SYMBOL)
      # operator delete and delete[]: dlsym on the handle also searches the
      # library's dependencies (the C++ runtime).
      @delete = Fiddle::Function.new(symbol!('_ZdlPv'), [PTR], VOID)
      @delete_array = Fiddle::Function.new(symbol!('_ZdaPv'), [PTR], VOID)
    end

    # The address of an exported name, or nil.
    def symbol(name)
      @handle.sym(name)
    rescue Fiddle::DLError
      nil
    end

    def symbol!(name)
      symbol(name) or raise Fiddle::DLError, "#{@path} has no symbol #{name}"
    end

    FUNCTIONS.each_key do |name|
      define_method(name) do |*args|
        function = @functions.fetch(name) { raise Fiddle::DLError, "#{@path} has no function #{name}" }
        function.call(*args)
      end
    end

    # char _data[13], read through the symbol each time.
    def data
      Fiddle::Pointer.new(symbol!(DATA_SYMBOL), DATA_SIZE)
    end

    # Release a node of fillLinkedStructures.
    def operator_delete(address)
      @delete.call(address)
    end

    # Release the string of removeDuplicatesFromString.
    def operator_delete_array(address)
      @delete_array.call(address)
    end
  end
end
