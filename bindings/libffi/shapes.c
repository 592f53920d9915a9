/* SPDX-License-Identifier: MIT */
/*
 * Makes every call of the call shapes through libffi and reports what it sent
 * and got back; conformance/judge_shapes.py judges. Each function is
 * described from the cases file as an ffi_cif (ffi_prep_cif_var for a
 * variadic one, FFI_STDCALL for __stdcall on 32-bit Windows), records as
 * FFI_TYPE_STRUCT types, callbacks as closures.
 *
 * usage: ffiref_libffi_shapes --library PATH --shapes PATH --report PATH [--after CASE]
 */
/* The binding's loader, symbol lookup and __stdcall ABI; its types of the
 * 17 exports go unused here. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include "ffiref_libffi.h"
#pragma GCC diagnostic pop

#include <cJSON.h>
#include <inttypes.h>
#include <stdbool.h>
#include <stdlib.h>

/* libffi has no run-time version query: the build names the one it compiled against. */
#ifndef FFIREF_LIBFFI_VERSION
#define FFIREF_LIBFFI_VERSION "unknown"
#endif

/* What libffi cannot express, with the reason: nothing. It has no union
 * type; a union goes as a struct of its widest member (unionType below). */
struct Skip {
    const char *pattern, *reason;
};
static const struct Skip skips[] = {{NULL, NULL}};

static cJSON *cases;    /* the whole cases file */
static bool charSigned; /* how this ABI reads char */
static void *library;   /* libffiref_shapes */
static ffi_cif seenCif; /* const char *shapes_seen(void) */
static void *seenFunction;

/* ---------------------------------------------------------------- types */

/* A type of the cases as libffi sees it; a record's element offsets too. */
typedef struct Known {
    const char *name;
    ffi_type *type;
    const cJSON *record; /* NULL for a scalar or a callback */
    size_t *offsets;     /* a struct's elements, arrays element by element */
    char reason[160];    /* why libffi cannot express it, when type is NULL */
} Known;
static Known known[128];
static size_t knownCount;

static ffi_type *scalarType(const char *name) {
    static const struct {
        const char *name;
        ffi_type *type;
    } scalars[] = {
        {"int8_t", &ffi_type_sint8},    {"uint8_t", &ffi_type_uint8},
        {"int16_t", &ffi_type_sint16},  {"uint16_t", &ffi_type_uint16},
        {"int32_t", &ffi_type_sint32},  {"uint32_t", &ffi_type_uint32},
        {"int64_t", &ffi_type_sint64},  {"uint64_t", &ffi_type_uint64},
        {"float", &ffi_type_float},     {"double", &ffi_type_double},
        {"pointer", &ffi_type_pointer}, {"long double", &ffi_type_longdouble},
    };
    for (size_t i = 0; i < sizeof scalars / sizeof scalars[0]; ++i) {
        if (strcmp(scalars[i].name, name) == 0) {
            return scalars[i].type;
        }
    }
    /* libffi has no bool: C's is one byte that holds 0 or 1. */
    if (strcmp(name, "bool") == 0) {
        return &ffi_type_uint8;
    }
    if (strcmp(name, "char") == 0) {
        return charSigned ? &ffi_type_schar : &ffi_type_uchar;
    }
    if (strcmp(name, "size_t") == 0) {
        return sizeof(size_t) == 8 ? &ffi_type_uint64 : &ffi_type_uint32;
    }
    return NULL;
}

static const Known *typeOf(const char *name);

/* Where a record's member starts: its first element's offset (every member
 * of a union at 0). */
static size_t memberOffset(const Known *record, int member) {
    if (strcmp(cJSON_GetStringValue(cJSON_GetObjectItem(record->record, "kind")), "union") == 0) {
        return 0;
    }
    size_t element = 0;
    const cJSON *item = cJSON_GetObjectItem(record->record, "members")->child;
    for (int i = 0; i < member; ++i, item = item->next) {
        const cJSON *count = cJSON_GetObjectItem(item, "count");
        element += count ? (size_t)count->valuedouble : 1;
    }
    return record->offsets[element];
}

static size_t roundUp(size_t size, size_t alignment) {
    return (size + alignment - 1) / alignment * alignment;
}

