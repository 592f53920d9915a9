/* SPDX-License-Identifier: MIT */
/*
 * Runs the case table through the libffi binding (ffiref_libffi.h beside it),
 * one result per case.
 *
 * usage: ffiref_libffi_runner --library PATH --layout PATH --cases PATH
 *                             [--results PATH] [--known-faults PATH]
 * Each option falls back on $FFIREF_LIBRARY, $FFIREF_LAYOUT, $FFIREF_CASES,
 * $FFIREF_RESULTS and $FFIREF_KNOWN_FAULTS.
 */
#include "ffiref_libffi.h"

#include <cJSON.h>
#include <math.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdlib.h>
#include <wchar.h>
#ifdef _WIN32
#include <io.h>
/* The C runtime's own names: the DLL writes through msvcrt's stdout, as this
 * program does. */
#define dup _dup
#define dup2 _dup2
#define close _close
#define fileno _fileno
#else
#include <unistd.h>
#endif

/* libffi has no run-time version query: the build names the one it compiled against. */
#ifndef FFIREF_LIBFFI_VERSION
#define FFIREF_LIBFFI_VERSION "unknown"
#endif

/* What libffi cannot express, with the reason. The header does without
 * packed records, unions and bit-fields, so nothing is skipped. */
struct Skip {
    /* name is a whole case name as runCase builds it, such as "layout/byte_order" or
       "EXPORT/CASE", and is matched with strcmp, so no pattern applies; reason is printed and
       becomes the result line's "reason". */
    const char *name, *reason;
};
/* Both the loop in runCase and the check at the end of main stop at the first entry whose name is
   NULL, so that entry must stay last. With only that entry, runCase skips no case and main reports
   no stale skip. */
static const struct Skip skips[] = {{NULL, NULL}};

/* ---------------------------------------------------------------- results */

enum Status { PASS, FAIL, SKIP, KNOWN_FAULT, STATUS_COUNT };
/* Indexed by enum Status, so the order must follow the enum; these words become the "status" field
   of each line in the results file. */
static const char *const statusNames[STATUS_COUNT] = {"pass", "fail", "skip", "known-fault"};
/* Also indexed by enum Status; record prints these on stdout for every outcome but PASS. */
static const char *const statusLabels[STATUS_COUNT] = {"ok", "FAIL", "SKIP", "KNOWN FAULT"};

/* Run-wide state that main fills before the first case; record, runCase, knownFault, wasRun and
   concernsThisRun read it. */
static struct {
    const char *abi;
    FILE *results;
    /* record adds one here per outcome; main prints the totals, and a nonzero FAIL count makes the
       exit status 1. */
    int counts[STATUS_COUNT];
    /* Points into the tree main parsed from the faults file and is owned by that tree; main first
       deletes the entries concernsThisRun rejects. */
    cJSON *knownFaults; /* the entries of known-faults.json that concern this run */
    /* A heap array of heap copies that remember grows by one per case; wasRun searches it, and
       main frees it at the end. */
    char **ran;         /* names of the cases run so far */
    size_t ranCount;
} run;

/* Counts the outcome, prints it unless it passed, and writes one JSON line when a results file is
   open. It takes ownership of expected and actual and frees them on every path. reason must not be
   NULL, because its first character is read. */
static void record(const char *name, enum Status status, const char *reason, cJSON *expected,
                   cJSON *actual, const char *failure) {
    ++run.counts[status];
    if (status != PASS) {
        /* With status FAIL, name "sumStdCall/a" and reason "r" this prints "FAIL libffi:
           sumStdCall/a: r"; an empty reason drops the ": " and prints only the name. */
        printf("%s libffi: %s%s%s", statusLabels[status], name, reason[0] ? ": " : "", reason);
        if (failure != NULL) {
            printf(" (here: %s)", failure);
        }
        printf("\n");
        fflush(stdout);
    }
    if (run.results != NULL) {
        cJSON *line = cJSON_CreateObject();
        cJSON_AddStringToObject(line, "ffi", "libffi");
        cJSON_AddStringToObject(line, "ffi_version", FFIREF_LIBFFI_VERSION);
        cJSON_AddStringToObject(line, "abi", run.abi);
        cJSON_AddStringToObject(line, "case", name);
        cJSON_AddStringToObject(line, "status", statusNames[status]);
        cJSON_AddStringToObject(line, "reason", reason);
        /* Only failures and known faults carry the two values, as null when absent; for PASS and
           SKIP they are freed below and never written. */
        if (status == FAIL || status == KNOWN_FAULT) {
            cJSON_AddItemToObject(line, "expected", expected ? expected : cJSON_CreateNull());
            cJSON_AddItemToObject(line, "actual", actual ? actual : cJSON_CreateNull());
            /* With both set to NULL, the two cJSON_Delete calls at the end do nothing, so items
               the line now holds are freed once, by cJSON_Delete(line). */
            expected = actual = NULL; /* the line owns them now */
        }
        if (failure != NULL) {
            cJSON_AddStringToObject(line, "failure", failure);
        }
        /* One compact object per line, flushed at once, so the file holds every result up to the
           moment a case might end the process. */
        char *text = cJSON_PrintUnformatted(line);
        fprintf(run.results, "%s\n", text);
        fflush(run.results);
        cJSON_free(text);
        cJSON_Delete(line);
    }
    cJSON_Delete(expected);
    cJSON_Delete(actual);
}

/* ---------------------------------------------------------------- cases */

/* A failed check leaves its case through this jump, as an assertion does. */
static jmp_buf caseExit;
/* fail fills this and runCase reads it after the jump; what is truncated to 255 characters, and
   the cJSON items pass on to record, which frees them. */
static struct {
    char what[256];
    cJSON *expected, *actual;
} failure;

/* Formats the message, stores the two items and jumps back into attempt. Only attempt sets
   caseExit, so this may only run inside a case started by attempt. The jump leaves the case
   function's frame at once, so anything that function holds and has not handed over here is
   neither freed nor restored. */
static _Noreturn void fail(cJSON *expected, cJSON *actual, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(failure.what, sizeof failure.what, format, arguments);
    va_end(arguments);
    failure.expected = expected;
    failure.actual = actual;
    longjmp(caseExit, 1);
}

/* Writes upper-case hex pairs joined by single spaces, so {0x01, 0xAB} gives "01 AB". Bytes past
   the first 256 are left out. The buffer holds 256 pairs, 255 spaces and the terminator, and used
   advances by what each snprintf wrote. */
static cJSON *hexItem(const void *bytes, size_t size) {
    char hex[3 * 256 + 1] = "";
    size_t used = 0;
    for (size_t i = 0; i < size && i < 256; ++i) {
        used += (size_t)snprintf(hex + used, sizeof hex - used, i ? " %02X" : "%02X",
                                 ((const unsigned char *)bytes)[i]);
    }
    return cJSON_CreateString(hex);
}

/* A double as the case table writes it: a number, or nan, inf, -inf, -0. */
static cJSON *doubleItem(double value) {
    /* NaN and the infinities become the table's own words instead of JSON numbers. */
    if (isnan(value)) {
        return cJSON_CreateString("nan");
    }
    if (isinf(value)) {
        return cJSON_CreateString(value > 0 ? "inf" : "-inf");
    }
    /* -0 == 0 is true, so signbit separates negative zero from zero. */
    if (value == 0 && signbit(value)) {
        return cJSON_CreateString("-0");
    }
    return cJSON_CreateNumber(value);
}

/* The comparison is done in long long; only the values shown in the report go through double. */
static void expectInt(const char *what, long long actual, long long expected) {
    if (actual != expected) {
        fail(cJSON_CreateNumber((double)expected), cJSON_CreateNumber((double)actual), "%s", what);
    }
}

/* A false condition is reported as expected true, got false. */
static void expectTrue(const char *what, int ok) {
    if (!ok) {
        fail(cJSON_CreateTrue(), cJSON_CreateFalse(), "%s", what);
    }
}

/* Both strings must be non-NULL, since strcmp reads them. */
static void expectString(const char *what, const char *actual, const char *expected) {
    if (strcmp(actual, expected) != 0) {
        fail(cJSON_CreateString(expected), cJSON_CreateString(actual), "%s", what);
    }
}

/* A size difference fails before memcmp runs, so memcmp never reads beyond the shorter buffer;
   both sides are reported in hex through hexItem. */
static void expectBytes(const char *what, const void *actual, size_t actualSize,
                        const void *expected, size_t expectedSize) {
    if (actualSize != expectedSize || memcmp(actual, expected, actualSize) != 0) {
        fail(hexItem(expected, expectedSize), hexItem(actual, actualSize), "%s", what);
    }
}

/* Both addresses are reported as %p text, since JSON has no pointer type. */
static void expectPointer(const char *what, const void *actual, const void *expected) {
    if (actual != expected) {
        char got[32], wanted[32];
        snprintf(got, sizeof got, "%p", actual);
        snprintf(wanted, sizeof wanted, "%p", expected);
        fail(cJSON_CreateString(wanted), cJSON_CreateString(got), "%s", what);
    }
}

/* Any NaN matches any NaN, whatever its payload or sign. Otherwise both value and sign must match:
   actual -0.0 against expected 0.0 passes == but fails the signbit test, so it returns 0. */
static int sameDouble(double actual, double expected) {
    if (isnan(expected)) {
        return isnan(actual);
    }
    return actual == expected && signbit(actual) == signbit(expected);
}

