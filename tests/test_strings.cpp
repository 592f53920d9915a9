// SPDX-License-Identifier: MIT
// removeDuplicatesFromString, findLongest and convert, called through the
// loaded library. Inputs end right before an inaccessible page, so reading
// past a terminator faults; outputs carry guard bytes.
#include "fault_guard.h"
#include "guarded_memory.h"
#include "library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#if !defined(_WIN32)
#include <iconv.h>
#endif
#include <string>
#include <vector>

namespace {

using ffiref_test::BeforeUnmappedPage;
using ffiref_test::Guarded;

// ------------------------------------------------------- removeDuplicatesFromString

std::string everyByteDownThenUp() {
    std::string text;
    for (int byte = 255; byte >= 1; --byte) {
        text += static_cast<char>(byte);
    }
    for (int byte = 1; byte <= 255; ++byte) {
        text += static_cast<char>(byte);
    }
    return text;
}

TEST(RemoveDuplicatesFromString, KeepsTheLastOccurrenceOfEachByteInANewArray) {
    struct Case {
        std::string input, kept;
    };
    const Case cases[] = {
        {"hello", "helo"},
        {"banana", "bna"},
        {"abca", "bca"},
        {"mississippi", "mspi"},
        {"zzzzz", "z"},
        {"", ""},
        {"abc", "abc"},
        {"x", "x"},
        {"aAaA", "aA"}, // case matters
        {"\xE9"
         "a"
         "\xE9",
         "a"
         "\xE9"},                                                   // bytes, not characters
        {"\xC3\xA9t\xC3\xA9", "t\xC3\xA9"},                         // a UTF-8 e-acute is two bytes
        {everyByteDownThenUp(), everyByteDownThenUp().substr(255)}, // every byte value
    };
    for (const Case &c : cases) {
        // The input ends at its terminator, right before an inaccessible page.
        BeforeUnmappedPage input(c.input.size() + 1);
        std::memcpy(input.data(), c.input.c_str(), c.input.size() + 1);

        // The slot's previous content is neither read nor written through.
        char previous[] = "previous";
        Guarded slot(sizeof(char *));
        char *stale = previous;
        std::memcpy(slot.data(), &stale, sizeof stale);

        FFIREF(removeDuplicatesFromString)(input.as<const char>(), slot.as<char *>());

        char *result;
        std::memcpy(&result, slot.data(), sizeof result);
        ASSERT_NE(result, nullptr) << c.input;
        ASSERT_NE(result, previous) << c.input;
        EXPECT_EQ(std::string(result), c.kept) << c.input;
        EXPECT_EQ(std::memcmp(input.data(), c.input.c_str(), c.input.size() + 1), 0)
            << "the input changed";
        EXPECT_STREQ(previous, "previous");
        EXPECT_TRUE(slot.intact());
        delete[] result; // the caller owns it; valgrind checks the pairing
    }
}

TEST(RemoveDuplicatesFromString, HandsOutAFreshArrayOnEveryCall) {
    char *first = nullptr;
    char *second = nullptr;
    FFIREF(removeDuplicatesFromString)("abca", &first);
    FFIREF(removeDuplicatesFromString)("abca", &second);
    EXPECT_NE(first, second);
    EXPECT_STREQ(first, "bca");
    EXPECT_STREQ(second, "bca");
    delete[] first;
    delete[] second;
}

// ------------------------------------------------------- wide string lists

// A wide string list (the strings end to end, each with its zero, closed by
// an empty string) that ends right before an inaccessible page.
class WideList {
  public:
    explicit WideList(const std::vector<std::wstring> &strings)
        : page_((characters(strings) + 1) * sizeof(wchar_t)) {
        wchar_t *at = page_.as<wchar_t>();
        for (const std::wstring &text : strings) {
            std::wmemcpy(at, text.c_str(), text.size() + 1);
            at += text.size() + 1;
        }
        *at = L'\0';
    }

    // Wide characters before the closing empty string.
    static std::size_t characters(const std::vector<std::wstring> &strings) {
        std::size_t total = 0;
        for (const std::wstring &text : strings) {
            total += text.size() + 1;
        }
        return total;
    }