/* A struct of the members' elements, an array member as its element repeated. */
static ffi_type *structType(const cJSON *members, size_t **offsets) {
    size_t count = 0;
    const cJSON *member;
    cJSON_ArrayForEach(member, members) {
        const cJSON *n = cJSON_GetObjectItem(member, "count");
        count += n ? (size_t)n->valuedouble : 1;
    }
    ffi_type *made = calloc(1, sizeof *made);
    ffi_type **elements = calloc(count + 1, sizeof *elements);
    size_t used = 0;
    cJSON_ArrayForEach(member, members) {
        const Known *element = typeOf(cJSON_GetStringValue(cJSON_GetObjectItem(member, "type")));
        if (element == NULL || element->type == NULL) {
            free(elements);
            free(made);
            return NULL;
        }
        const cJSON *n = cJSON_GetObjectItem(member, "count");
        for (size_t i = 0; i < (n ? (size_t)n->valuedouble : 1); ++i) {
            elements[used++] = element->type;
        }
    }
    made->type = FFI_TYPE_STRUCT;
    made->elements = elements;
    *offsets = calloc(count, sizeof **offsets);
    if (ffi_get_struct_offsets(FFI_DEFAULT_ABI, made, *offsets) != FFI_OK) {
        free(*offsets);
        free(elements);
        free(made);
        return NULL;
    }
    return made;
}

/* libffi has no union type. Where C's ABIs classify a union, members of
 * integer and floating-point types together go the integer way (x86-64
 * merges them to INTEGER; Arm's and PowerPC's homogeneous float aggregates
 * and s390x's, MIPS' and RISC-V's float members in float registers are
 * struct rules), so a union is the struct of its widest member, an integer
 * one where widths tie, and must have the union's size and alignment. */
static ffi_type *unionType(Known *made) {
    const cJSON *members = cJSON_GetObjectItem(made->record, "members"), *member;
    const cJSON *widest = NULL;
    size_t widestSize = 0, size = 0, alignment = 1;
    cJSON_ArrayForEach(member, members) {
        const Known *type = typeOf(cJSON_GetStringValue(cJSON_GetObjectItem(member, "type")));
        if (type == NULL || type->type == NULL) {
            return NULL;
        }
        const ffi_type *t = type->type;
        const cJSON *n = cJSON_GetObjectItem(member, "count");
        const size_t memberSize = t->size * (n ? (size_t)n->valuedouble : 1);
        const bool integer = n == NULL && t->type != FFI_TYPE_FLOAT && t->type != FFI_TYPE_DOUBLE &&
                             t->type != FFI_TYPE_LONGDOUBLE && t->type != FFI_TYPE_STRUCT;
        if (memberSize > widestSize || (memberSize == widestSize && integer)) {
            widest = member;
            widestSize = memberSize;
        }
        size = memberSize > size ? memberSize : size;
        alignment = t->alignment > alignment ? t->alignment : alignment;
    }
    cJSON *one = cJSON_CreateArray();
    cJSON_AddItemToArray(one, cJSON_Duplicate(widest, true));
    size_t *offsets;
    ffi_type *type = structType(one, &offsets);
    cJSON_Delete(one);
    if (type == NULL) {
        return NULL;
    }
    free(offsets);
    if (type->size != roundUp(size, alignment) || type->alignment != alignment) {
        snprintf(made->reason, sizeof made->reason,
                 "the struct of its widest member has not the union's size %lu and alignment %lu",
                 (unsigned long)roundUp(size, alignment), (unsigned long)alignment);
        return NULL;
    }
    return type;
}

/* The libffi type of a type of the cases, made on first use; a callback is a
 * pointer. NULL for a name the cases do not define. */
static const Known *typeOf(const char *name) {
    for (size_t i = 0; i < knownCount; ++i) {
        if (strcmp(known[i].name, name) == 0) {
            return &known[i];
        }
    }
    const cJSON *record = cJSON_GetObjectItem(cJSON_GetObjectItem(cases, "records"), name);
    ffi_type *scalar = scalarType(name);
    if (scalar == NULL && record == NULL &&
        !cJSON_HasObjectItem(cJSON_GetObjectItem(cases, "callbacks"), name)) {
        return NULL;
    }
    if (knownCount == sizeof known / sizeof known[0]) {
        fprintf(stderr, "ffiref_libffi_shapes: more than %lu types\n", (unsigned long)knownCount);
        exit(2);
    }
    Known *made = &known[knownCount++];
    memset(made, 0, sizeof *made);
    made->name = name;
    made->record = record;
    snprintf(made->reason, sizeof made->reason, "libffi refused the type %s", name);
    if (scalar != NULL) {
        made->type = scalar;
    } else if (record == NULL) {
        made->type = &ffi_type_pointer;
    } else if (strcmp(cJSON_GetStringValue(cJSON_GetObjectItem(record, "kind")), "union") == 0) {
        made->type = unionType(made);
    } else {
        made->type = structType(cJSON_GetObjectItem(record, "members"), &made->offsets);
    }
    return made;
}

