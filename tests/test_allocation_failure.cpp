// SPDX-License-Identifier: MIT
// The library's use of the allocation operators, seen from a replaced global
// operator new and delete: what fillLinkedStructures, fillArray and
// removeDuplicatesFromString request and release, and what happens when an
// allocation fails (the failure reaches the caller, nothing leaks).
//
// This program replaces the global operators and exports them
// (ENABLE_EXPORTS), so the library loaded by path binds to them as well.
#include "library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

enum class Operator { New, NewArray, Delete, DeleteArray };

struct Event {
    Operator kind;
    std::size_t size; // requested bytes; 0 for a release
    void *block;
};

// Only calls made while `watching` is set count; the bookkeeping lives in
// fixed arrays because it runs inside operator new itself.
struct Allocations {
    bool watching = false;
    int failAt = 0; // the allocation number that throws; 0: none does
    int count = 0;
    std::size_t sizes[64] = {};
    void *live[64] = {};
    int liveCount = 0;
    Event events[64] = {};
    int eventCount = 0;
};
Allocations allocations;

// Fills fresh arrays, so that a test sees which of their bytes the library
// wrote.
constexpr unsigned char kFreshArrayByte = 0xA5;

void record(Operator kind, std::size_t size, void *block) {
    if (allocations.eventCount < 64) {
        allocations.events[allocations.eventCount++] = Event{kind, size, block};
    }
}

void *allocate(std::size_t size, Operator kind) {
    if (allocations.watching) {
        ++allocations.count;
        if (allocations.count == allocations.failAt) {
            throw std::bad_alloc();
        }
        if (allocations.count <= 64) {
            allocations.sizes[allocations.count - 1] = size;
        }
    }
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    if (kind == Operator::NewArray) {
        std::memset(block, kFreshArrayByte, size);
    }
    if (allocations.watching) {
        if (allocations.liveCount < 64) {
            allocations.live[allocations.liveCount++] = block;
        }
        record(kind, size, block);
    }
    return block;
}

void deallocate(void *block, Operator kind) noexcept {
    if (allocations.watching) {
        void **end = allocations.live + allocations.liveCount;
        void **found = std::find(allocations.live, end, block);
        if (found != end) {
            *found = *(end - 1);
            --allocations.liveCount;
        }
        if (block != nullptr) {
            record(kind, 0, block);
        }
    }
    std::free(block);
}

void watch(int failAt) {
    allocations = Allocations();
    allocations.failAt = failAt;
    allocations.watching = true;
}

} // namespace

void *operator new(std::size_t size) {
    return allocate(size, Operator::New);
}
void *operator new[](std::size_t size) {
    return allocate(size, Operator::NewArray);
}
void operator delete(void *block) noexcept {
    deallocate(block, Operator::Delete);
}
void operator delete[](void *block) noexcept {
    deallocate(block, Operator::DeleteArray);
}
void operator delete(void *block, std::size_t) noexcept {
    deallocate(block, Operator::Delete);
}
void operator delete[](void *block, std::size_t) noexcept {
    deallocate(block, Operator::DeleteArray);
}

namespace {

TEST(FillLinkedStructures, ReplacedOperatorNewServesTheLibrary) {
    const auto fillLinkedStructures = FFIREF(fillLinkedStructures); // loads outside the count
    LinkedStructure head = {-5, nullptr};
    watch(0);
    fillLinkedStructures(&head);
    allocations.watching = false;

    ASSERT_EQ(allocations.count, 9) << "the library does not call this program's operator new";
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(allocations.sizes[i], sizeof(LinkedStructure)) << "allocation " << i + 1;
    }
    EXPECT_EQ(allocations.liveCount, 9);

    allocations.watching = true;
    int nodes = 0;
    for (LinkedStructure *node = head.next; node != nullptr && nodes < 20; ++nodes) {
        LinkedStructure *next = node->next;
        delete node;
        node = next;
    }
    allocations.watching = false;
    EXPECT_EQ(nodes, 9);
    EXPECT_EQ(allocations.liveCount, 0) << "a node was not allocated by operator new";
}

