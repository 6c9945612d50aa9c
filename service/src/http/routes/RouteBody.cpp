/*
 * Holds the body checks that the control routes share. A route first runs hasKeys on the raw text,
 * then builds a RouteBody, which owns the cJSON tree for its lifetime, checks parsed(), and
 * fetches members with the typed readers. Every reader goes through member(), so a body that
 * failed to parse makes every read fail. numericText and channelList turn JSON strings into ints
 * through IntText.
 */
#include "RouteBody.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "CLog.h"

int RouteKeyError()
{
    CMS_LOG_ERROR("Json Error!\n");
    return -1;
}

int RouteValueError()
{
    CMS_LOG_ERROR("Json vale Error!\n");
    return -1;
}

// This is a plain substring test on the raw text, so it passes more than real member names. For
// example, the key "port" is found in a body whose only member is "report". The parsed readers
// must still confirm each member.
bool RouteBody::hasKeys(const char *body, std::initializer_list<const char *> keys)
{
    if (body == nullptr) return false;
    for (const char *key : keys) {
        if (strstr(body, key) == nullptr) return false;
    }
    return true;
}

int RouteBody::IntText(const char *text)
{
    // A null text reads as 0, the same as a text without digits.
    if (!text) return 0;
    long long v = strtoll(text, nullptr, 10);  // saturates where atoi wraps
    // strtoll saturates at LLONG_MAX, so "4294967297" becomes INT_MAX here rather than a small
    // wrapped value that could pass a range check.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}

// A null body builds no tree, so parsed() is false. cJSON_Delete in the destructor does nothing
// with a null tree.
RouteBody::RouteBody(const char *body) : m_root(body ? cJSON_Parse(body) : nullptr) {}

RouteBody::~RouteBody() { cJSON_Delete(m_root); }

cJSON *RouteBody::member(const char *name) const { return m_root ? cJSON_GetObjectItem(m_root, name) : nullptr; }

bool RouteBody::text(const char *name, std::string &out) const
{
    cJSON *m = member(name);
    if (!cJSON_IsString(m) || m->valuestring == nullptr) return false;
    out = m->valuestring;
    return true;
}

bool RouteBody::text(const char *name, char *out, size_t size) const
{
    std::string s;
    // The field needs room for the terminator. With size 64, a 63-character string fits and a
    // 64-character one is refused. The copy of s.size()+1 bytes includes the NUL.
    if (!text(name, s) || size == 0 || s.size() >= size) return false;
    memcpy(out, s.c_str(), s.size() + 1);
    return true;
}

bool RouteBody::number(const char *name, int &out) const
{
    cJSON *m = member(name);
    if (m == nullptr) return false;
    // This returns true for any member that is present. A string, null, false or object member
    // yields 0, so a caller that needs a real number must check the kind itself.
    out = cJSON_IsNumber(m) ? m->valueint : cJSON_IsTrue(m) ? 1 : 0;
    return true;
}

bool RouteBody::numericText(const char *name, int &out) const
{
    std::string s;
    if (!text(name, s)) return false;
    out = IntText(s.c_str());
    return true;
}

bool RouteBody::channelList(const char *name, std::vector<int> &out) const
{
    cJSON *m = member(name);
    if (!cJSON_IsArray(m)) return false;
    out.clear();
    int n = cJSON_GetArraySize(m);
    for (int i = 0; i < n; ++i) {
        cJSON *e = cJSON_GetArrayItem(m, i);
        // One non-string element fails the whole list, and out keeps the elements read before it.
        if (!cJSON_IsString(e) || e->valuestring == nullptr) return false;
        out.push_back(IntText(e->valuestring));
    }
    return true;
}