/* ---------------------------------------------------------------- values */

static bool isType(const char *name, const char *const *names) {
    for (; *names != NULL; ++names) {
        if (strcmp(name, *names) == 0) {
            return true;
        }
    }
    return false;
}

static const char *const narrowIntegers[] = {
    "int8_t", "uint8_t", "int16_t", "uint16_t", "int32_t", "uint32_t", "bool", "char", NULL};
static const char *const signedIntegers[] = {"int8_t", "int16_t", "int32_t", "int64_t", NULL};

static bool isSigned(const char *name) {
    return isType(name, signedIntegers) || (charSigned && strcmp(name, "char") == 0);
}

/* An integer's low bytes, in this ABI's order. */
static void storeInteger(uint64_t number, size_t size, unsigned char *at) {
    const uint8_t u8 = (uint8_t)number;
    const uint16_t u16 = (uint16_t)number;
    const uint32_t u32 = (uint32_t)number;
    memcpy(at,
           size == 1   ? (const void *)&u8
           : size == 2 ? (const void *)&u16
           : size == 4 ? (const void *)&u32
                       : (const void *)&number,
           size);
}

static uint64_t loadInteger(const unsigned char *at, size_t size, bool extend) {
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    switch (size) {
    case 1:
        memcpy(&u8, at, 1);
        return extend ? (uint64_t)(int8_t)u8 : u8;
    case 2:
        memcpy(&u16, at, 2);
        return extend ? (uint64_t)(int16_t)u16 : u16;
    case 4:
        memcpy(&u32, at, 4);
        return extend ? (uint64_t)(int32_t)u32 : u32;
    default:
        memcpy(&u64, at, 8);
        return u64;
    }
}

/* An integer as the cases write it: a number, or a decimal string for the
 * 64-bit ones, pointers and size_t. */
static uint64_t integerOf(const cJSON *value) {
    if (cJSON_IsString(value)) {
        const char *text = cJSON_GetStringValue(value);
        return text[0] == '-' ? (uint64_t)strtoll(text, NULL, 10) : strtoull(text, NULL, 10);
    }
    if (cJSON_IsBool(value)) {
        return cJSON_IsTrue(value);
    }
    return (uint64_t)(int64_t)value->valuedouble;
}

/* Writes a value as the cases write it into memory of its type. */
static void store(const char *name, const cJSON *value, unsigned char *at) {
    const Known *type = typeOf(name);
    if (type->record != NULL) {
        const bool isUnion =
            strcmp(cJSON_GetStringValue(cJSON_GetObjectItem(type->record, "kind")), "union") == 0;
        const cJSON *member = cJSON_GetObjectItem(type->record, "members")->child;
        const cJSON *item = value->child;
        /* A union's value is its first member's. */
        for (int i = 0; member != NULL && item != NULL; ++i, member = member->next) {
            const char *memberType = cJSON_GetStringValue(cJSON_GetObjectItem(member, "type"));
            unsigned char *place = at + memberOffset(type, i);
            if (cJSON_HasObjectItem(member, "count")) {
                const cJSON *element;
                size_t index = 0;
                cJSON_ArrayForEach(element, item) {
                    store(memberType, element, place + index++ * typeOf(memberType)->type->size);
                }
            } else {
                store(memberType, item, place);
            }
            item = isUnion ? NULL : item->next;
        }
        return;
    }
    if (strcmp(name, "float") == 0) {
        const uint32_t bits = (uint32_t)strtoul(cJSON_GetStringValue(value) + 2, NULL, 16);
        memcpy(at, &bits, sizeof bits);
    } else if (strcmp(name, "double") == 0 || strcmp(name, "long double") == 0) {
        const uint64_t bits = strtoull(cJSON_GetStringValue(value) + 2, NULL, 16);
        double number;
        memcpy(&number, &bits, sizeof number);
        if (strcmp(name, "double") == 0) {
            memcpy(at, &number, sizeof number);
        } else {
            const long double wide = number;
            memcpy(at, &wide, sizeof wide);
        }
    } else if (strcmp(name, "pointer") == 0) {
        void *pointer = (void *)(uintptr_t)integerOf(value);
        memcpy(at, &pointer, sizeof pointer);
    } else {
        storeInteger(integerOf(value), typeOf(name)->type->size, at);
    }
}

