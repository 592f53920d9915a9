/* SPDX-License-Identifier: MIT */
/*
 * ffiref's layout as the compiler lays it out, in constants: sizes, offsets
 * and alignments, and record images built by constant initialisers. This file
 * is compiled, never run. layout_from_object.py reads the constants out of the
 * object file on the host and writes the same JSON as layout_dump does at run
 * time, so an ABI that nothing here can run still gets its layout data, and
 * where a program does run, the two measurements must agree: one comes from
 * the compiler's constant folding, the other from code run on the target.
 *
 * The order of everything below is the order that layout_from_object.py reads.
 */
#include "ffiref.h"

#include <stdalign.h>
#include <stdint.h>

#define RECORD(type) sizeof(type), alignof(type)
#define FIELD(type, name) offsetof(type, name), sizeof(((type *)0)->name)

/* 32-bit numbers first, then the packed images (alignment 1), so that nothing
 * but the end of the record can hold padding. */
struct LayoutConstants {
    uint32_t magic;
    uint32_t numbers[48];
    BitStructure bits[18];
    BitStructure bitSamples[10];
    UnionStructure unionSamples[2];
    SampleStructure sample;
};

/* Its own section, which objcopy extracts from ELF and COFF objects alike. */
__attribute__((used, section(".ffiref_layout"))) const struct LayoutConstants ffiref_layout = {
    /* "FFL1" read in this ABI's byte order tells the reader which that is. */
    0x46464C31u,
    {
        sizeof(void *),
        sizeof(wchar_t),
        RECORD(SampleStructure),
        FIELD(SampleStructure, firstByte),
        FIELD(SampleStructure, halfword),
        FIELD(SampleStructure, firstWord),
        FIELD(SampleStructure, secondWord),
        FIELD(SampleStructure, secondByte),
        FIELD(SampleStructure, thirdWord),
        FIELD(SampleStructure, singleFloat),
        FIELD(SampleStructure, firstDoubleword),
        FIELD(SampleStructure, secondDoubleword),
        RECORD(UnionStructure),
        FIELD(UnionStructure, tag),
        FIELD(UnionStructure, content),
        FIELD(UnionContent, intValue),
        FIELD(UnionContent, floatValue),
        FIELD(UnionContent, bytes),
        RECORD(KeyValueStructure),
        FIELD(KeyValueStructure, key),
        FIELD(KeyValueStructure, value),
        RECORD(LinkedStructure),
        FIELD(LinkedStructure, value),
        FIELD(LinkedStructure, next),
        RECORD(BitStructure),
    },
    /* Each bit of each field alone, from bit 0 of oneBit to bit 9 of tenBits. */
    {
        {.oneBit = 1},
        {.twoBitsA = 1},
        {.twoBitsA = 2},
        {.threeBits = 1},
        {.threeBits = 2},
        {.threeBits = 4},
        {.twoBitsB = 1},
        {.twoBitsB = 2},
        {.tenBits = 1},
        {.tenBits = 2},
        {.tenBits = 4},
        {.tenBits = 8},
        {.tenBits = 16},
        {.tenBits = 32},
        {.tenBits = 64},
        {.tenBits = 128},
        {.tenBits = 256},
        {.tenBits = 512},
    },
    /* The samples of layout_dump, in its order. */
    {
        {1, 1, 1, 1, 783},
        {1, 3, 7, 3, 1023},
        {0, 0, 0, 0, 0},
        {1, 0, 0, 0, 0},
        {0, 2, 0, 0, 0},
        {0, 0, 4, 0, 0},
        {0, 0, 0, 3, 0},
        {0, 0, 0, 0, 512},
        {0, 0, 0, 0, 1023},
        {0, 0, 0, 0, 2},
    },
    {
        {255, {.intValue = 0x01020304}},
        {1, {.floatValue = 1.5f}},
    },
    {1, 0x0203, 0x04050607, 0x08090A0B, 12, 0x0D0E0F10, 1.5f, 1.0, -2.5},
};