/* Mismatches are reported through doubleItem, so nan, inf and -0 keep the table's spelling. */
static void expectDouble(const char *what, double actual, double expected) {
    if (!sameDouble(actual, expected)) {
        fail(doubleItem(expected), doubleItem(actual), "%s", what);
    }
}

/* Reading a case: a missing key or a value of the wrong kind fails the case. */
static const cJSON *at(const cJSON *object, const char *key) {
    /* Never returns NULL: a missing key fails the current case. Lookup is case-sensitive. */
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (item == NULL) {
        fail(NULL, NULL, "the case has no key %s", key);
    }
    return item;
}

/* An object member carries its key in string; array elements have none and are named "an element". */
static const char *nameOf(const cJSON *item) {
    return item != NULL && item->string != NULL ? item->string : "an element";
}

/* Fails on NULL or on any non-number, reporting a copy of the item. A fractional value is
   truncated toward zero by the cast, so 3.9 reads as 3. */
static int32_t integer(const cJSON *item) {
    if (!cJSON_IsNumber(item)) {
        fail(cJSON_CreateString("a number"), item ? cJSON_Duplicate(item, 1) : NULL,
             "the value of %s", nameOf(item));
    }
    return (int32_t)item->valuedouble;
}

/* The returned pointer lies inside the cJSON tree and is valid only while that tree lives. */
static const char *text(const cJSON *item) {
    if (!cJSON_IsString(item)) {
        fail(cJSON_CreateString("a string"), item ? cJSON_Duplicate(item, 1) : NULL,
             "the value of %s", nameOf(item));
    }
    return item->valuestring;
}

/* A double or float the case table writes as its bits: "0x" and 16 or 8 hex digits. */
static int isBits(const cJSON *item) {
    /* "0x" and 16 digits make 18 characters, the bits of a double; "0x" and 8 make 10, a float.
       The digits themselves are not checked here. */
    return cJSON_IsString(item) && strncmp(item->valuestring, "0x", 2) == 0 &&
           (strlen(item->valuestring) == 18 || strlen(item->valuestring) == 10);
}

/* Those bits in this ABI's memory order, into out (8 or 4 bytes); returns their size. */
static size_t bitsOf(const cJSON *item, unsigned char out[8]) {
    /* The parsed integer is copied as it lies in memory, so the bytes come out in this machine's
       order, as a double with those bits would lie. "0x3FF0000000000000" becomes the 8 bytes of
       the double 1.0. */
    const uint64_t value = strtoull(item->valuestring + 2, NULL, 16);
    if (strlen(item->valuestring) == 18) {
        memcpy(out, &value, 8);
        return 8;
    }
    /* For the 10-character form only the low 32 bits are kept and copied as 4 bytes. */
    const uint32_t single = (uint32_t)value;
    memcpy(out, &single, 4);
    return 4;
}

/* The size bytes (8 or 4) at memory as the case table writes bits. */
static cJSON *bitsItem(const void *memory, size_t size) {
    /* The reverse of bitsOf: loads the native-order bytes into an integer and prints it
       zero-padded in upper case, so a mismatch shows both sides spelled alike. */
    char text[24];
    if (size == 8) {
        uint64_t value;
        memcpy(&value, memory, 8);
        snprintf(text, sizeof text, "0x%016llX", (unsigned long long)value);
    } else {
        uint32_t value;
        memcpy(&value, memory, 4);
        snprintf(text, sizeof text, "0x%08lX", (unsigned long)value);
    }
    return cJSON_CreateString(text);
}

/* The double or float at actual has exactly the bits the table gives. */
static void expectBitsAt(const char *what, const void *actual, const cJSON *expected) {
    /* The comparison is of bytes, not values, so NaN payloads and the sign of zero both count.
       expected must pass isBits, because bitsOf assumes the "0x" form. */
    unsigned char wanted[8];
    const size_t size = bitsOf(expected, wanted);
    if (memcmp(actual, wanted, size) != 0) {
        fail(cJSON_Duplicate(expected, 1), bitsItem(actual, size), "%s", what);
    }
}

/* A double of the case table: a number, "nan", "inf", "-inf", "-0", or the bits of a double
 * or of a float. */
static double number(const cJSON *item) {
    /* Bits strings are tried first, since otherwise they would reach the name checks below as
       ordinary strings. A float's bits are widened to double, which is exact. */
    if (isBits(item)) {
        unsigned char bits[8];
        if (bitsOf(item, bits) == 8) {
            double value;
            memcpy(&value, bits, 8);
            return value;
        }
        float single;
        memcpy(&single, bits, 4);
        return single;
    }
    if (cJSON_IsString(item)) {
        const char *name = item->valuestring;
        if (strcmp(name, "nan") == 0)
            return NAN;
        if (strcmp(name, "inf") == 0)
            return INFINITY;
        if (strcmp(name, "-inf") == 0)
            return -INFINITY;
        if (strcmp(name, "-0") == 0)
            return -0.0;
    }
    /* A string that is none of the four names lands here and fails too. */
    if (!cJSON_IsNumber(item)) {
        fail(cJSON_CreateString("a double"), item ? cJSON_Duplicate(item, 1) : NULL,
             "the value of %s", nameOf(item));
    }
    return item->valuedouble;
}

/* Fails once the array has more than capacity elements and returns how many it stored. A NULL
   array stores nothing and returns 0. */
static size_t doubles(const cJSON *array, double *out, size_t capacity) {
    size_t count = 0;
    const cJSON *value;
    cJSON_ArrayForEach(value, array) {
        if (count == capacity) {
            fail(cJSON_CreateNumber((double)capacity), NULL, "at most so many doubles");
        }
        /* Ten-character float bits fail the size test and go through number, which widens them to
           a double. */
        if (isBits(value) && bitsOf(value, (unsigned char *)&out[count]) == 8) {
            ++count; /* as those very bits, through no floating-point register */
        } else {
            out[count++] = number(value);
        }
    }
    return count;
}

/* Each sscanf reads optional white space and at most two hex digits, and %n gives the characters
   consumed. "0A 1b" yields {0x0A, 0x1B}; "ABC" yields {0xAB, 0x0C}. Reading ends at the first
   character that is not hex. The capacity check fails only when a further byte is still to come. */
static size_t hexBytes(const char *hex, unsigned char *out, size_t capacity) {
    size_t count = 0;
    unsigned byte;
    int used;
    while (sscanf(hex, " %2x%n", &byte, &used) == 1) {
        if (count == capacity) {
            fail(cJSON_CreateNumber((double)capacity), NULL, "at most so many bytes");
        }
        out[count++] = (unsigned char)byte;
        hex += used;
    }
    return count;
}

/* A narrow string of a case: KEY_hex as its bytes, else KEY as ASCII. */
static size_t narrow(const cJSON *kase, const char *key, unsigned char *out, size_t capacity) {
    char hexKey[64];
    snprintf(hexKey, sizeof hexKey, "%s_hex", key);
    const cJSON *hex = cJSON_GetObjectItemCaseSensitive(kase, hexKey);
    if (hex != NULL) {
        return hexBytes(text(hex), out, capacity);
    }
    const char *value = text(at(kase, key));
    const size_t length = strlen(value);
    if (length > capacity) {
        fail(cJSON_CreateNumber((double)capacity), NULL, "at most so many bytes");
    }
    memcpy(out, value, length);
    return length;
}

/* Parsed by main before any case runs and freed only at the end; case functions read layout
   through this global. */
static cJSON *table, *layout;

/* The bytes of a case's image for this ABI's byte order. */
static size_t image(const cJSON *kase, unsigned char *out, size_t capacity) {
    /* The layout's byte_order string picks the key inside the case's "image" object: with
       byte_order "little", the bytes come from image.little. */
    return hexBytes(text(at(at(kase, "image"), text(at(layout, "byte_order")))), out, capacity);
}

/* Wide characters of UTF-8 text: code points, or UTF-16 units where wchar_t
 * is 2 bytes (Windows), a surrogate pair beyond the BMP; returns how many. */
static size_t wideCharacters(const char *utf8, wchar_t *out, size_t capacity) {
    size_t count = 0;
    const unsigned char *byte = (const unsigned char *)utf8;
    while (*byte) {
        const int length = *byte < 0x80 ? 1 : *byte < 0xE0 ? 2 : *byte < 0xF0 ? 3 : 4;
        unsigned code = length == 1 ? *byte : *byte & (0x7Fu >> length);
        for (int i = 1; i < length; ++i) {
            code = code << 6 | (byte[i] & 0x3Fu);
        }
        if (count + (WCHAR_MAX <= 0xFFFF && code > 0xFFFF) >= capacity) {
            fail(cJSON_CreateNumber((double)capacity), NULL, "at most so many wide characters");
        }
        if (WCHAR_MAX <= 0xFFFF && code > 0xFFFF) {
            out[count++] = (wchar_t)(0xD800 + ((code - 0x10000) >> 10));
            code = 0xDC00 + (code & 0x3FF);
        }
        out[count++] = (wchar_t)code;
        byte += length;
    }
    return count;
}

/* A wide string list of the strings of a JSON array. */
static void wideList(const cJSON *strings, wchar_t *out, size_t capacity) {
    const cJSON *string;
    size_t used = 0;
    cJSON_ArrayForEach(string, strings) {
        used += wideCharacters(text(string), out + used, capacity - used - 2);
        out[used++] = L'\0';
    }
    out[used] = L'\0';
}

/* On a Windows ABI, a case with "on_windows" as a copy with those keys
 * (but the note) in place of its own; else NULL. */