static cJSON *bitsItem(uint64_t bits, int digits) {
    char text[24];
    snprintf(text, sizeof text, "0x%0*" PRIX64, digits, bits);
    return cJSON_CreateString(text);
}

/* A value in memory of its type, as the cases write it. */
static cJSON *load(const char *name, const unsigned char *at) {
    const Known *type = typeOf(name);
    if (type->record != NULL) {
        const bool isUnion =
            strcmp(cJSON_GetStringValue(cJSON_GetObjectItem(type->record, "kind")), "union") == 0;
        cJSON *out = cJSON_CreateArray();
        const cJSON *member = cJSON_GetObjectItem(type->record, "members")->child;
        for (int i = 0; member != NULL; ++i, member = isUnion ? NULL : member->next) {
            const char *memberType = cJSON_GetStringValue(cJSON_GetObjectItem(member, "type"));
            const unsigned char *place = at + memberOffset(type, i);
            const cJSON *count = cJSON_GetObjectItem(member, "count");
            if (count != NULL) {
                cJSON *array = cJSON_CreateArray();
                for (size_t index = 0; index < (size_t)count->valuedouble; ++index) {
                    cJSON_AddItemToArray(
                        array, load(memberType, place + index * typeOf(memberType)->type->size));
                }
                cJSON_AddItemToArray(out, array);
            } else {
                cJSON_AddItemToArray(out, load(memberType, place));
            }
        }
        return out;
    }
    if (strcmp(name, "float") == 0) {
        uint32_t bits;
        memcpy(&bits, at, sizeof bits);
        return bitsItem(bits, 8);
    }
    if (strcmp(name, "double") == 0 || strcmp(name, "long double") == 0) {
        double number;
        if (strcmp(name, "double") == 0) {
            memcpy(&number, at, sizeof number);
        } else {
            long double wide;
            memcpy(&wide, at, sizeof wide);
            number = (double)wide;
        }
        uint64_t bits;
        memcpy(&bits, &number, sizeof bits);
        return bitsItem(bits, 16);
    }
    if (strcmp(name, "pointer") == 0) {
        void *pointer;
        memcpy(&pointer, at, sizeof pointer);
        char text[24];
        snprintf(text, sizeof text, "%" PRIuPTR, (uintptr_t)pointer);
        return cJSON_CreateString(text);
    }
    /* char as the cases write it, 0 to 255. */
    const bool extend = isType(name, signedIntegers);
    const uint64_t number = loadInteger(at, type->type->size, extend);
    if (type->type->size == 8) {
        char text[24];
        if (extend) {
            snprintf(text, sizeof text, "%" PRId64, (int64_t)number);
        } else {
            snprintf(text, sizeof text, "%" PRIu64, number);
        }
        return cJSON_CreateString(text);
    }
    /* A bool is 0 or 1; another byte is shown as the number it is. */
    if (strcmp(name, "bool") == 0 && number <= 1) {
        return cJSON_CreateBool(number == 1);
    }
    return cJSON_CreateNumber(extend ? (double)(int64_t)number : (double)number);
}

/* libffi hands an integer result narrower than ffi_arg back as a whole
 * ffi_arg, and takes a closure's so: between that and the type's own bytes. */
static bool widened(const char *name) {
    return isType(name, narrowIntegers) && typeOf(name)->type->size < sizeof(ffi_arg);
}

static void narrowResult(const char *name, unsigned char *at) {
    if (widened(name)) {
        ffi_arg wide;
        memcpy(&wide, at, sizeof wide);
        storeInteger(wide, typeOf(name)->type->size, at);
    }
}

