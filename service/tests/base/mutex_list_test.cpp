/*
 * Exercises CMutex and List<int *> through their public calls only. Four threads do an unguarded
 * read-then-write of a shared counter between Lock and Unlock, so any lost update leaves the total
 * below 400000. The list tests build each list by appending, read it back in index order, and
 * check how insert and remove treat indexes at, past and before the ends, that at answers null
 * outside the range, and that removal leaves the items untouched.
 */
#include "CMutex.h"
#include "List.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(CMutexTest, SerialisesThreads)
{
    CMutex lock;
    long counter = 0;  // deliberately not atomic
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) {
                lock.Lock();
                // Reading and writing in two steps widens the race, so a lock that let two threads
                // in at once would lose increments.
                long v = counter;
                counter = v + 1;
                lock.Unlock();
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(counter, 400000);
}

TEST(CMutexTest, DeletableThroughBasePointer)
{
    struct Entry : CMutex {
        int value = 0;
    };
    CMutex *m = new Entry;
    m->Lock();
    m->Unlock();
    // The delete goes through CMutex *, so it is well defined only when that destructor reaches
    // Entry's.
    delete m;
}

using Items = std::vector<int *>;

Items Contents(const List<int *> &list)
{
    Items out;
    for (int i = 0; i < list.length(); ++i) out.push_back(list.at(i));
    return out;
}

TEST(ListTest, InsertAndRemoveByPosition)
{
    int a = 1, b = 2, c = 3, x = 9;
    enum Op { Insert, Remove };
    struct Case {
        const char *name;
        Items initial;
        Op op;
        int index;
        Items expected;
    } cases[] = {
        {"append", {&a, &b}, Insert, -1, {&a, &b, &x}},
        {"prepend", {&a, &b}, Insert, 0, {&x, &a, &b}},
        {"append to empty", {}, Insert, -1, {&x}},
        {"prepend to empty", {}, Insert, 0, {&x}},
        {"positive index on empty", {}, Insert, 5, {&x}},
        {"positive index inside", {&a, &b, &c}, Insert, 1, {&a, &x, &b, &c}},
        {"positive index past end", {&a, &b}, Insert, 7, {&a, &b, &x}},
        {"other negative appends", {&a, &b}, Insert, -5, {&a, &b, &x}},
        {"remove first", {&a, &b, &c}, Remove, 0, {&b, &c}},
        {"remove middle", {&a, &b, &c}, Remove, 1, {&a, &c}},
        {"remove last", {&a, &b, &c}, Remove, 2, {&a, &b}},
        {"remove past end", {&a, &b, &c}, Remove, 3, {&a, &b, &c}},
        {"remove negative", {&a, &b, &c}, Remove, -1, {&a, &b, &c}},
        {"remove from empty", {}, Remove, 0, {}},
    };
    // Per the table, any negative index or one past the end appends on insert, while remove
    // outside 0 to length-1 changes nothing.
    for (const Case &k : cases) {
        List<int *> list;
        for (int *p : k.initial) list.insert(-1, p);
        EXPECT_EQ(Contents(list), k.initial) << k.name;
        if (k.op == Insert)
            list.insert(k.index, &x);
        else
            list.remove(k.index);
        EXPECT_EQ(list.length(), static_cast<int>(k.expected.size())) << k.name;
        EXPECT_EQ(Contents(list), k.expected) << k.name;
    }
}

TEST(ListTest, AtOutsideRangeAnswersNull)
{
    int a = 1, b = 2;
    List<int *> list;
    EXPECT_EQ(list.length(), 0);
    EXPECT_EQ(list.at(0), nullptr);
    list.insert(-1, &a);
    list.insert(-1, &b);
    // -2147483647 - 1 spells INT_MIN, because the literal 2147483648 does not fit in int.
    for (int index : {-1, 2, 3, 1000, -2147483647 - 1, 2147483647}) EXPECT_EQ(list.at(index), nullptr) << index;
    EXPECT_EQ(list.at(1), &b);
}

TEST(ListTest, NeverFreesItems)
{
    // The items live on the stack and in a vector: freeing any of them would
    // be caught by the sanitizer build.
    std::vector<int> owned(50);
    int onStack = 0;
    {
        List<int *> list;
        for (int &v : owned) list.insert(-1, &v);
        // 50 appended plus onStack in front make 51; trimming to 25 keeps onStack and
        // owned[0..23], and remove(0) then leaves owned[0] first.
        list.insert(0, &onStack);
        while (list.length() > 25) list.remove(list.length() - 1);
        list.remove(0);
        EXPECT_EQ(list.at(0), &owned[0]);
    }
    owned[49] = 7;
    EXPECT_EQ(owned[49], 7);
}

}  // namespace