static cJSON *onWindows(const cJSON *kase) {
    const size_t length = strlen(run.abi), suffix = strlen("-w64-mingw32");
    const cJSON *replacing = cJSON_GetObjectItem(kase, "on_windows"), *item;
    if (replacing == NULL || length < suffix ||
        strcmp(run.abi + length - suffix, "-w64-mingw32") != 0) {
        return NULL;
    }
    cJSON *copy = cJSON_Duplicate(kase, 1);
    cJSON_ArrayForEach(item, replacing) {
        if (strcmp(item->string, "note") != 0) {
            cJSON_DeleteItemFromObjectCaseSensitive(copy, item->string);
            cJSON_AddItemToObject(copy, item->string, cJSON_Duplicate(item, 1));
        }
    }
    return copy;
}

/* A known fault's case: EXPORT/NAME, or EXPORT/ * for every case of an export. */
static int namesCase(const char *pattern, const char *name) {
    const size_t length = strlen(pattern);
    if (length >= 2 && strcmp(pattern + length - 2, "/*") == 0) {
        return strncmp(pattern, name, length - 1) == 0;
    }
    return strcmp(pattern, name) == 0;
}

/* Grows the array by one entry per case and stores a heap copy of the name. */
static void remember(const char *name) {
    run.ran = realloc(run.ran, (run.ranCount + 1) * sizeof *run.ran);
    run.ran[run.ranCount] = malloc(strlen(name) + 1);
    strcpy(run.ran[run.ranCount++], name);
}

/* The check goes through namesCase, so a wildcard entry counts as run when any case of its export
   ran. */
static int wasRun(const char *pattern) {
    for (size_t i = 0; i < run.ranCount; ++i) {
        if (namesCase(pattern, run.ran[i])) {
            return 1;
        }
    }
    return 0;
}

/* The first entry whose pattern matches wins. Only the entries main kept for this FFI, ABI and
   version are searched. */
static const cJSON *knownFault(const char *name) {
    const cJSON *fault;
    cJSON_ArrayForEach(fault, run.knownFaults) {
        if (namesCase(cJSON_GetStringValue(cJSON_GetObjectItem(fault, "case")), name)) {
            return fault;
        }
    }
    return NULL;
}

/* The argument is a case object, a layout item, or NULL for the layout checks that need no item. */
typedef void (*CaseFunction)(const cJSON *kase);

/* 1 when the case ran through, 0 when a check failed (failure says why). */
static int attempt(CaseFunction function, const cJSON *kase) {
    if (setjmp(caseExit) != 0) {
        return 0;
    }
    function(kase);
    return 1;
}

/* Runs one case. A failed check fails it; only the skip table skips. */
static void runCase(const char *name, CaseFunction function, const cJSON *kase) {
    remember(name);
    const cJSON *fault = knownFault(name);
    /* A case marked "crashes" is never called; the "expected" and "actual" of its "evidence" are
       copied into the results instead. */
    if (fault != NULL && cJSON_IsTrue(cJSON_GetObjectItem(fault, "crashes"))) {
        /* It would end the run: reported from its entry, not run. */
        const cJSON *evidence = cJSON_GetObjectItem(fault, "evidence");
        const cJSON *wanted = cJSON_GetObjectItem(evidence, "expected");
        const cJSON *got = cJSON_GetObjectItem(evidence, "actual");
        record(name, KNOWN_FAULT, cJSON_GetStringValue(cJSON_GetObjectItem(fault, "reason")),
               wanted ? cJSON_Duplicate(wanted, 1) : NULL, got ? cJSON_Duplicate(got, 1) : NULL,
               "not run: known-faults.json says it kills the process");
        return;
    }
    for (int i = 0; skips[i].name != NULL; ++i) {
        if (strcmp(skips[i].name, name) == 0) {
            record(name, SKIP, skips[i].reason, NULL, NULL, NULL);
            return;
        }
    }
    enum Status status = PASS;
    char reason[1024] = "";
    /* For a pass, explanation stays the empty reason buffer, so record prints nothing and writes
       an empty reason. */
    const char *explanation = reason, *observed = NULL;
    cJSON *expected = NULL, *actual = NULL;
    if (!attempt(function, kase)) {
        status = FAIL;
        expected = failure.expected;
        actual = failure.actual;
        /* The items are printed before record takes ownership of them. For expectInt("result", 5,
           7) the reason reads "result: expected 7, got 5", truncated to 1023 characters. */
        char *wanted = expected ? cJSON_PrintUnformatted(expected) : NULL;
        char *got = actual ? cJSON_PrintUnformatted(actual) : NULL;
        if (expected != NULL || actual != NULL) {
            snprintf(reason, sizeof reason, "%s: expected %s, got %s", failure.what,
                     wanted ? wanted : "null", got ? got : "null");
        } else {
            snprintf(reason, sizeof reason, "%s", failure.what);
        }
        cJSON_free(wanted);
        cJSON_free(got);
    }
    /* The failure text moves to observed, written as "failure" and printed as "(here: ...)", and
       the fault's own reason replaces it. */
    if (fault != NULL && status == FAIL) {
        explanation = cJSON_GetStringValue(cJSON_GetObjectItem(fault, "reason"));
        observed = reason;
        status = KNOWN_FAULT;
    } else if (fault != NULL) {
        /* A declared fault that passes fails the run, so the known-faults file cannot keep an
           entry the library no longer shows. */
        explanation =
            "declared a known fault in known-faults.json, but it passed: narrow or remove "
            "the entry";
        status = FAIL;
    }
    record(name, status, explanation, expected, actual, observed);
}

/* ---------------------------------------------------------------- calls */

static FfirefLibrary lib;

/* libffi returns integer results of a register or less widened to a full ffi_arg, so the buffer
   must be that wide; the cast keeps the low 32 bits. */
static int32_t callInt(FfirefFunction function, void **arguments) {
    ffi_arg result;
    ffirefCall(&lib, function, &result, arguments);
    return (int32_t)result;
}

/* A pointer result is written as one void *. */
static void *callPointer(FfirefFunction function, void **arguments) {
    void *result;
    ffirefCall(&lib, function, &result, arguments);
    return result;
}

/* A void function is called with NULL in place of the result buffer. */
static void callVoid(FfirefFunction function, void **arguments) {
    ffirefCall(&lib, function, NULL, arguments);
}

/* As with every libffi call here, the argument array holds the address of each argument value, so
   this passes the address of the pointer variable, not the pointer itself. */
static void release(FfirefFunction operatorDelete, void *pointer) {
    void *arguments[] = {&pointer};
    callVoid(operatorDelete, arguments);
}

/* The record pointer is passed by address, as the libffi calling convention needs. */
static int32_t bitSum(const unsigned char *record) {
    void *arguments[] = {&record};
    return callInt(FFIREF_CALCULATE_SUN_FROM_BIT_STRUCTURE, arguments);
}

/* Runs the library with file descriptor 1 on a temporary file. */
typedef struct Capture {
    /* The temporary file that receives file descriptor 1 while capturing. */
    FILE *sink;
    /* A duplicate of the original descriptor 1, used to put stdout back. */
    int saved;
} Capture;

/* The flush runs first so the runner's own buffered output goes to the real stdout, not into the
   file. Until captureEnd, no check may fail: fail would jump past captureEnd and leave descriptor
   1 on the temporary file. */
static void captureBegin(Capture *capture) {
    fflush(stdout);
    capture->sink = tmpfile();
    capture->saved = dup(1);
    dup2(fileno(capture->sink), 1);
}

/* The flush pushes anything still buffered into the file before descriptor 1 is put back. At most
   size bytes are read, so longer output is cut; no terminator is added. fclose removes the
   temporary file. */
static size_t captureEnd(Capture *capture, char *out, size_t size) {
    fflush(stdout); /* the library writes through this same stdout */
    dup2(capture->saved, 1);
    close(capture->saved);
    rewind(capture->sink);
    const size_t length = fread(out, 1, size, capture->sink);
    fclose(capture->sink);
    return length;
}

/* ---------------------------------------------------------------- records */

/* A record as the binding describes it. */
typedef struct Declared {
    /* Total size and alignment of the record in bytes. */
    size_t size, alignment;
    /* Storage for the natural-layout records that naturalRecord fills, up to three fields and the
       terminator. */
    FfirefField fields[4];
    const FfirefField *table; /* fields, ended by a NULL name */
} Declared;

/* A natural-layout record as libffi lays it out, as an offset table. */
static void naturalRecord(ffi_type *type, const char *const *names, Declared *out) {
    size_t offsets[4];
    ffi_get_struct_offsets(FFI_DEFAULT_ABI, type, offsets);
    int i = 0;
    for (; type->elements[i] != NULL; ++i) {
        out->fields[i] =
            (FfirefField){names[i], offsets[i], type->elements[i]->size, type->elements[i]};
    }
    out->fields[i] = (FfirefField){NULL, 0, 0, NULL};
    out->size = type->size;
    out->alignment = type->alignment;
    out->table = out->fields;
}

/* The two packed records take the binding's tables and an alignment of 1; the two natural ones are
   built from their libffi types. Any other name returns 0, which callers turn into a failed case. */
static int declaredRecord(const char *name, Declared *out) {
    if (strcmp(name, "SampleStructure") == 0) {
        *out = (Declared){FFIREF_SAMPLE_SIZE, 1, {{0}}, ffirefSampleFields};
    } else if (strcmp(name, "UnionStructure") == 0) {
        *out = (Declared){FFIREF_UNION_SIZE, 1, {{0}}, ffirefUnionFields};
    } else if (strcmp(name, "KeyValueStructure") == 0) {
        naturalRecord(&ffirefKeyValueType, ffirefKeyValueNames, out);
    } else if (strcmp(name, "LinkedStructure") == 0) {
        naturalRecord(&ffirefLinkedType, ffirefLinkedNames, out);
    } else {
        return 0;
    }
    return 1;
}