    wchar_t *get() const {
        return page_.as<wchar_t>();
    }

  private:
    BeforeUnmappedPage page_;
};

std::string describe(const std::vector<std::wstring> &strings) {
    std::string text = "{";
    for (const std::wstring &string : strings) {
        text += (text.size() > 1 ? ", " : "") + std::to_string(string.size()) + " chars \"";
        for (wchar_t c : string.substr(0, 8)) {
            text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
        }
        text += string.size() > 8 ? "...\"" : "\"";
    }
    return text + "}";
}

// The result buffer holds 100 wide characters: the answer's terminator must
// lie within them.
std::wstring boundedText(const wchar_t *result) {
    const wchar_t *end = std::find(result, result + 100, L'\0');
    return end == result + 100 ? std::wstring(L"<not terminated>") : std::wstring(result, end);
}

// Whether text starts with prefix. Not std::wstring's own comparison: valgrind
// does not know glibc's vectorised wmemcmp and reports its wide reads.
bool startsWith(const std::wstring &text, const std::wstring &prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin());
}

bool sameText(const std::wstring &a, const std::wstring &b) {
    return a.size() == b.size() && startsWith(a, b);
}

// ------------------------------------------------------- findLongest

TEST(FindLongest, CopiesTheFirstLongestStringIntoItsOwnBuffer) {
    struct Case {
        std::vector<std::wstring> strings;
        std::wstring longest;
    };
    const Case cases[] = {
        {{}, L""},
        {{L"ab", L"xyz", L"fg"}, L"xyz"},
        {{L"abc", L"de", L"xyz"}, L"abc"}, // ties go to the first
        {{L"x", L"yy", L"zzz"}, L"zzz"},
        {{L"only"}, L"only"},
        {{L"\u00e9\u20ac\U0001F600", L"ab"}, L"\u00e9\u20ac\U0001F600"},
        {{std::wstring(98, L'n'), std::wstring(99, L'm'), std::wstring(99, L'o')},
         std::wstring(99, L'm')},
    };
    const wchar_t *buffer = FFIREF(findLongest)(WideList({L"first"}).get());
    for (const Case &c : cases) {
        WideList list(c.strings);
        const wchar_t *result = FFIREF(findLongest)(list.get());
        EXPECT_EQ(result, buffer) << "the result moved";
        // The answer is a copy: the caller may change its list afterwards.
        std::wmemset(list.get(), L'#', WideList::characters(c.strings));
        EXPECT_PRED2(sameText, boundedText(result), c.longest) << describe(c.strings);
    }
}

TEST(FindLongest, EachCallReplacesTheAnswerAtTheSameAddress) {
    const wchar_t *first = FFIREF(findLongest)(WideList({L"abcdef", L"gh"}).get());
    EXPECT_PRED2(sameText, boundedText(first), L"abcdef");
    const wchar_t *second = FFIREF(findLongest)(WideList({L"x"}).get());
    EXPECT_EQ(second, first);
    EXPECT_PRED2(sameText, boundedText(second), L"x"); // terminated, not x plus the old tail
    const wchar_t *third = FFIREF(findLongest)(WideList({}).get());
    EXPECT_EQ(third, first);
    EXPECT_PRED2(sameText, boundedText(third), L"");
}

TEST(FindLongest, CutsOverlongStringsToTheBufferAndWalksTheWholeList) {
    // Beyond 99 wide characters the answer is cut to 99, a prefix of a string
    // that long; nothing outside the library's buffers is written, and the
    // list is walked to its end (which lies before an inaccessible page).
    const std::wstring a100(100, L'a'), b150(150, L'b'), c300(300, L'c');
    const std::vector<std::wstring> cases[] = {
        {a100},
        {b150, std::wstring(50, L'd')},
        {c300, std::wstring(99, L'e')},
        {std::wstring(50, L'd'), c300, L"xyz"},
        {L"ab", a100, b150, c300, L"xyz"},
        {std::wstring(99, L'e'), a100},
        {std::wstring(98, L'f'), c300, a100},
    };
    for (const std::vector<std::wstring> &strings : cases) {
        const std::wstring result = boundedText(FFIREF(findLongest)(WideList(strings).get()));
        EXPECT_EQ(result.size(), 99u) << describe(strings);
        const bool prefix = std::any_of(strings.begin(), strings.end(), [&](const auto &text) {
            return text.size() >= 99 && startsWith(text, result);
        });
        EXPECT_TRUE(prefix) << describe(strings) << ": not a prefix of a string of 99 or more";

        // The buffers still work for a list within the limit.
        EXPECT_PRED2(sameText, boundedText(FFIREF(findLongest)(WideList({L"ab", L"xyz"}).get())),
                     L"xyz");
    }
}

