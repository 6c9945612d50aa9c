#ifndef MIRELO_ROUTE_BODY_H
#define MIRELO_ROUTE_BODY_H

#include <initializer_list>
#include <string>
#include <vector>

#include "cjson/cJSON.h"

// The body rules shared by the control routes:
//  1. key check: every required name occurs in the raw body text
//     (case-sensitive substring; inside another name or a value counts too);
//  2. the body is parsed as JSON, members are looked up ignoring case, the
//     first match counts;
//  3. value kinds: text (JSON string), number (integer part; true is 1, any
//     other kind 0), numeric text (JSON string read as atoi reads it, but a
//     number beyond int's range stays beyond every range check instead of
//     wrapping: "4294967297" is never channel 1), channel list (array of
//     numeric texts).
// A failed check makes the route send nothing and return -1 (503 page).
// The two refusals of a route: a failed key check ("Json Error!") and a
// failed value check ("Json vale Error!"); each logs and answers -1.
int RouteKeyError();
int RouteValueError();

class RouteBody {
public:
    // Step 1.
    static bool hasKeys(const char *body, std::initializer_list<const char *> keys);
    // A numeric text's value: leading white space, a sign and the digits up
    // to the first other character, as atoi reads them; no digits give 0; a
    // value beyond int's range gives INT_MAX or INT_MIN.
    static int IntText(const char *text);

    explicit RouteBody(const char *body);
    ~RouteBody();
    RouteBody(const RouteBody &) = delete;
    RouteBody &operator=(const RouteBody &) = delete;

    bool parsed() const { return m_root != nullptr; }
    cJSON *root() const { return m_root; }
    cJSON *member(const char *name) const;

    // Each answers false when the member is absent or not of its kind.
    bool text(const char *name, std::string &out) const;
    // Like text, into a fixed field of `size` bytes; false when it does not fit.
    bool text(const char *name, char *out, size_t size) const;
    bool number(const char *name, int &out) const;
    bool numericText(const char *name, int &out) const;
    bool channelList(const char *name, std::vector<int> &out) const;

private:
    cJSON *m_root;
};

#endif
