#ifndef CMS_TEST_ADDRESS_CLASSES_H
#define CMS_TEST_ADDRESS_CLASSES_H

// Private IPv4 ranges and their neighbours, for the private-address tests of
// both peer-to-peer generations: each is also checked as a dual-stack
// socket reports it ("::ffff:" and the dotted text).

#include <string>
#include <vector>

namespace cms {
namespace test {

struct AddressClass {
    const char *ip;
    bool is_private;
};

inline const std::vector<AddressClass> &PrivateIpv4Table()
{
    static const std::vector<AddressClass> table = {
        {"10.0.0.0", true},         {"10.0.0.1", true},         {"10.255.255.255", true}, {"9.255.255.255", false},
        {"11.0.0.0", false},        {"100.0.0.1", false},       {"101.0.0.9", false},     {"104.16.1.1", false},
        {"109.255.255.255", false}, {"172.16.0.0", true},       {"172.17.0.1", true},     {"172.24.9.9", true},
        {"172.31.255.255", true},   {"172.15.255.255", false},  {"172.32.0.0", false},    {"172.160.0.1", false},
        {"172.165.4.4", false},     {"172.169.255.255", false}, {"192.168.0.0", true},    {"192.168.255.255", true},
        {"192.167.255.255", false}, {"192.169.0.0", false},     {"127.0.0.1", false},     {"203.0.113.9", false},
    };
    return table;
}

inline std::string Mapped(const char *ip) { return std::string("::ffff:") + ip; }

}  // namespace test
}  // namespace cms

#endif