// ------------------------------------------------------- convert

// The build makes the locales the tests use (of the target's byte order) in
// FFIREF_LOCALE_DIR, and may name the target's character set converters in
// FFIREF_GCONV_DIR. The C library reads both variables when it first needs
// them, so this runs before any locale or converter is asked for.
void useTheBuildsLocaleFiles() {
#if defined(FFIREF_LOCALE_DIR)
    setenv("LOCPATH", FFIREF_LOCALE_DIR, 0);
#endif
#if defined(FFIREF_GCONV_DIR)
    setenv("GCONV_PATH", FFIREF_GCONV_DIR, 0);
#endif
}

// Sets LC_CTYPE for the length of a test and restores the previous one.
class CtypeLocale {
  public:
    explicit CtypeLocale(const char *name) : saved_(std::setlocale(LC_CTYPE, nullptr)) {
        useTheBuildsLocaleFiles();
        const char *set = std::setlocale(LC_CTYPE, name);
        active_ = set != nullptr ? set : "";
    }
    CtypeLocale(const CtypeLocale &) = delete;
    CtypeLocale &operator=(const CtypeLocale &) = delete;
    ~CtypeLocale() {
        std::setlocale(LC_CTYPE, saved_.c_str());
    }

    // The locale's name as setlocale reports it; empty when it was refused.
    const std::string &active() const {
        return active_;
    }

  private:
    std::string saved_;
    std::string active_;
};

// Runs convert on the list into an output of exactly its size, with guards,
// and returns what was written; "<overflow>" when a guard byte changed.
std::string converted(const std::vector<std::wstring> &strings) {
    const std::size_t size = WideList::characters(strings);
    WideList list(strings);
    Guarded output(size);
    FFIREF(convert)(list.get(), output.as<char>());
    if (!output.intact()) {
        return "<overflow>";
    }
    return std::string(output.as<char>(), size);
}

std::string joined(const std::vector<std::string> &strings) {
    std::string bytes;
    for (const std::string &text : strings) {
        bytes += text;
        bytes += '\0';
    }
    return bytes;
}