/* A field matches only when its name has exactly length characters and equals them, so "content"
   matches neither "contentX" nor "conten". */
static const FfirefField *lookup(const FfirefField *fields, const char *name, size_t length) {
    for (; fields->name != NULL; ++fields) {
        if (strlen(fields->name) == length && strncmp(fields->name, name, length) == 0) {
            return fields;
        }
    }
    return NULL;
}

/* A field of a record; path may reach into the union ("content.intValue").
 * Returns its place as a field whose offset counts from the record's start. */
static int findField(const FfirefField *fields, const char *path, FfirefField *out) {
    const char *dot = strchr(path, '.');
    const FfirefField *field = lookup(fields, path, dot ? (size_t)(dot - path) : strlen(path));
    if (field == NULL) {
        return 0;
    }
    *out = *field;
    if (dot == NULL) {
        return 1;
    }
    const FfirefField *member = fields == ffirefUnionFields && strcmp(field->name, "content") == 0
                                    ? lookup(ffirefUnionMembers, dot + 1, strlen(dot + 1))
                                    : NULL;
    if (member == NULL) {
        return 0;
    }
    *out = (FfirefField){path, field->offset + member->offset, member->size, member->type};
    return 1;
}

/* The bytes of one scalar field of a packed record, in each type it can have. */
typedef union FieldBits {
    /* All members start at offset 0, so writeField and readField copy the first size bytes of the
       union whichever member they use. */
    int8_t i8;
    uint8_t u8;
    int16_t i16;
    int32_t i32;
    float f;
    double d;
} FieldBits;

/* Writes a number into a field of a packed record, in the field's type. */
static void writeField(unsigned char *record, const FfirefField *field, const cJSON *value) {
    FieldBits bits;
    if (isBits(value) && (field->type == &ffi_type_float || field->type == &ffi_type_double)) {
        unsigned char raw[8];
        if (bitsOf(value, raw) != field->size) {
            fail(cJSON_CreateNumber((double)field->size), cJSON_Duplicate(value, 1),
                 "bits of the size of %s", field->name);
        }
        memcpy(record + field->offset, raw, field->size);
        return;
    }
    /* Integers are narrowed by the cast, so 300 written into a uint8 field stores 44. */
    if (field->type == &ffi_type_sint8)
        bits.i8 = (int8_t)integer(value);
    else if (field->type == &ffi_type_uint8)
        bits.u8 = (uint8_t)integer(value);
    else if (field->type == &ffi_type_sint16)
        bits.i16 = (int16_t)integer(value);
    else if (field->type == &ffi_type_sint32)
        bits.i32 = integer(value);
    else if (field->type == &ffi_type_float)
        bits.f = (float)number(value);
    else if (field->type == &ffi_type_double)
        bits.d = number(value);
    else
        fail(cJSON_CreateString("a scalar field"), cJSON_CreateString(field->name), "a field");
    /* Exactly field->size bytes are copied, so neighbouring fields stay untouched. */
    memcpy(record + field->offset, &bits, field->size);
}

/* The reverse of writeField. A type none of the tests match is read as a double. Every type here
   fits exactly in the double returned. */
static double readField(const unsigned char *record, const FfirefField *field) {
    FieldBits bits;
    memcpy(&bits, record + field->offset, field->size);
    if (field->type == &ffi_type_sint8)
        return bits.i8;
    if (field->type == &ffi_type_uint8)
        return bits.u8;
    if (field->type == &ffi_type_sint16)
        return bits.i16;
    if (field->type == &ffi_type_sint32)
        return bits.i32;
    if (field->type == &ffi_type_float)
        return bits.f;
    return bits.d;
}

/* The bytes a bit-field record holds for values, from the layout JSON's
 * segments: each field's bits go most significant first into its segments,
 * each segment from its high bit down to its low bit. */
static void segmentsImage(const cJSON *field, unsigned value, unsigned char *out) {
    /* The value's bits are consumed from bit width - 1 downwards, across the segments in their
       order. For width 5, value 22 (10110) and one segment with byte 0, high_bit 7 and low_bit 3,
       bits 7 to 3 receive 1, 0, 1, 1, 0, so byte 0 gets 0xB0. Bits are ORed in, so out must start
       zeroed. */
    int remaining = integer(at(field, "width"));
    const cJSON *segment;
    cJSON_ArrayForEach(segment, at(field, "segments")) {
        for (int bit = integer(at(segment, "high_bit")); bit >= integer(at(segment, "low_bit"));
             --bit) {
            --remaining;
            if ((value >> remaining) & 1u) {
                out[integer(at(segment, "byte"))] |= (unsigned char)(1u << bit);
            }
        }
    }
}

/* Values come in ffirefBitNames order; a name missing from the object reads as 0. */
static void bitValues(const cJSON *values, unsigned out[FFIREF_BIT_FIELD_COUNT]) {
    for (int i = 0; i < FFIREF_BIT_FIELD_COUNT; ++i) {
        const cJSON *value = cJSON_GetObjectItemCaseSensitive(values, ffirefBitNames[i]);
        out[i] = value ? (unsigned)integer(value) : 0;
    }
}

/* ---------------------------------------------------------------- layout */

static void layoutByteOrder(const cJSON *unused) {
    (void)unused;
    /* The binding's answer is turned into "big" or "little" and compared with the layout's
       byte_order. */
    expectString("byte_order", ffirefBigEndian() ? "big" : "little",
                 text(at(layout, "byte_order")));
}

static void layoutPointerSize(const cJSON *unused) {
    (void)unused;
    /* The pointer size as libffi's pointer type records it. */
    expectInt("pointer_size", (long long)ffi_type_pointer.size,
              integer(at(layout, "pointer_size")));
}

static void layoutWcharSize(const cJSON *unused) {
    (void)unused;
    /* The compiler's wchar_t size, which wideCharacters and the wide-string cases rely on. */
    expectInt("wchar_size", (long long)sizeof(wchar_t), integer(at(layout, "wchar_size")));
}

/* expected is a member of the layout's records, and its key names the record. Size and alignment
   are checked first, then the offset and size of each listed field, then that every declared field
   is listed, so neither side may hold a field the other lacks. */
static void layoutRecord(const cJSON *expected) {
    Declared mine;
    if (!declaredRecord(expected->string, &mine)) {
        fail(cJSON_CreateString(expected->string), NULL, "a declared record");
    }
    expectInt("size", (long long)mine.size, integer(at(expected, "size")));
    expectInt("alignment", (long long)mine.alignment, integer(at(expected, "alignment")));
    const cJSON *fields = at(expected, "fields"), *place;
    cJSON_ArrayForEach(place, fields) {
        FfirefField field;
        if (!findField(mine.table, place->string, &field)) {
            fail(cJSON_CreateString(place->string), NULL, "a declared field");
        }
        char what[128];
        snprintf(what, sizeof what, "%s offset", place->string);
        expectInt(what, (long long)field.offset, integer(at(place, "offset")));
        snprintf(what, sizeof what, "%s size", place->string);
        expectInt(what, (long long)field.size, integer(at(place, "size")));
    }
    for (const FfirefField *field = mine.table; field->name != NULL; ++field) {
        if (cJSON_GetObjectItemCaseSensitive(fields, field->name) == NULL) {
            fail(NULL, cJSON_CreateString(field->name), "a field of the layout JSON");
        }
    }
}

/* Only the total size is checked here; main runs a layoutBitField case for each field. */
static void layoutBits(const cJSON *bits) {
    expectInt("size", FFIREF_BIT_SIZE, integer(at(bits, "size")));
}

/* A name that is not among ffirefBitNames leaves index at the count and fails. */
static void layoutBitField(const cJSON *field) {
    int index = 0;
    while (index < FFIREF_BIT_FIELD_COUNT && strcmp(ffirefBitNames[index], field->string) != 0) {
        ++index;
    }
    if (index == FFIREF_BIT_FIELD_COUNT) {
        fail(cJSON_CreateString(field->string), NULL, "a declared bit-field");
    }
    /* Two values are tried: all ones, and a pattern with its lowest bit set. Width 5 gives 31 and
       (0x2D3 & 31) | 1 = 19. All other fields stay 0, so the image holds only this field's bits. */
    const unsigned largest = (1u << integer(at(field, "width"))) - 1;
    const unsigned tries[] = {largest, (0x2D3u & largest) | 1u};
    for (int t = 0; t < 2; ++t) {
        unsigned values[FFIREF_BIT_FIELD_COUNT] = {0};
        values[index] = tries[t];
        unsigned char mine[FFIREF_BIT_SIZE], expected[FFIREF_BIT_SIZE] = {0};
        ffirefEncodeBits(values, mine);
        segmentsImage(field, tries[t], expected);
        char what[64];
        snprintf(what, sizeof what, "%s=%u image", field->string, tries[t]);
        expectBytes(what, mine, FFIREF_BIT_SIZE, expected, FFIREF_BIT_SIZE);
    }
}

/* BitStructure samples go through the binding's encoder, and through the library's sum when "sum"
   is given. Other records are written field by field into a zeroed 64-byte buffer, and record.size
   bytes are compared with the sample. */