/* Sign or zero extension, as C extends the type. */
static void widenResult(const char *name, unsigned char *at) {
    if (widened(name)) {
        const ffi_arg wide = (ffi_arg)loadInteger(at, typeOf(name)->type->size, isSigned(name));
        memcpy(at, &wide, sizeof wide);
    }
}

/* ---------------------------------------------------------------- calls */

/* Room for any value of the cases, aligned for any type. */
typedef union Slot {
    long double wide;
    ffi_arg integer;
    void *pointer;
    unsigned char bytes[64];
} Slot;

/* A callback: its interface, what it must return and what it received. */
typedef struct Callback {
    const cJSON *type; /* the cases' callback type */
    const cJSON *result;
    cJSON *received;
    ffi_cif cif;
    ffi_type *arguments[32];
} Callback;

static void answer(ffi_cif *cif, void *result, void **arguments, void *user) {
    Callback *callback = user;
    const cJSON *type = cJSON_GetObjectItem(callback->type, "args");
    for (unsigned i = 0; i < cif->nargs; ++i) {
        cJSON_AddItemToArray(
            callback->received,
            load(cJSON_GetStringValue(cJSON_GetArrayItem(type, (int)i)), arguments[i]));
    }
    const char *resultType = cJSON_GetStringValue(cJSON_GetObjectItem(callback->type, "result"));
    store(resultType, callback->result, result);
    widenResult(resultType, result);
}

static const char *statusName(ffi_status status) {
    switch (status) {
    case FFI_OK:
        return "FFI_OK";
    case FFI_BAD_TYPEDEF:
        return "FFI_BAD_TYPEDEF";
    case FFI_BAD_ABI:
        return "FFI_BAD_ABI";
    default:
        return "an unknown status";
    }
}

/* Prepares an interface of the result and argument types (fixed of them
 * fixed, -1: not variadic); 0, or -1 with the reason. */
static int prepare(ffi_cif *cif, ffi_abi abi, const cJSON *resultName, const cJSON *argumentNames,
                   int fixed, ffi_type **arguments, char *reason, size_t size) {
    const Known *result = typeOf(cJSON_GetStringValue(resultName));
    if (result == NULL || result->type == NULL) {
        snprintf(reason, size, "%s", result ? result->reason : "an unknown result type");
        return -1;
    }
    if (result->type->size > sizeof(Slot)) {
        snprintf(reason, size, "%s is larger than this runner's room for a value", result->name);
        return -1;
    }
    const int count = cJSON_GetArraySize(argumentNames);
    for (int i = 0; i < count; ++i) {
        const Known *argument = typeOf(cJSON_GetStringValue(cJSON_GetArrayItem(argumentNames, i)));
        if (argument == NULL || argument->type == NULL) {
            snprintf(reason, size, "%s", argument ? argument->reason : "an unknown argument type");
            return -1;
        }
        arguments[i] = argument->type;
        if (argument->type->size > sizeof(Slot)) {
            snprintf(reason, size, "%s is larger than this runner's room for a value",
                     argument->name);
            return -1;
        }
    }
    const ffi_status status =
        fixed < 0
            ? ffi_prep_cif(cif, abi, (unsigned)count, result->type, arguments)
            : ffi_prep_cif_var(cif, abi, (unsigned)fixed, (unsigned)count, result->type, arguments);
    if (status != FFI_OK) {
        snprintf(reason, size, "%s returned %s", fixed < 0 ? "ffi_prep_cif" : "ffi_prep_cif_var",
                 statusName(status));
        return -1;
    }
    return 0;
}

/* Makes one case's call; adds result, seen and callback to line, or returns
 * -1 with the reason. */
