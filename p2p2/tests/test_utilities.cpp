// Utilities: error codes, lists, locks, address forms.

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

#include "address_classes.h"
#include "ozk_error.h"
#include "ozk_misc.h"
#include "ozk_mutex.h"
#include "ozk_object.h"
#include "tlist.h"
#include "zolt_address.h"
#include "zolt_lan_search.h"

namespace {

// Each row pairs a system errno with the library code tos_convert_error must return. Any errno
// without a row of its own, including 0 and the out-of-range 4096, gets the same catch-all code
// that ECHRNG gets, so that value also means "not mapped".
TEST(Errors, SystemErrorsMapByName)
{
    struct Case {
        int err;
        int code;
    } cases[] = {
        {EINVAL, -17826069},        // same number everywhere
        {ENOMEM, -17826059},        // the library's own "no memory"
        {EAGAIN, -17826058},        // 11 here, 35 in the table's numbering: k 10
        {EDEADLK, -17826082},       // 35 here, 11 there: k 34
        {ECONNREFUSED, -17826156},  // 111 here, 61 there: k 108
        {ENETUNREACH, -17826146},   // 101 here, 51 there: k 98
        {EINPROGRESS, -17826160},   // 115 here, 36 there: k 112
        {ETIMEDOUT, -17826155},     // 110 here, 60 there: k 107
        {EOPNOTSUPP, -17826140},    // 95 here, 102 there: k 92
        {ENOTEMPTY, -17826086},     // 39 here, 66 there: k 38
        {ECHRNG, -17826173},        // no counterpart in the table
        {0, -17826173},
        {4096, -17826173},
    };
    // Several rows share one expected code, so the streamed errno names the failing row.
    for (const Case &c : cases) EXPECT_EQ(c.code, tos_convert_error(c.err)) << "errno " << c.err;
    // Zero gives its own name; the nonzero check uses the code the EINVAL row produces.
    EXPECT_STREQ("TERROR_OK", terror_to_string(0));
    EXPECT_STREQ("PELK ERROR", terror_to_string(-17826069));
}

// Builds a,b,c,d through every insert path and checks the order by walking next pointers. The list
// keeps the callers' pointers as node data (order[0] is &a itself), so the four ints must outlive
// l.
TEST(Lists, InsertRemoveFindAndErrors)
{
    int a = 1, b = 2, c = 3, d = 4;
    // A null list is refused with an error code, and its length reads zero.
    EXPECT_EQ(TERROR_INVALID_ARGUMENT, tlistAppend(nullptr, &a));
    EXPECT_EQ(0u, tlistLength(nullptr));
    TList *l = tlistNew();
    ASSERT_NE(nullptr, l);
    // Inserting at 0 works even on an empty list, but inserting at an index equal to the length
    // (1, with one node) is refused. Appending goes through tlistAppend.
    EXPECT_EQ(0, tlistInsert(l, &b, 0));                     // position 0 of an empty list prepends
    EXPECT_EQ(TERROR_LIST_POSITION, tlistInsert(l, &c, 1));  // at the length
    EXPECT_EQ(0, tlistAppend(l, &d));
    // With b,d in the list, inserting at 1 gives b,c,d, and the prepend below gives a,b,c,d.
    EXPECT_EQ(0, tlistInsert(l, &c, 1));  // before the node at 1
    EXPECT_EQ(0, tlistPrepend(l, &a));
    ASSERT_EQ(4u, tlistLength(l));
    int *order[4];
    int i = 0;
    // order has room for exactly four entries; the ASSERT_EQ on the length above keeps the walk
    // inside it.
    for (TListNode *n = tlistHead(l); n; n = n->next) order[i++] = static_cast<int *>(n->data);
    EXPECT_EQ(&a, order[0]);
    EXPECT_EQ(&b, order[1]);
    EXPECT_EQ(&c, order[2]);
    EXPECT_EQ(&d, order[3]);
    EXPECT_EQ(&d, tlistTail(l)->data);
    EXPECT_EQ(&c, tlistAtIndex(l, 2)->data);
    // An index equal to the length returns a null node, not an error code.
    EXPECT_EQ(nullptr, tlistAtIndex(l, 4));
    // Removal matches by data pointer. A second removal of the same pointer reports
    // TERROR_NOT_FOUND.
    EXPECT_EQ(0, tlistRemove(l, &b));
    EXPECT_EQ(TERROR_NOT_FOUND, tlistRemove(l, &b));
    EXPECT_EQ(nullptr, tlistFind(l, &b));
    EXPECT_EQ(&a, tlistHead(l)->data);
    EXPECT_EQ(&c, tlistHead(l)->next->data);
    // The prev link of c leads back to a, so removing b relinked both directions.
    EXPECT_EQ(&a, tlistHead(l)->next->prev->data);
    int sum = 0;
    // tlistForeach hands each node's data and the user pointer to the callback. With b removed the
    // sum is 1+3+4 = 8.
    tlistForeach(
        l, [](void *data, void *user) { *static_cast<int *>(user) += *static_cast<int *>(data); }, &sum);
    EXPECT_EQ(1 + 3 + 4, sum);
    EXPECT_EQ(TERROR_INVALID_ARGUMENT, tlistRemoveNode(l, nullptr));
    // tlistRemoveall empties the list but leaves it usable; tlistDestroy then releases it.
    EXPECT_EQ(0, tlistRemoveall(l));
    EXPECT_EQ(0u, tlistLength(l));
    EXPECT_EQ(nullptr, tlistHead(l));
    EXPECT_EQ(0, tlistDestroy(l));
}

TEST(Locks, NamedRecursiveMutex)
{
    OzkMutex m;
    // Zeroing first makes the initialized field read 0, so the lock below sees a never-initialised
    // mutex and returns -1.
    memset(&m, 0, sizeof m);
    EXPECT_EQ(-1, ozk_mutex_lock(&m, 1));  // never initialised
    ASSERT_EQ(0, ozk_mutex_init(&m, "test-lock"));
    EXPECT_STREQ("test-lock", m.name);
    EXPECT_EQ(0, ozk_mutex_lock(&m, 1));
    // A second argument of 0 makes the call return EBUSY instead of waiting, as the other thread
    // shows. The owning thread still succeeds, because the mutex is recursive.
    EXPECT_EQ(0, ozk_mutex_lock(&m, 0));  // recursive
    int other = 0;
    // The join comes before the check, so other holds the other thread's result when it is read.
    std::thread([&] { other = ozk_mutex_lock(&m, 0); }).join();
    EXPECT_EQ(EBUSY, other);
    // Two unlocks balance the two locks. After destroy, initialized is 0 and unlock returns -1.
    EXPECT_EQ(0, ozk_mutex_unlock(&m));
    EXPECT_EQ(0, ozk_mutex_unlock(&m));
    EXPECT_EQ(0, ozk_mutex_destroy(&m));
    EXPECT_EQ(0, m.initialized);
    EXPECT_EQ(-1, ozk_mutex_unlock(&m));
}

// TObject_init leaves the object holding one reference. The incRef/decRef pair keeps the count at
// one, and the next decRef drops it to zero and runs the destroy callback.
TEST(Objects, LastReferenceDestroys)
{
    // It is static because a captureless lambda is needed to convert to a function pointer, and
    // that lambda can use a static local without capturing it.
    static int destroyed = 0;
    TObject o;
    TObject_init(&o, nullptr, [](TObject *) { ++destroyed; });
    TObject_incRef(&o);
    TObject_decRef(&o);
    EXPECT_EQ(0, destroyed);
    TObject_decRef(&o);
    EXPECT_EQ(1, destroyed);
    EXPECT_FALSE(TObject_tryIncRef(&o));  // gone: no revival
}

// put_content takes text and a network-order port. get_content writes an IPv4-mapped address in
// full uncompressed IPv6 form with family 1, and a plain IPv4 address in dotted form.
TEST(Addresses, RecordsAndText)
{
    ZoltNetAddr a;
    char text[ZOLT_ADDR_TEXT_MAX];
    uint16_t port;
    uint8_t family;
    ASSERT_EQ(0, zolt_netaddr_put_content("::ffff:192.168.1.1", htons(9000), &a));
    ASSERT_EQ(0, zolt_netaddr_get_content(&a, sizeof text, text, &port, &family));
    EXPECT_STREQ("0000:0000:0000:0000:0000:ffff:c0a8:0101", text);
    EXPECT_EQ(htons(9000), port);
    EXPECT_EQ(1, family);
    ASSERT_EQ(0, zolt_netaddr_put_content("10.1.2.3", htons(1), &a));
    // Null port and family outputs are accepted.
    zolt_netaddr_get_content(&a, sizeof text, text, nullptr, nullptr);
    EXPECT_STREQ("10.1.2.3", text);
    // Text that is not a numeric address is rejected with -46, and so are a record with an unknown
    // family and a null record.
    EXPECT_EQ(-46, zolt_netaddr_put_content("example.invalid", 0, &a));
    a.family = 7;
    EXPECT_EQ(-46, zolt_netaddr_get_content(&a, sizeof text, text, nullptr, nullptr));
    EXPECT_EQ(-46, zolt_netaddr_get_content(nullptr, 0, nullptr, nullptr, nullptr));

    ZoltNetAddr x, y;
    zolt_netaddr_put_content("10.0.0.1", htons(5), &x);
    zolt_netaddr_put_content("10.0.0.1", htons(5), &y);
    // Check_Addr_TheSame returns 0 for equal records and 1 when only the port differs.
    EXPECT_EQ(0, Check_Addr_TheSame(&x, &y));
    y.port = htons(6);
    EXPECT_EQ(1, Check_Addr_TheSame(&x, &y));
}

// zolt_convert_to_IPv4_addr rewrites the buffer in place. It returns 2 after stripping the mapped
// prefix, 0 when the text is already IPv4, 1 for other IPv6 text and -2 for text that is not an
// address.
TEST(Addresses, IPv4FormsOfIPv6)
{
    char host[ZOLT_ADDR_TEXT_MAX];
    strcpy(host, "::ffff:10.0.0.1");
    EXPECT_EQ(2, zolt_convert_to_IPv4_addr(host));
    EXPECT_STREQ("10.0.0.1", host);
    EXPECT_EQ(0, zolt_convert_to_IPv4_addr(host));
    strcpy(host, "fe80::1");
    EXPECT_EQ(1, zolt_convert_to_IPv4_addr(host));
    strcpy(host, "not an address");
    EXPECT_EQ(-2, zolt_convert_to_IPv4_addr(host));

    uint8_t block[16];
    // The 16-byte block starts with the bytes 0 then 2; the later calls read it back.
    make_ipv4_sockaddr(block, "192.0.2.7", 4242);
    EXPECT_EQ(0, block[0]);
    EXPECT_EQ(2, block[1]);
    ZoltNetAddr out;
    ASSERT_EQ(0, zolt_sockaddr_to_ip_addr(block, 1, &out));
    const uint8_t nat64[16] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 7};
    EXPECT_EQ(0, memcmp(nat64, out.addr, 16));
    EXPECT_EQ(1, out.family);
    EXPECT_EQ(htons(4242), out.port);
    ASSERT_EQ(0, zolt_sockaddr_to_ip_addr(block, 0, &out));
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
    EXPECT_EQ(0, memcmp(mapped, out.addr, 16));
    EXPECT_EQ(0, zolt_sockaddr_to_ip_string(block, sizeof host, host));
    EXPECT_STREQ("::ffff:192.0.2.7", host);
    // A null block is refused with -1.
    EXPECT_EQ(-1, zolt_sockaddr_to_ip_addr(nullptr, 0, &out));
}