static void layoutSample(const cJSON *sample) {
    const char *name = text(at(sample, "record"));
    unsigned char expected[64], mine[64] = {0};
    const size_t size = hexBytes(text(at(sample, "bytes")), expected, sizeof expected);
    if (strcmp(name, "BitStructure") == 0) {
        unsigned values[FFIREF_BIT_FIELD_COUNT];
        bitValues(at(sample, "values"), values);
        ffirefEncodeBits(values, mine);
        expectBytes("image", mine, FFIREF_BIT_SIZE, expected, size);
        const cJSON *sum = cJSON_GetObjectItemCaseSensitive(sample, "sum");
        if (sum != NULL) {
            expectInt("sum", bitSum(mine), integer(sum));
        }
        return;
    }
    Declared record;
    if (!declaredRecord(name, &record)) {
        fail(cJSON_CreateString(name), NULL, "a declared record");
    }
    const cJSON *value;
    cJSON_ArrayForEach(value, at(sample, "values")) {
        FfirefField field;
        if (!findField(record.table, value->string, &field)) {
            fail(cJSON_CreateString(value->string), NULL, "a declared field");
        }
        writeField(mine, &field, value);
    }
    expectBytes("image", mine, record.size, expected, size);
}

/* ---------------------------------------------------------------- exports */

static void exported(const cJSON *name) {
    /* The case item is the export's name string, looked up in the loaded library. */
    if (ffirefSymbol(lib.handle, text(name)) == NULL) {
        fail(cJSON_CreateString(text(name)), NULL, "found");
    }
}

/* Each argument slot holds the address of a local int32_t. */
static void sumStdCall(const cJSON *kase) {
    int32_t a = integer(at(kase, "a")), b = integer(at(kase, "b"));
    void *arguments[] = {&a, &b};
    expectInt("result", callInt(FFIREF_SUM_STD_CALL, arguments), integer(at(kase, "expect")));
}

/* Only 63 bytes may be filled, so the 64th stays 0 and ends the string. The captured bytes must
   equal the expected stdout exactly; of the result, only its sign is checked. */
static void printStringCdeclCall(const cJSON *kase) {
    unsigned char textBytes[64] = {0}, expected[64];
    narrow(kase, "text", textBytes, sizeof textBytes - 1);
    const size_t expectedLength = narrow(kase, "stdout", expected, sizeof expected);
    const char *pointer = (const char *)textBytes;
    void *arguments[] = {&pointer};
    Capture capture;
    captureBegin(&capture);
    const int32_t result = callInt(FFIREF_PRINT_STRING_CDECL_CALL, arguments);
    char written[256];
    const size_t length = captureEnd(&capture, written, sizeof written);
    expectBytes("stdout", written, length, expected, expectedLength);
    expectTrue("result is not negative", result >= 0);
}

/* The written string and its terminator must fit strictly inside size. The data is checked first,
   including zero padding up to size, then written through lib.data and read back through a fresh
   symbol lookup. It is restored before the check on that read runs, because a failing check jumps
   out and would leave the data changed for later cases. */
static void globalData(const cJSON *kase) {
    char initial[64] = {0};
    const size_t size = (size_t)integer(at(kase, "size"));
    const char *written = text(at(kase, "write"));
    expectTrue("size fits", size <= sizeof initial && strlen(written) < size);
    strncpy(initial, text(at(kase, "initial")), sizeof initial - 1);
    expectBytes("initial", lib.data, size, initial, size);
    expectInt("address modulo alignment",
              (long long)((uintptr_t)lib.data % (uintptr_t)integer(at(kase, "alignment"))), 0);
    strcpy(lib.data, written);
    const int same = strcmp((const char *)ffirefSymbol(lib.handle, "_data"), written) == 0;
    memcpy(lib.data, initial, size);
    expectTrue("after a write", same);
    expectBytes("restored", ffirefSymbol(lib.handle, "_data"), size, initial, size);
}

/* In bytes mode the copy runs between odd addresses in a 0x5A-filled 80-byte buffer: the source
   starts at 1, the destination at 41, and the bytes at 40 and 41 + size must keep 0x5A. This needs
   FFIREF_SAMPLE_SIZE of at most 38. A second call then copies the record onto itself. */
static void copySampleStructure(const cJSON *kase) {
    void *from, *to;
    void *arguments[] = {&from, &to};
    const cJSON *raw = cJSON_GetObjectItemCaseSensitive(kase, "bytes");
    if (raw != NULL) {
        /* Odd addresses on both sides, guard bytes around the destination. */
        unsigned char memory[80], expected[FFIREF_SAMPLE_SIZE + 2];
        memset(memory, 0x5A, sizeof memory);
        hexBytes(text(raw), memory + 1, FFIREF_SAMPLE_SIZE);
        memcpy(expected + 1, memory + 1, FFIREF_SAMPLE_SIZE);
        expected[0] = expected[FFIREF_SAMPLE_SIZE + 1] = 0x5A;
        from = memory + 1;
        to = memory + 41;
        callVoid(FFIREF_COPY_SAMPLE_STRUCTURE, arguments);
        expectBytes("copy with the bytes around it", memory + 40, sizeof expected, expected,
                    sizeof expected);
        from = to;
        callVoid(FFIREF_COPY_SAMPLE_STRUCTURE, arguments);
        expectBytes("copied onto itself", memory + 41, FFIREF_SAMPLE_SIZE, expected + 1,
                    FFIREF_SAMPLE_SIZE);
        return;
    }
    /* In fields mode the source is built from the named fields and checked against the case's
       image before the library copies it. */
    unsigned char source[FFIREF_SAMPLE_SIZE] = {0}, destination[FFIREF_SAMPLE_SIZE] = {0},
                  expected[FFIREF_SAMPLE_SIZE];
    const cJSON *fields = at(kase, "fields"), *value;
    cJSON_ArrayForEach(value, fields) {
        FfirefField field;
        if (!findField(ffirefSampleFields, value->string, &field)) {
            fail(cJSON_CreateString(value->string), NULL, "a declared field");
        }
        writeField(source, &field, value);
    }
    const size_t size = image(kase, expected, sizeof expected);
    expectBytes("image", source, sizeof source, expected, size);
    from = source;
    to = destination;
    callVoid(FFIREF_COPY_SAMPLE_STRUCTURE, arguments);
    expectBytes("copy", destination, sizeof destination, source, sizeof source);
    cJSON_ArrayForEach(value, fields) {
        FfirefField field;
        /* The result is not tested here, because the loop above already failed the case on any
           unknown name. */
        findField(ffirefSampleFields, value->string, &field);
        char what[64];
        snprintf(what, sizeof what, "%s read back", field.name);
        if (isBits(value)) {
            expectBitsAt(what, destination + field.offset, value);
        } else {
            expectDouble(what, readField(destination, &field), number(value));
        }
    }
}

/* The tag is written as the union's first field. A member with no ffi type holds bytes and is
   filled from the first four elements of the value array. */
static void copyUnionStructure(const cJSON *kase) {
    unsigned char source[FFIREF_UNION_SIZE] = {0}, destination[FFIREF_UNION_SIZE] = {0};
    unsigned char expected[FFIREF_UNION_SIZE];
    const char *member = text(at(kase, "member"));
    const cJSON *value = at(kase, "value");
    char path[64];
    snprintf(path, sizeof path, "content.%s", member);
    FfirefField field;
    if (!findField(ffirefUnionFields, path, &field)) {
        fail(cJSON_CreateString(path), NULL, "a declared member");
    }
    writeField(source, &ffirefUnionFields[0], at(kase, "tag"));
    if (field.type == NULL) { /* bytes */
        for (int i = 0; i < 4; ++i) {
            source[field.offset + i] = (unsigned char)integer(cJSON_GetArrayItem(value, i));
        }
    } else {
        writeField(source, &field, value);
    }
    const size_t size = image(kase, expected, sizeof expected);
    expectBytes("image", source, sizeof source, expected, size);
    void *from = source, *to = destination;
    void *arguments[] = {&from, &to};
    callVoid(FFIREF_COPY_UNION_STRUCTURE, arguments);
    expectBytes("copy", destination, sizeof destination, source, sizeof source);
    /* The tag is read back as the byte at offset 0; a bytes member is not read back beyond the
       full copy check. */
    expectInt("tag read back", destination[0], integer(at(kase, "tag")));
    if (field.type != NULL && isBits(value)) {
        expectBitsAt("value read back", destination + field.offset, value);
    } else if (field.type != NULL) {
        expectDouble("value read back", readField(destination, &field), number(value));
    }
}

/* Without "values", the image bytes go to the library as they are, with a 0xFF byte after them in
   the extra slot of expected. */
static void calculateSunFromBitStructure(const cJSON *kase) {
    unsigned char expected[FFIREF_BIT_SIZE + 1];
    const size_t size = image(kase, expected, FFIREF_BIT_SIZE);
    const cJSON *values = cJSON_GetObjectItemCaseSensitive(kase, "values");
    if (values == NULL) {
        /* The record as the 3 bytes before a 0xFF byte. */
        expected[FFIREF_BIT_SIZE] = 0xFF;
        expectInt("sum", bitSum(expected), integer(at(kase, "sum")));
        return;
    }
    /* With "values", the binding's encoding must match the image, decoding must give back each
       value, and the library's sum is checked last. */
    unsigned wanted[FFIREF_BIT_FIELD_COUNT], readBack[FFIREF_BIT_FIELD_COUNT];
    bitValues(values, wanted);
    unsigned char record[FFIREF_BIT_SIZE];
    ffirefEncodeBits(wanted, record);
    expectBytes("image", record, FFIREF_BIT_SIZE, expected, size);
    ffirefDecodeBits(record, readBack);
    for (int i = 0; i < FFIREF_BIT_FIELD_COUNT; ++i) {
        char what[64];
        snprintf(what, sizeof what, "%s read back", ffirefBitNames[i]);
        expectInt(what, readBack[i], wanted[i]);
    }
    expectInt("sum", bitSum(record), integer(at(kase, "sum")));
}