static int call(const cJSON *kase, cJSON *line, char *reason, size_t size) {
    const char *name = cJSON_GetStringValue(cJSON_GetObjectItem(kase, "function"));
    const cJSON *function = cJSON_GetObjectItem(cJSON_GetObjectItem(cases, "functions"), name);
    const cJSON *argumentNames = cJSON_GetObjectItem(function, "args");
    const cJSON *resultName = cJSON_GetObjectItem(function, "result");
    const cJSON *fixed = cJSON_GetObjectItem(function, "fixed");
    const bool stdcall =
        cJSON_IsTrue(cJSON_GetObjectItem(cases, "stdcall")) &&
        strcmp(cJSON_GetStringValue(cJSON_GetObjectItem(function, "convention")), "stdcall") == 0;
    const int count = cJSON_GetArraySize(argumentNames);
    ffi_type *types[32];
    Slot values[32], result;
    void *pointers[32];
    ffi_cif cif;
    if (count > 32) {
        snprintf(reason, size, "more than 32 arguments");
        return -1;
    }
    if (prepare(&cif, stdcall ? FFIREF_STDCALL_ABI : FFI_DEFAULT_ABI, resultName, argumentNames,
                fixed ? (int)fixed->valuedouble : -1, types, reason, size) != 0) {
        return -1;
    }
    void *address = ffirefSymbol(library, name);
    if (address == NULL) {
        snprintf(reason, size, "%s is not in the library", name);
        return -1;
    }

    Callback callback = {0};
    ffi_closure *closure = NULL;
    for (int i = 0; i < count; ++i) {
        const char *type = cJSON_GetStringValue(cJSON_GetArrayItem(argumentNames, i));
        memset(&values[i], 0, sizeof values[i]);
        pointers[i] = &values[i];
        callback.type = cJSON_GetObjectItem(cJSON_GetObjectItem(cases, "callbacks"), type);
        if (callback.type == NULL) {
            store(type, cJSON_GetArrayItem(cJSON_GetObjectItem(kase, "args"), i), values[i].bytes);
            continue;
        }
        /* The callback: a closure that records what it receives and returns
         * the case's callback result. */
        callback.result = cJSON_GetObjectItem(cJSON_GetObjectItem(kase, "callback"), "result");
        callback.received = cJSON_CreateArray();
        cJSON_AddItemToObject(line, "callback", callback.received);
        closure = ffi_closure_alloc(sizeof(ffi_closure), &values[i].pointer);
        if (closure == NULL ||
            prepare(&callback.cif, FFI_DEFAULT_ABI, cJSON_GetObjectItem(callback.type, "result"),
                    cJSON_GetObjectItem(callback.type, "args"), -1, callback.arguments, reason,
                    size) != 0 ||
            ffi_prep_closure_loc(closure, &callback.cif, answer, &callback, values[i].pointer) !=
                FFI_OK) {
            if (closure == NULL) {
                snprintf(reason, size, "ffi_closure_alloc failed");
            } else if (reason[0] == '\0') {
                snprintf(reason, size, "ffi_prep_closure_loc failed");
            }
            if (closure != NULL) {
                ffi_closure_free(closure);
            }
            return -1;
        }
    }

    memset(&result, 0, sizeof result);
    ffi_call(&cif, FFI_FN(address), &result, pointers);
    Slot seen;
    ffi_call(&seenCif, FFI_FN(seenFunction), &seen, NULL);
    if (closure != NULL) {
        ffi_closure_free(closure);
    }
    narrowResult(cJSON_GetStringValue(resultName), result.bytes);
    cJSON_AddItemToObject(line, "result", load(cJSON_GetStringValue(resultName), result.bytes));
    cJSON_AddStringToObject(line, "seen", seen.pointer ? (const char *)seen.pointer : "");
    return 0;
}

/* ---------------------------------------------------------------- report */

/* A glob of case names: '*' matches any run of characters. */
static bool globMatches(const char *pattern, const char *name) {
    if (*pattern == '*') {
        return globMatches(pattern + 1, name) || (*name != '\0' && globMatches(pattern, name + 1));
    }
    return *pattern == *name && (*name == '\0' || globMatches(pattern + 1, name + 1));
}

/* A skip's pattern: a case name, a glob or feature:NAME. */
static bool matches(const char *pattern, const cJSON *kase) {
    if (strncmp(pattern, "feature:", 8) == 0) {
        const cJSON *function =
            cJSON_GetObjectItem(cJSON_GetObjectItem(cases, "functions"),
                                cJSON_GetStringValue(cJSON_GetObjectItem(kase, "function")));
        const cJSON *feature;
        cJSON_ArrayForEach(feature, cJSON_GetObjectItem(function, "features")) {
            if (strcmp(cJSON_GetStringValue(feature), pattern + 8) == 0) {
                return true;
            }
        }
        return false;
    }
    return globMatches(pattern, cJSON_GetStringValue(cJSON_GetObjectItem(kase, "name")));
}