TEST(Addresses, SocketAddressText)
{
    sockaddr_storage ss;
    // The port goes in network order. ozk_sockaddr_get_content hands it back in host order (8080),
    // while ozk_sockaddr_get_name puts it after the host, with brackets around IPv6 hosts.
    ASSERT_EQ(0, ozk_host_get_sockaddr(nullptr, 1, htons(7000), &ss));
    EXPECT_EQ(AF_INET6, ss.ss_family);  // passive dual-stack any-address
    // A second argument of 5 is refused with -46; 0 with an IPv4 literal yields an IPv4 address.
    EXPECT_EQ(-46, ozk_host_get_sockaddr("127.0.0.1", 5, 0, &ss));
    EXPECT_EQ(TERROR_RESOLVE_FAILED, ozk_host_get_sockaddr("no-such-host.invalid", 1, 0, &ss));
    ASSERT_EQ(0, ozk_host_get_sockaddr("127.0.0.1", 0, htons(8080), &ss));
    char text[64];
    uint16_t port;
    ASSERT_EQ(0, ozk_sockaddr_get_content(reinterpret_cast<sockaddr *>(&ss), sizeof text, text, &port));
    EXPECT_STREQ("127.0.0.1", text);
    EXPECT_EQ(8080, port);
    ozk_sockaddr_get_name(reinterpret_cast<sockaddr *>(&ss), sizeof text, text);
    EXPECT_STREQ("127.0.0.1:8080", text);
    ASSERT_EQ(0, ozk_host_get_sockaddr("::1", 1, htons(53), &ss));
    ozk_sockaddr_get_name(reinterpret_cast<sockaddr *>(&ss), sizeof text, text);
    EXPECT_STREQ("[::1]:53", text);
    uint8_t block[16];
    // An octet above 255 fails the text-to-binary conversion.
    EXPECT_EQ(-46, ozk_ipaddr_str2bin("300.1.1.1", block));
    EXPECT_EQ(0, ozk_lookup_hostname("127.0.0.1", block));
    // ipAddrInt2Str takes the address in network order.
    EXPECT_STREQ("127.0.0.1", ipAddrInt2Str(htonl(0x7F000001)));
}