/* The natural-layout records, placed by libffi's offsets. */
static size_t keyOffset, valueOffset, nodeValueOffset, nextOffset;

/* The record's key slot holds the address of a local, so the library writes the key through it.
   The test then checks that the pointer is kept, reads the text, and calls again to see the text
   at the same address. */
static void fillKeyValueStructure(const cJSON *kase) {
    int32_t key = 0;
    int32_t *keyPointer = &key;
    unsigned char record[64] = {0};
    memcpy(record + keyOffset, &keyPointer, sizeof keyPointer);
    void *recordPointer = record;
    void *arguments[] = {&recordPointer};
    callVoid(FFIREF_FILL_KEY_VALUE_STRUCTURE, arguments);
    expectInt("key", key, integer(at(kase, "key")));
    int32_t *keptKey;
    memcpy(&keptKey, record + keyOffset, sizeof keptKey);
    expectPointer("key pointer kept", keptKey, &key);
    const char *first, *again;
    memcpy(&first, record + valueOffset, sizeof first);
    expectString("text", first, text(at(kase, "text")));
    callVoid(FFIREF_FILL_KEY_VALUE_STRUCTURE, arguments);
    memcpy(&again, record + valueOffset, sizeof again);
    expectPointer("text address on a second call", again, first);
}

/* Records are laid out ffirefKeyValueType.size bytes apart in a 256-byte buffer, so that size must
   be at most 16. "count" is passed on its own and may differ from the number of keys. "expect" is
   the index of the text whose address must come back, or null for NULL. */
static void findValueByKey(const cJSON *kase) {
    enum { MAX_RECORDS = 16 };
    int32_t keys[MAX_RECORDS];
    char texts[MAX_RECORDS][16];
    unsigned char records[MAX_RECORDS * 16];
    const cJSON *keyList = at(kase, "keys");
    const int count = cJSON_GetArraySize(keyList);
    expectTrue("at most 16 records", count <= MAX_RECORDS);
    for (int i = 0; i < count; ++i) {
        keys[i] = integer(cJSON_GetArrayItem(keyList, i));
        snprintf(texts[i], sizeof texts[i], "value %d", i);
        int32_t *k = &keys[i];
        char *v = texts[i];
        memcpy(records + i * ffirefKeyValueType.size + keyOffset, &k, sizeof k);
        memcpy(records + i * ffirefKeyValueType.size + valueOffset, &v, sizeof v);
    }
    void *array = records;
    int32_t n = integer(at(kase, "count")), wanted = integer(at(kase, "key"));
    void *arguments[] = {&array, &n, &wanted};
    const void *found = callPointer(FFIREF_FIND_VALUE_BY_KEY, arguments);
    const cJSON *index = at(kase, "expect");
    expectPointer("value pointer", found, cJSON_IsNull(index) ? NULL : texts[integer(index)]);
}

/* The head record lies on the stack with -1 as its value; nodes after it come from the library and
   are released with its operator delete. next is read before a node is released. Collected values
   include the head's. */
static void fillLinkedStructures(const cJSON *kase) {
    unsigned char head[64] = {0};
    const int32_t minusOne = -1;
    memcpy(head + nodeValueOffset, &minusOne, sizeof minusOne);
    void *headPointer = head;
    void *arguments[] = {&headPointer};
    callVoid(FFIREF_FILL_LINKED_STRUCTURES, arguments);
    cJSON *values = cJSON_CreateArray();
    unsigned char *node = head;
    while (node != NULL) {
        int32_t value;
        unsigned char *next;
        memcpy(&value, node + nodeValueOffset, sizeof value);
        memcpy(&next, node + nextOffset, sizeof next);
        cJSON_AddItemToArray(values, cJSON_CreateNumber(value));
        if (node != head) {
            release(FFIREF_OPERATOR_DELETE, node);
        }
        node = next;
    }
    const cJSON *expected = at(kase, "values");
    if (!cJSON_Compare(values, expected, 1)) {
        /* values passes to fail and so to record, which frees it; cJSON_Delete below runs only
           when the comparison succeeds. */
        fail(cJSON_Duplicate(expected, 1), values, "values");
    }
    cJSON_Delete(values);
}

/* A double result is not widened to ffi_arg, so libffi writes it straight into found. "count" is
   passed as given and may differ from the array's length. */
static void findMinimum(const cJSON *kase) {
    double array[16];
    doubles(at(kase, "array"), array, 16);
    void *pointer = array;
    int32_t count = integer(at(kase, "count"));
    void *arguments[] = {&pointer, &count};
    double found;
    ffirefCall(&lib, FFIREF_FIND_MINIMUM, &found, arguments);
    const cJSON *expected = at(kase, "expect");
    if (isBits(expected)) {
        expectBitsAt("result", &found, expected);
    } else {
        expectDouble("result", found, number(expected));
    }
}

/* The count goes in by address and may be changed by the call. When "expect" is null, neither
   count nor array may change. Otherwise the count and the first elements must match, and every
   element from the entry count on must keep its bytes: with five elements and count 3, elements 3
   and 4 stay as they were. */
static void removeDuplicates(const cJSON *kase) {
    double array[16], before[16];
    const size_t length = doubles(at(kase, "array"), array, 16);
    memcpy(before, array, sizeof array);
    const int32_t entry = integer(at(kase, "count"));
    int32_t count = entry;
    void *pointer = array, *countPointer = &count;
    void *arguments[] = {&pointer, &countPointer};
    callVoid(FFIREF_REMOVE_DUPLICATES, arguments);
    const cJSON *expected = at(kase, "expect");
    if (cJSON_IsNull(expected)) {
        expectInt("count", count, entry);
        expectBytes("array", array, length * sizeof(double), before, length * sizeof(double));
        return;
    }
    double wanted[16];
    const size_t newCount = doubles(expected, wanted, 16);
    expectInt("count", count, (long long)newCount);
    for (size_t i = 0; i < newCount; ++i) {
        char what[32];
        snprintf(what, sizeof what, "element %zu", i);
        const cJSON *item = cJSON_GetArrayItem(expected, (int)i);
        if (isBits(item)) {
            expectBitsAt(what, &array[i], item);
        } else {
            expectDouble(what, array[i], wanted[i]);
        }
    }
    const size_t tail = entry > 0 ? (size_t)entry : 0;
    expectBytes("elements from the entry count on", array + tail, (length - tail) * sizeof(double),
                before + tail, (length - tail) * sizeof(double));
}

/* Callback handlers: libffi hands over the arguments by address. */
typedef struct SumState {
    /* The amount the handler adds to the argument it receives. */
    int32_t add;
    /* How often the library called the handler; each case expects exactly 1. */
    int calls;
    /* The argument of the last call, checked against the operand passed in. */
    int32_t seen;
} SumState;

/* libffi passes each argument by address and expects an integer result stored as a full ffi_arg.
   The sum is taken in uint32_t, so it wraps modulo 2^32 instead of overflowing a signed int. */
static void sumHandler(ffi_cif *cif, void *result, void **arguments, void *user) {
    (void)cif;
    SumState *state = user;
    state->seen = *(int32_t *)arguments[0];
    ++state->calls;
    *(ffi_arg *)result = (ffi_arg)(int32_t)((uint32_t)state->seen + (uint32_t)state->add);
}

/* closure.code is the address the library calls as the callback. The closure is freed right after
   the call, before any check, since a failing check jumps out and the free would never run. */
static void calculateSum(const cJSON *kase) {
    SumState state = {integer(at(kase, "add")), 0, 0};
    FfirefClosure closure;
    expectTrue("closure made",
               ffirefMakeClosure(&closure, FFIREF_CALCULATE_SUM_CALLBACK, sumHandler, &state) == 0);
    int32_t operand = integer(at(kase, "operand"));
    void *arguments[] = {&closure.code, &operand};
    const int32_t result = callInt(FFIREF_CALCULATE_SUM, arguments);
    ffirefFreeClosure(&closure);
    expectInt("callback calls", state.calls, 1);
    expectInt("callback argument", state.seen, operand);
    expectInt("result", result, integer(at(kase, "expect")));
}

typedef struct CreateState {
    /* Nonzero when the handler should store array into the slot it is given. */
    int store;
    int32_t *array;
    int calls;
    int32_t seen[3];
    /* Whether the slot held NULL when the handler read it. */
    int slotWasNull;
} CreateState;

/* The fourth argument points at the pointer slot, so one dereference gives the slot and a second
   its content. The array is stored there only when store is set. */
static void createHandler(ffi_cif *cif, void *result, void **arguments, void *user) {
    (void)cif;
    (void)result;
    CreateState *state = user;
    for (int i = 0; i < 3; ++i) {
        state->seen[i] = *(int32_t *)arguments[i];
    }
    int32_t **slot = *(int32_t ***)arguments[3];
    state->slotWasNull = *slot == NULL;
    ++state->calls;
    if (state->store) {
        *slot = state->array;
    }
}

/* array starts as a copy of args, so the last check shows whether the library wrote into the array
   the callback gave it. The result must be that array when it was stored, else NULL. */