TEST(Convert, WritesEachStringAtItsOffsetAndNothingAfterTheLast) {
    CtypeLocale locale("C");
    struct Case {
        std::vector<std::wstring> strings;
        std::vector<std::string> bytes;
    };
    const Case cases[] = {
        {{L"x"}, {"x"}},
        {{L"ab", L"xyz", L"q"}, {"ab", "xyz", "q"}}, // q at offset 7; offset 9 is a guard
        {{L"ab", L"xyz"}, {"ab", "xyz"}},
        {{L"\x01~ \x7F", L"A"}, {"\x01~ \x7F", "A"}},
        {{std::wstring(99, L'w'), L"v"}, {std::string(99, 'w'), "v"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(converted(c.strings), joined(c.bytes)) << describe(c.strings);
    }
}

TEST(Convert, WritesNothingForAnEmptyList) {
    // The output is the inaccessible page itself: any write faults.
    BeforeUnmappedPage unwritable(0);
    EXPECT_TRUE(ffiref_test::runsWithoutFault([&] {
        FFIREF(convert)(WideList({}).get(), unwritable.as<char>());
    })) << "convert wrote to the output of an empty list";
    // A writable output keeps every byte.
    Guarded output(4, 0, 0x5A);
    FFIREF(convert)(WideList({}).get(), output.as<char>());
    EXPECT_EQ(std::string(output.as<char>(), 4), std::string(4, '\x5A'));
    EXPECT_TRUE(output.intact());
}

// What convert writes, written out by hand for each locale: an ASCII
// character is its own byte, another character its one-byte form where the
// locale has one, else '?'; each string takes exactly length + 1 bytes at its
// offset, overlong strings too. `ascii` is the C and C.UTF-8 locales of glibc,
// `latin1` an ISO-8859-1 locale (and the C locale of the Windows C runtime,
// which maps U+0000 to U+00FF onto their own bytes).
struct NarrowCase {
    std::vector<std::wstring> strings;
    std::vector<std::string> ascii, latin1;
};

std::vector<NarrowCase> narrowCases() {
    // Outside the Basic Multilingual Plane: one wide character, or on Windows
    // two UTF-16 units, each without a one-byte form.
    const std::string nonBmp(sizeof(wchar_t) == 2 ? 2 : 1, '?');
    std::wstring mixed150(150, L'm');
    mixed150[0] = L'\u00e9';
    mixed150[99] = L'\u20ac';
    mixed150[149] = L'\u00e9';
    const std::string m98(98, 'm'), m49(49, 'm');
    const std::string ascii150 = "?" + m98 + "?" + m49 + "?";
    const std::string latin150 = "\xE9" + m98 + "?" + m49 + "\xE9";
    const std::string c300(300, 'c'), d99(99, 'd');
    return {
        {{L"caf\u00e9", L"x"}, {"caf?", "x"}, {"caf\xE9", "x"}},
        {{L"\u20ac", L"ab"}, {"?", "ab"}, {"?", "ab"}},
        {{L"a\u00e9b\u20acc", L"\U0001F600", L"z"},
         {"a?b?c", nonBmp, "z"},
         {"a\xE9"
          "b?c",
          nonBmp, "z"}},
        {{L"\u00e9\u00e9\u00e9"}, {"???"}, {"\xE9\xE9\xE9"}},
        {{L"\u0080\u00ff\u0100", L"\u00e9"}, {"???", "?"}, {"\x80\xFF?", "\xE9"}},
        {{std::wstring(100, L'a'), L"b"},
         {std::string(100, 'a'), "b"},
         {std::string(100, 'a'), "b"}},
        {{L"xy", mixed150, L"z"}, {"xy", ascii150, "z"}, {"xy", latin150, "z"}},
        {{std::wstring(300, L'c'), std::wstring(99, L'd'), mixed150, L"\u20ac"},
         {c300, d99, ascii150, "?"},
         {c300, d99, latin150, "?"}},
    };
}

void expectNarrowedIn(const char *name, bool latin1) {
    CtypeLocale locale(name);
    ASSERT_FALSE(locale.active().empty())
        << "no " << name << " locale: the build makes it in its locale folder";
    for (const NarrowCase &c : narrowCases()) {
        EXPECT_EQ(converted(c.strings), joined(latin1 ? c.latin1 : c.ascii))
            << name << ": " << describe(c.strings);
        EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), locale.active())
            << "the library changed the locale";
    }
}

#if defined(_WIN32)
TEST(Convert, InTheCLocaleOfWindowsLatin1CharactersAreTheirOwnBytes) {
    expectNarrowedIn("C", true);
}
#else
TEST(Convert, InTheCLocaleEveryNonAsciiCharacterBecomesAQuestionMark) {
    expectNarrowedIn("C", false);
}

TEST(Convert, InUtf8EveryNonAsciiCharacterBecomesAQuestionMark) {
    expectNarrowedIn("C.UTF-8", false);
}

TEST(Convert, InLatin1TheLatin1CharactersAreTheirOwnBytes) {
    // The C library converts ISO-8859-1 with a loadable module, which the
    // cross C libraries of some ABIs lack; without it no program there can
    // narrow to Latin-1.
    useTheBuildsLocaleFiles();
    const iconv_t converter = iconv_open("ISO-8859-1", "WCHAR_T");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        GTEST_SKIP() << "this C library has no ISO-8859-1 converter (no gconv module)";
    }
    iconv_close(converter);
    expectNarrowedIn("en_US.ISO-8859-1", true);
}
#endif

} // namespace