// Decided by number, for IPv4 text and as the dual-stack socket reports an
// IPv4 sender: 172.17-31 are private, 100-109 and 172.160-169 are not.
TEST(Addresses, PrivateAddresses)
{
    // Each table row is checked twice, as plain text and in the mapped form Mapped builds, and
    // both must give the same answer.
    for (const auto &c : cms::test::PrivateIpv4Table()) {
        EXPECT_EQ(c.is_private ? 1 : 0, IsPrivateIP(c.ip)) << c.ip;
        EXPECT_EQ(c.is_private ? 1 : 0, IsPrivateIP(cms::test::Mapped(c.ip).c_str())) << cms::test::Mapped(c.ip);
    }
    const char *private_ones[] = {"fe80::1", "fe80::1%eth0"};
    // Loopback ::1, documentation addresses, the empty string and a host name all count as not
    // private. Link-local fe80 counts as private with or without a scope suffix.
    const char *public_ones[] = {"2001:db8::1", "2001:db8::c0a8:101", "::1", "", "host.invalid"};
    for (const char *h : private_ones) EXPECT_EQ(1, IsPrivateIP(h)) << h;
    for (const char *h : public_ones) EXPECT_EQ(0, IsPrivateIP(h)) << h;
    EXPECT_EQ(0, IsPrivateIP(nullptr));
}

// A thread name is limited to 16 bytes including the terminator, so the 16-character name loses
// its last character. Setting the name inside a fresh thread leaves the test runner's thread name
// alone, and the join comes before name is read.
TEST(Threads, NamesAreCutToTheSystemLimit)
{
    char name[32] = {};
    std::thread([&] {
        pelk_platform_set_thread_name("zolt_rslvmtr_new");  // 16 characters
        pthread_getname_np(pthread_self(), name, sizeof name);
    }).join();
    EXPECT_STREQ("zolt_rslvmtr_ne", name);
}

}  // namespace