static void createArray(const cJSON *kase) {
    int32_t args[3], array[3];
    for (int i = 0; i < 3; ++i) {
        args[i] = array[i] = integer(cJSON_GetArrayItem(at(kase, "args"), i));
    }
    CreateState state = {cJSON_IsTrue(at(kase, "store")), array, 0, {0}, 0};
    FfirefClosure closure;
    expectTrue("closure made", ffirefMakeClosure(&closure, FFIREF_CREATE_ARRAY_CALLBACK,
                                                 createHandler, &state) == 0);
    void *arguments[] = {&args[0], &args[1], &args[2], &closure.code};
    const void *result = callPointer(FFIREF_CREATE_ARRAY, arguments);
    ffirefFreeClosure(&closure);
    expectInt("callback calls", state.calls, 1);
    expectBytes("callback arguments", state.seen, sizeof state.seen, args, sizeof args);
    expectTrue("slot reads null on entry", state.slotWasNull);
    expectPointer("result", result, state.store ? array : NULL);
    expectBytes("array", array, sizeof array, args, sizeof args);
}

typedef struct FillState {
    /* The JSON array whose numbers the handler writes into the library's buffer. */
    const cJSON *store;
    int calls;
    int32_t start, count;
} FillState;

/* The third argument points at the library's int32_t pointer. Every element of store is written
   from index 0 on, without regard to count. */
static void fillHandler(ffi_cif *cif, void *result, void **arguments, void *user) {
    (void)cif;
    (void)result;
    FillState *state = user;
    state->start = *(int32_t *)arguments[0];
    state->count = *(int32_t *)arguments[1];
    int32_t *array = *(int32_t **)arguments[2];
    ++state->calls;
    int i = 0;
    const cJSON *value;
    cJSON_ArrayForEach(value, state->store) {
        array[i++] = (int32_t)value->valuedouble;
    }
}

/* The capture spans only the library call, and the closure is freed after captureEnd, so no check
   runs while descriptor 1 points at the temporary file. */
static void fillArray(const cJSON *kase) {
    FillState state = {at(kase, "store"), 0, 0, 0};
    const char *expectedOutput = text(at(kase, "stdout"));
    FfirefClosure closure;
    expectTrue("closure made",
               ffirefMakeClosure(&closure, FFIREF_FILL_ARRAY_CALLBACK, fillHandler, &state) == 0);
    int32_t start = integer(at(kase, "start")), count = integer(at(kase, "count"));
    void *arguments[] = {&start, &count, &closure.code};
    Capture capture;
    captureBegin(&capture);
    const int32_t result = callInt(FFIREF_FILL_ARRAY, arguments);
    char written[1024];
    const size_t length = captureEnd(&capture, written, sizeof written);
    ffirefFreeClosure(&closure);
    expectInt("callback calls", state.calls, 1);
    expectInt("callback start", state.start, start);
    expectInt("callback count", state.count, count);
    expectBytes("stdout", written, length, expectedOutput, strlen(expectedOutput));
    expectInt("result", result, integer(at(kase, "expect")));
}

/* input takes at most 63 bytes, so its terminator stays. output starts as a non-NULL value, so the
   check shows the library wrote its own pointer into it. */
static void removeDuplicatesFromString(const cJSON *kase) {
    unsigned char input[64] = {0}, copy[64], expected[64];
    const size_t length = narrow(kase, "input", input, sizeof input - 1);
    const size_t expectedLength = narrow(kase, "expect", expected, sizeof expected);
    memcpy(copy, input, sizeof input);
    char *output = (char *)1; /* whatever is there is overwritten */
    void *inputPointer = input, *outputPointer = &output;
    void *arguments[] = {&inputPointer, &outputPointer};
    callVoid(FFIREF_REMOVE_DUPLICATES_FROM_STRING, arguments);
    char result[64];
    /* At most 64 bytes are copied out, and the string is released before any check, so a failing
       check never leaves it allocated. */
    const size_t got = strlen(output) < sizeof result ? strlen(output) : sizeof result;
    memcpy(result, output, got);
    release(FFIREF_OPERATOR_DELETE_ARRAY, output); /* new char[] in the library, delete[] here */
    expectBytes("result", result, got, expected, expectedLength);
    /* The input must be unchanged, terminator included. */
    expectBytes("input", input, length + 1, copy, length + 1);
}

/* Set by the first findLongest case of the run and kept for all that follow. */
static const wchar_t *firstBuffer;

/* The list is a double-terminated wide-string list. The expected text fills at most 127 units,
   leaving a slot for the terminator. Every case must also return the same address as the first. */
static void findLongest(const cJSON *kase) {
    wchar_t list[512], expected[128];
    wideList(at(kase, "list"), list, 512);
    expected[wideCharacters(text(at(kase, "expect")), expected, 127)] = L'\0';
    void *pointer = list;
    void *arguments[] = {&pointer};
    const wchar_t *found = callPointer(FFIREF_FIND_LONGEST, arguments);
    const size_t length = wcslen(found);
    expectBytes("result as wide characters", found, length * sizeof(wchar_t), expected,
                wcslen(expected) * sizeof(wchar_t));
    if (firstBuffer == NULL) {
        firstBuffer = found;
    }
    expectPointer("the address of every call's result", found, firstBuffer);
}

/* The expected output is the strings, each followed by 0, then a 0xAA byte; output starts all
   0xAA. Comparing length + 1 bytes therefore shows a write one byte past the converted strings.
   expect_hex takes precedence over expect. */
static void convert(const cJSON *kase) {
    wchar_t list[256];
    wideList(at(kase, "list"), list, 256);
    unsigned char expected[256], output[256];
    size_t length = 0;
    const cJSON *string, *hex = cJSON_GetObjectItemCaseSensitive(kase, "expect_hex");
    const cJSON *strings = hex ? hex : at(kase, "expect");
    cJSON_ArrayForEach(string, strings) {
        const char *value = text(string);
        /* Room for the string's terminator and the trailing 0xAA is kept. */
        expectTrue("output fits", length + strlen(value) + 2 < sizeof expected);
        if (hex) {
            length += hexBytes(value, expected + length, sizeof expected - length - 2);
        } else {
            strcpy((char *)expected + length, value);
            length += strlen(value);
        }
        expected[length++] = 0;
    }
    expected[length] = 0xAA;
    memset(output, 0xAA, sizeof output);
    void *listPointer = list, *outputPointer = output;
    void *arguments[] = {&listPointer, &outputPointer};
    callVoid(FFIREF_CONVERT, arguments);
    expectBytes("output", output, length + 1, expected, length + 1);
}

/* Exports that the table below does not name run this, so their cases fail instead of vanishing
   from the results. */
static void missingExport(const cJSON *kase) {
    (void)kase;
    fail(NULL, NULL, "this runner has no code for the export");
}

/* Maps the case table's export keys to their functions. main searches it linearly, and a later
   duplicate name would win. */
static const struct {
    const char *name;
    CaseFunction function;
} exports[] = {
    {"sumStdCall", sumStdCall},
    {"printStringCdeclCall", printStringCdeclCall},
    {"_data", globalData},
    {"copySampleStructure", copySampleStructure},
    {"copyUnionStructure", copyUnionStructure},
    {"calculateSunFromBitStructure", calculateSunFromBitStructure},
    {"fillKeyValueStructure", fillKeyValueStructure},
    {"findValueByKey", findValueByKey},
    {"fillLinkedStructures", fillLinkedStructures},
    {"findMinimum", findMinimum},
    {"removeDuplicates", removeDuplicates},
    {"calculateSum", calculateSum},
    {"createArray", createArray},
    {"fillArray", fillArray},
    {"removeDuplicatesFromString", removeDuplicatesFromString},
    {"findLongest", findLongest},
    {"convert", convert},
};

/* ---------------------------------------------------------------- main */

static cJSON *readJson(const char *path) {
    /* Reads the whole file into memory and parses it. On an open or parse error it prints a
       message and returns NULL; the caller owns the tree. */
    FILE *file = fopen(path, "rb");
    if (file == NULL) {
        fprintf(stderr, "cannot read %s\n", path);
        return NULL;
    }
    fseek(file, 0, SEEK_END);
    const long size = ftell(file);
    rewind(file);
    char *content = malloc((size_t)size + 1);
    content[fread(content, 1, (size_t)size, file)] = '\0';
    fclose(file);
    cJSON *json = cJSON_Parse(content);
    free(content);
    if (json == NULL) {
        fprintf(stderr, "%s is not JSON\n", path);
    }
    return json;
}

/* Up to 8 numbers of a version: 2.1.0-beta3 reads as 2.1.0. */
static void versionNumbers(const char *version, long numbers[8]) {
    /* Parsing stops at the first number not followed by a dot, and unread slots stay 0. So
       "2.1.0-beta3" gives 2, 1, 0; "3.4" equals "3.4.0"; "unknown" gives all zeros. */
    memset(numbers, 0, 8 * sizeof numbers[0]);
    for (int i = 0; i < 8 && *version; ++i) {
        char *end;
        numbers[i] = strtol(version, &end, 10);
        if (*end != '.') {
            break;
        }
        version = end + 1;
    }
}

/* Compares slot by slot as numbers, so "3.10" comes after "3.9". Returns -1, 0 or 1. */
static int compareVersions(const char *a, const char *b) {
    long x[8], y[8];
    versionNumbers(a, x);
    versionNumbers(b, y);
    for (int i = 0; i < 8; ++i) {
        if (x[i] != y[i]) {
            return x[i] < y[i] ? -1 : 1;
        }
    }
    return 0;
}

