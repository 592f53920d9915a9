# SPDX-License-Identifier: MIT
#
# ffiref for Ruby through the ffi gem (Debian's ruby-ffi).
#
#   require_relative 'ffiref_ffi'
#   lib = FFIRefFFI.load('/path/to/libffiref.so')
#   lib.sumStdCall(2, 3)                  # => 5
#   lib._data[:text].to_s                 # => "Test string."
#   sum = FFIRefFFI::Callback.new(:CalculateSumCallback) { |operand| operand + 1 }
#   lib.calculateSum(sum, 41)             # => 42
#
# The gem lays records out itself (pack 1 for the packed ones) and has unions,
# but neither bit-fields nor wchar_t: BitStructure is its 3 bytes, which
# BitStructure.encode fills in the platform's allocation (derived from the
# byte order), and a wide string is UTF-32 in the platform's byte order.

require 'ffi'

module FFIRefFFI
  BYTE_ORDER = FFI::Platform::BYTE_ORDER == FFI::Platform::BIG_ENDIAN ? 'big' : 'little'
  # wchar_t on Linux: a 4-byte UTF-32 code point.
  WCHAR_SIZE = 4
  WIDE_ENCODING = BYTE_ORDER == 'big' ? Encoding::UTF_32BE : Encoding::UTF_32LE

  class SampleStructure < FFI::Struct
    pack 1
    layout :firstByte, :int8,
           :halfword, :int16,
           :firstWord, :int32,
           :secondWord, :int32,
           :secondByte, :int8,
           :thirdWord, :int32,
           :singleFloat, :float,
           :firstDoubleword, :double,
           :secondDoubleword, :double
  end

  class UnionContent < FFI::Union
    layout :intValue, :int32,
           :floatValue, :float,
           :bytes, [:uint8, 4]
  end

  class UnionStructure < FFI::Struct
    pack 1
    layout :tag, :uint8,
           :content, UnionContent
  end

  # Five unsigned bit-fields in 3 bytes. The gem has no bit-fields, so the
  # record is its bytes, and encode/decode allocate the fields as GCC does for
  # the byte order: from bit 0 of a little-endian 24-bit unit upwards, or
  # from bit 23 of a big-endian one downwards.
  class BitStructure < FFI::Struct
    pack 1
    layout :bytes, [:uint8, 3]

    FIELDS = {oneBit: 1, twoBitsA: 2, threeBits: 3, twoBitsB: 2, tenBits: 10}.freeze
    UNIT_BITS = 24
    SHIFTS = FIELDS.each_with_object({}) do |(field, width), shifts|
      before = shifts.keys.sum { |name| FIELDS.fetch(name) }
      shifts[field] = BYTE_ORDER == 'little' ? before : UNIT_BITS - before - width
    end.freeze

    # The 3 bytes of a record with these values ({oneBit: 1, ...}; a missing
    # field is 0).
    def self.encode(values)
      unit = values.sum do |field, value|
        width = FIELDS.fetch(field.to_sym) { raise ArgumentError, "BitStructure has no field #{field}" }
        raise ArgumentError, "BitStructure.#{field} = #{value} does not fit #{width} bits" unless value.between?(0, (1 << width) - 1)

        value << SHIFTS.fetch(field.to_sym)
      end
      BYTE_ORDER == 'little' ? [unit].pack('V').byteslice(0, 3) : [unit].pack('N').byteslice(1, 3)
    end

    # Every field's value in 3 bytes.
    def self.decode(bytes)
      raise ArgumentError, "BitStructure: #{bytes.bytesize} bytes, not 3" unless bytes.bytesize == 3

      unit = BYTE_ORDER == 'little' ? "#{bytes}\0".b.unpack1('V') : "\0#{bytes}".b.unpack1('N')
      FIELDS.to_h { |field, width| [field, (unit >> SHIFTS.fetch(field)) & ((1 << width) - 1)] }
    end

    # A record holding these values.
    def self.with(values)
      record = new
      record.pointer.put_bytes(0, encode(values))
      record
    end

    def values
      self.class.decode(pointer.get_bytes(0, 3))
    end
  end

  class KeyValueStructure < FFI::Struct
    layout :key, :pointer,   # int32_t *
           :value, :pointer  # const char *
  end

  class LinkedStructure < FFI::Struct
    layout :value, :int32,
           :next, :pointer   # LinkedStructure *
  end

  # The exported char _data[13].
  class DataObject < FFI::Struct
    layout :text, [:char, 13]
  end

  CALLBACKS = {
    CalculateSumCallback: [[:int32], :int32],
    CreateArrayCallback: [%i[int32 int32 int32 pointer], :void], # the last: int32_t **arraySlot
    FillArrayCallback: [%i[int32 int32 pointer], :void]
  }.freeze

  # Argument types and result type of the 16 functions. FFIREF_STDCALL and
  # FFIREF_CDECL are the one default convention everywhere but 32-bit Windows.
  FUNCTIONS = {
    sumStdCall: [%i[int32 int32], :int32],
    printStringCdeclCall: [[:string], :int32],
    copySampleStructure: [[SampleStructure.by_ref, SampleStructure.by_ref], :void],
    copyUnionStructure: [[UnionStructure.by_ref, UnionStructure.by_ref], :void],
    calculateSunFromBitStructure: [[BitStructure.by_ref], :int32],
    fillKeyValueStructure: [[KeyValueStructure.by_ref], :void],
    # The very pointer held in the record, not a copy of its text.
    findValueByKey: [%i[pointer int32 int32], :pointer],
    fillLinkedStructures: [[LinkedStructure.by_ref], :void],
    findMinimum: [%i[pointer int32], :double],
    removeDuplicates: [%i[pointer pointer], :void],
    calculateSum: [%i[CalculateSumCallback int32], :int32],
    createArray: [%i[int32 int32 int32 CreateArrayCallback], :pointer],
    fillArray: [%i[int32 int32 FillArrayCallback], :int32],
    # The string handed out is the caller's (char **): keep its address to release it.
    removeDuplicatesFromString: [%i[pointer pointer], :void],
    # The library's static buffer: read it with FFIRefFFI.read_wide.
    findLongest: [[:pointer], :pointer],
    convert: [%i[pointer pointer], :void]
  }.freeze

  # A function pointer for a Ruby block. An exception in the block must not
  # unwind through the library's frames: the first one is kept in #error and
  # the callback returns 0; #check! raises it after the call.
  class Callback < FFI::Function
    attr_reader :error

    def initialize(type, &block)
      arguments, result = CALLBACKS.fetch(type)
      super(result, arguments) do |*values|
        block.call(*values)
      rescue Exception => e # rubocop:disable Lint/RescueException
        @error ||= e
        result == :void ? nil : 0
      end
    end

    def check!
      raise @error if @error
    end
  end

  # The library loaded by path: a module with the 16 functions, _data (a
  # DataObject over the exported array) and, for memory the library hands
  # out, the C++ runtime's operator delete (nodes) and delete[] (strings),
  # found through the library's handle by their mangled names.
  def self.load(path)
    Module.new do
      extend FFI::Library
      ffi_lib path
      CALLBACKS.each { |name, (arguments, result)| callback name, arguments, result }
      FUNCTIONS.each { |name, (arguments, result)| attach_function name, arguments, result }
      attach_variable :_data, :_data, DataObject
      attach_function :operator_delete, :_ZdlPv, [:pointer], :void
      attach_function :operator_delete_array, :_ZdaPv, [:pointer], :void
    end
  end

  # A wide string list in memory: each string and its zero wchar_t, then one
  # more zero.
  def self.wide_list(strings)
    raise ArgumentError, 'a wide string list holds no empty string' if strings.any?(&:empty?)

    units = (strings + ['']).map { |text| "#{text}\0".encode(WIDE_ENCODING).b }.join
    FFI::MemoryPointer.new(:uint8, units.bytesize).put_bytes(0, units)
  end

  # The zero-terminated wide string at pointer, at most limit characters.
  def self.read_wide(pointer, limit = 4096)
    raise ArgumentError, 'null wide string' if pointer.null?

    count = (0...limit).find { |index| pointer.get_uint32(index * WCHAR_SIZE).zero? }
    raise ArgumentError, "no zero wchar_t within #{limit} characters" unless count

    pointer.get_bytes(0, count * WCHAR_SIZE).force_encoding(WIDE_ENCODING).encode(Encoding::UTF_8)
  end
end