static void writeLine(FILE *report, cJSON *line) {
    char *text = cJSON_PrintUnformatted(line);
    fprintf(report, "%s\n", text);
    fflush(report);
    cJSON_free(text);
    cJSON_Delete(line);
}

static cJSON *readJson(const char *path) {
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

int main(int argc, char **argv) {
    const char *libraryPath = NULL, *shapesPath = NULL, *reportPath = NULL, *after = NULL;
    for (int i = 1; i < argc; i += 2) {
        const char **option = strcmp(argv[i], "--library") == 0  ? &libraryPath
                              : strcmp(argv[i], "--shapes") == 0 ? &shapesPath
                              : strcmp(argv[i], "--report") == 0 ? &reportPath
                              : strcmp(argv[i], "--after") == 0  ? &after
                                                                 : NULL;
        if (option == NULL || i + 1 >= argc) {
            fprintf(stderr, "usage: %s --library PATH --shapes PATH --report PATH [--after CASE]\n",
                    argv[0]);
            return 2;
        }
        *option = argv[i + 1];
    }
    if (libraryPath == NULL || shapesPath == NULL || reportPath == NULL) {
        fprintf(stderr, "%s: --library, --shapes and --report are needed\n", argv[0]);
        return 2;
    }
    if ((cases = readJson(shapesPath)) == NULL) {
        return 2;
    }
    if (cJSON_GetNumberValue(cJSON_GetObjectItem(cases, "format")) != 1) {
        fprintf(stderr, "%s: this runner reads format 1\n", shapesPath);
        return 2;
    }
    charSigned = cJSON_IsTrue(cJSON_GetObjectItem(cases, "char_signed"));
    if ((library = ffirefOpen(libraryPath)) == NULL) {
        return 2;
    }
    seenFunction = ffirefSymbol(library, cJSON_GetStringValue(cJSON_GetObjectItem(cases, "seen")));
    if (seenFunction == NULL ||
        ffi_prep_cif(&seenCif, FFI_DEFAULT_ABI, 0, &ffi_type_pointer, NULL) != FFI_OK) {
        fprintf(stderr, "%s: no %s\n", libraryPath,
                cJSON_GetStringValue(cJSON_GetObjectItem(cases, "seen")));
        return 2;
    }
    FILE *report = fopen(reportPath, "w");
    if (report == NULL) {
        fprintf(stderr, "cannot write %s\n", reportPath);
        return 2;
    }

    cJSON *first = cJSON_CreateObject();
    cJSON_AddStringToObject(first, "ffi_version", FFIREF_LIBFFI_VERSION);
    cJSON *declared = cJSON_AddObjectToObject(first, "skips");
    for (const struct Skip *skip = skips; skip->pattern != NULL; ++skip) {
        cJSON_AddStringToObject(declared, skip->pattern, skip->reason);
    }
    writeLine(report, first);

    bool started = after == NULL;
    const cJSON *kase;
    cJSON_ArrayForEach(kase, cJSON_GetObjectItem(cases, "cases")) {
        const char *name = cJSON_GetStringValue(cJSON_GetObjectItem(kase, "name"));
        if (!started) {
            started = strcmp(name, after) == 0;
            continue;
        }
        cJSON *line = cJSON_CreateObject();
        cJSON_AddStringToObject(line, "case", name);
        const struct Skip *skip = skips;
        while (skip->pattern != NULL && !matches(skip->pattern, kase)) {
            ++skip;
        }
        if (skip->pattern != NULL) {
            cJSON_AddStringToObject(line, "status", "skip");
            cJSON_AddStringToObject(line, "reason", skip->reason);
            writeLine(report, line);
            continue;
        }
        char reason[256] = "";
        cJSON *called = cJSON_CreateObject();
        if (call(kase, called, reason, sizeof reason) == 0) {
            cJSON_AddStringToObject(line, "status", "called");
            for (cJSON *item = called->child; item != NULL; item = called->child) {
                cJSON_AddItemToObject(line, item->string, cJSON_DetachItemViaPointer(called, item));
            }
        } else {
            cJSON_AddStringToObject(line, "status", "error");
            cJSON_AddStringToObject(line, "reason", reason);
        }
        cJSON_Delete(called);
        writeLine(report, line);
    }
    fclose(report);
    cJSON_Delete(cases);
    return 0;
}