/* Whether a known fault concerns this FFI, its version and this ABI. */
static int concernsThisRun(const cJSON *fault) {
    /* An entry concerns this run when its ffi is "libffi", its abis list is absent or names
       run.abi, and the compiled version lies in [from, before), each bound optional. */
    if (strcmp(cJSON_GetStringValue(cJSON_GetObjectItem(fault, "ffi")), "libffi") != 0) {
        return 0;
    }
    const cJSON *abis = cJSON_GetObjectItem(fault, "abis"), *abi;
    int found = abis == NULL;
    cJSON_ArrayForEach(abi, abis) {
        found = found || strcmp(cJSON_GetStringValue(abi), run.abi) == 0;
    }
    const cJSON *versions = cJSON_GetObjectItem(fault, "versions");
    const char *from = cJSON_GetStringValue(cJSON_GetObjectItem(versions, "from"));
    const char *before = cJSON_GetStringValue(cJSON_GetObjectItem(versions, "before"));
    return found && (from == NULL || compareVersions(FFIREF_LIBFFI_VERSION, from) >= 0) &&
           (before == NULL || compareVersions(FFIREF_LIBFFI_VERSION, before) < 0);
}

/* The only names main accepts, each followed by its value. */
static const char *const options[] = {"--library", "--layout", "--cases", "--results",
                                      "--known-faults"};

static int isOption(const char *name) {
    for (size_t i = 0; i < sizeof options / sizeof options[0]; ++i) {
        if (strcmp(options[i], name) == 0) {
            return 1;
        }
    }
    return 0;
}

/* Looks at name/value pairs only, so a value equal to an option name is never taken for one. The
   first match wins, and the environment variable is the fallback, which may also be NULL. */
static const char *option(int argc, char **argv, const char *name, const char *variable) {
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], name) == 0) {
            return argv[i + 1];
        }
    }
    return getenv(variable);
}

/* Setup runs in order: arguments, JSON files, format check, ABI, filtering of known faults,
   results file, library, record offsets. Then come the export cases, the layout cases, the
   per-export cases and the table checks. The exit code is 2 for usage errors, 1 for setup errors
   or any failed case. */
int main(int argc, char **argv) {
    /* Arguments must come in name/value pairs of known names; an odd count or an unknown name
       prints the usage and exits 2. */
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc || !isOption(argv[i])) {
            fprintf(stderr,
                    "usage: %s --library PATH --layout PATH --cases PATH [--results PATH] "
                    "[--known-faults PATH]\n",
                    argv[0]);
            return 2;
        }
    }
    const char *libraryPath = option(argc, argv, "--library", "FFIREF_LIBRARY");
    const char *layoutPath = option(argc, argv, "--layout", "FFIREF_LAYOUT");
    const char *casesPath = option(argc, argv, "--cases", "FFIREF_CASES");
    const char *resultsPath = option(argc, argv, "--results", "FFIREF_RESULTS");
    const char *faultsPath = option(argc, argv, "--known-faults", "FFIREF_KNOWN_FAULTS");
    if (libraryPath == NULL || layoutPath == NULL || casesPath == NULL) {
        fprintf(stderr, "%s: --library, --layout and --cases are needed\n", argv[0]);
        return 2;
    }
    table = readJson(casesPath);
    layout = readJson(layoutPath);
    /* Without a known-faults file, an empty list of format 1 stands in, so later code needs no
       separate path. */
    cJSON *faults =
        faultsPath ? readJson(faultsPath) : cJSON_Parse("{\"format\": 1, \"faults\": []}");
    if (table == NULL || layout == NULL || faults == NULL) {
        return 1;
    }
    if (cJSON_GetNumberValue(cJSON_GetObjectItem(table, "format")) != 1 ||
        cJSON_GetNumberValue(cJSON_GetObjectItem(faults, "format")) != 1) {
        fprintf(stderr, "%s: this runner reads format 1 of the case table and the known faults\n",
                argv[0]);
        return 1;
    }
    run.abi = cJSON_GetStringValue(cJSON_GetObjectItem(layout, "abi"));
    if (run.abi == NULL) {
        fprintf(stderr, "%s names no abi\n", layoutPath);
        return 1;
    }
    run.knownFaults = cJSON_GetObjectItem(faults, "faults");
    /* next is taken before the entry may be detached and freed. */
    for (cJSON *fault = run.knownFaults ? run.knownFaults->child : NULL, *next; fault;
         fault = next) {
        next = fault->next;
        if (!concernsThisRun(fault)) {
            cJSON_Delete(cJSON_DetachItemViaPointer(run.knownFaults, fault));
        }
    }
    if (resultsPath != NULL && (run.results = fopen(resultsPath, "w")) == NULL) {
        fprintf(stderr, "cannot write %s\n", resultsPath);
        return 1;
    }
    if (ffirefLoad(&lib, libraryPath) != 0) {
        return 1;
    }
    /* Computed once for every case that uses the four offsets; both types have exactly two
       elements, as the two-slot array assumes. */
    size_t offsets[2];
    ffi_get_struct_offsets(FFI_DEFAULT_ABI, &ffirefKeyValueType, offsets);
    keyOffset = offsets[0];
    valueOffset = offsets[1];
    ffi_get_struct_offsets(FFI_DEFAULT_ABI, &ffirefLinkedType, offsets);
    nodeValueOffset = offsets[0];
    nextOffset = offsets[1];

    char name[256];
    const cJSON *item;
    /* Each name in the table's "exports" becomes a case "exports/NAME". */
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(table, "exports")) {
        snprintf(name, sizeof name, "exports/%s", cJSON_GetStringValue(item));
        runCase(name, exported, item);
    }

    runCase("layout/byte_order", layoutByteOrder, NULL);
    runCase("layout/pointer_size", layoutPointerSize, NULL);
    runCase("layout/wchar_size", layoutWcharSize, NULL);
    const cJSON *records = cJSON_GetObjectItem(layout, "records");
    cJSON_ArrayForEach(item, records) {
        /* BitStructure has no Declared form, so it is left to the checks below. */
        if (strcmp(item->string, "BitStructure") != 0) {
            snprintf(name, sizeof name, "layout/%s", item->string);
            runCase(name, layoutRecord, item);
        }
    }
    /* The record gets its size check, then one case per bit-field. */
    const cJSON *bits = cJSON_GetObjectItem(records, "BitStructure");
    runCase("layout/BitStructure", layoutBits, bits);
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(bits, "fields")) {
        snprintf(name, sizeof name, "layout/BitStructure.%s", item->string);
        runCase(name, layoutBitField, item);
    }
    /* Samples are numbered in order from 0. */
    int index = 0;
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(layout, "samples")) {
        snprintf(name, sizeof name, "layout/sample-%d", index++);
        runCase(name, layoutSample, item);
    }

    const cJSON *export;
    cJSON_ArrayForEach(export, cJSON_GetObjectItem(table, "cases")) {
        /* Unmatched exports fall back to missingExport. */
        CaseFunction function = missingExport;
        for (size_t i = 0; i < sizeof exports / sizeof exports[0]; ++i) {
            if (strcmp(exports[i].name, export->string) == 0) {
                function = exports[i].function;
            }
        }
        const cJSON *kase;
        cJSON_ArrayForEach(kase, export) {
            const char *caseName = cJSON_GetStringValue(cJSON_GetObjectItem(kase, "name"));
            /* Case names are "EXPORT/NAME", the form the skip table and the known faults match
               against. */
            snprintf(name, sizeof name, "%s/%s", export->string, caseName ? caseName : "(no name)");
            cJSON *windows = onWindows(kase);
            runCase(name, function, windows ? windows : kase);
            /* The Windows copy lives only for its case; a NULL copy is a no-op to delete. */
            cJSON_Delete(windows);
        }
    }

    /* Declared skips and known faults that name no case run here fail: the
     * tables stay true. */
    for (int i = 0; skips[i].name != NULL; ++i) {
        /* A skip entry that matched no case fails, so the table holds no stale names. */
        if (!wasRun(skips[i].name)) {
            record(skips[i].name, FAIL, "the skip table names a case this runner does not have",
                   NULL, NULL, NULL);
        }
    }
    /* The same holds for known faults, including wildcard entries that matched no case. */
    cJSON_ArrayForEach(item, run.knownFaults) {
        const char *faultCase = cJSON_GetStringValue(cJSON_GetObjectItem(item, "case"));
        if (!wasRun(faultCase)) {
            record(faultCase, FAIL, "known-faults.json names a case this runner does not have",
                   NULL, NULL, NULL);
        }
    }

    /* Known faults and skips are listed only when nonzero, and only failures set the exit status. */
    printf("%d passed, %d failed", run.counts[PASS], run.counts[FAIL]);
    if (run.counts[SKIP]) {
        printf(", %d skipped", run.counts[SKIP]);
    }
    if (run.counts[KNOWN_FAULT]) {
        printf(", %d known faults", run.counts[KNOWN_FAULT]);
    }
    printf("\n");
    if (run.results != NULL) {
        fclose(run.results);
    }
    for (size_t i = 0; i < run.ranCount; ++i) {
        free(run.ran[i]);
    }
    free(run.ran);
    cJSON_Delete(faults);
    cJSON_Delete(layout);
    cJSON_Delete(table);
    /* Any failure, including a stale table entry or a known fault that passed, makes the exit
       status 1. */
    return run.counts[FAIL] ? 1 : 0;
}