TEST(FillLinkedStructures, FailedAllocationReachesTheCallerAndLeaksNothing) {
    const auto fillLinkedStructures = FFIREF(fillLinkedStructures);
    for (int failAt = 1; failAt <= 9; ++failAt) {
        LinkedStructure sentinel;
        LinkedStructure head = {-5, &sentinel};
        watch(failAt);
        EXPECT_THROW(fillLinkedStructures(&head), std::bad_alloc)
            << "allocation " << failAt << " failed";
        allocations.watching = false;

        EXPECT_EQ(allocations.count, failAt) << "allocations went on after the failure";
        EXPECT_EQ(allocations.liveCount, 0)
            << allocations.liveCount << " nodes leaked when allocation " << failAt << " failed";
        EXPECT_EQ(head.value, -5) << "the caller's node was written, failure at " << failAt;
        EXPECT_EQ(head.next, &sentinel) << "the caller's node was written, failure at " << failAt;
    }
}

} // namespace

namespace {

// ------------------------------------------------------- fillArray

int32_t storedCount = -1;

void FFIREF_CDECL fillFromStart(int32_t start, int32_t count, int32_t *array) {
    storedCount = count;
    for (int32_t i = 0; i < count; ++i) {
        array[i] = start + i;
    }
}

// Thrown by a callback; it allocates nothing with operator new, so the only
// allocations seen are the library's.
struct CallbackFailure {};

void FFIREF_CDECL throwAfterFilling(int32_t start, int32_t count, int32_t *array) {
    fillFromStart(start, count, array);
    throw CallbackFailure();
}

// The array fillArray works in: one new[] of count * 4 bytes before the
// callback, one delete[] of that same block before it returns, also when the
// callback throws.
TEST(FillArray, AllocatesOneArrayAndReleasesItWithDeleteArray) {
    const auto fillArray = FFIREF(fillArray);
    std::fflush(stdout); // the report lines go to stdout's buffer, not allocated here
    for (const int32_t count : {0, 1, 3, 1000}) {
        for (const bool throws : {false, true}) {
            const std::string name =
                "count " + std::to_string(count) + (throws ? ", callback throws" : "");
            bool thrown = false;
            watch(0);
            try {
                fillArray(5, count, throws ? throwAfterFilling : fillFromStart);
            } catch (const CallbackFailure &) {
                thrown = true;
            }
            allocations.watching = false;
            std::fflush(stdout);

            ASSERT_EQ(allocations.eventCount, 2) << name;
            const Event &allocated = allocations.events[0];
            const Event &released = allocations.events[1];
            EXPECT_EQ(allocated.kind, Operator::NewArray) << name;
            EXPECT_EQ(allocated.size, static_cast<std::size_t>(count) * sizeof(int32_t)) << name;
            EXPECT_EQ(released.kind, Operator::DeleteArray) << name;
            EXPECT_EQ(released.block, allocated.block) << name;
            EXPECT_EQ(allocations.liveCount, 0) << name << ": the array was not released";
            EXPECT_EQ(storedCount, count) << name;
            EXPECT_EQ(thrown, throws) << name << ": the callback's exception did not pass through";
        }
    }
}

// ------------------------------------------------------- removeDuplicatesFromString

// One new[] of exactly length + 1 bytes, handed to the caller; the bytes after
// the terminator are left as the allocation gave them.
TEST(RemoveDuplicatesFromString, RequestsLengthPlusOneBytesAndWritesOnlyWhatItKeeps) {
    const auto removeDuplicatesFromString = FFIREF(removeDuplicatesFromString);
    const struct {
        std::string input, kept;
    } cases[] = {{"", ""}, {"abc", "abc"}, {"mississippi", "mspi"}, {"zzzzz", "z"}};
    for (const auto &c : cases) {
        char *result = nullptr;
        watch(0);
        removeDuplicatesFromString(c.input.c_str(), &result);
        allocations.watching = false;

        ASSERT_EQ(allocations.eventCount, 1) << c.input;
        const Event &allocated = allocations.events[0];
        EXPECT_EQ(allocated.kind, Operator::NewArray) << c.input;
        EXPECT_EQ(allocated.size, c.input.size() + 1) << c.input;
        ASSERT_EQ(result, allocated.block) << c.input;
        EXPECT_EQ(std::string(result), c.kept);
        const std::string untouched(c.input.size() - c.kept.size(),
                                    static_cast<char>(kFreshArrayByte));
        EXPECT_EQ(std::string(result + c.kept.size() + 1, untouched.size()), untouched)
            << c.input << ": bytes after the terminator were written";
        delete[] result;
    }
}

} // namespace
