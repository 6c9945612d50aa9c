#ifndef MIRELO_ALLOWED_ORIGINS_H
#define MIRELO_ALLOWED_ORIGINS_H

#include <string>
#include <vector>

// The web origins whose pages may use the service. A browser names the page
// that makes a request in its Origin header; native clients send none and
// are always admitted. Without a setting, pages served from this host
// (http and https on 127.0.0.1, localhost and [::1], any port) are
// admitted; any other page is refused, so a site the user happens to visit
// can neither drive the service nor watch. "null" is not admitted unless a
// setting names it: besides pages opened from a file, any site sends it
// from a sandboxed frame.
//
// A setting is a list of entries separated by commas or spaces:
//   scheme://host        that origin on the scheme's default port
//   scheme://host:port   that port only
//   scheme://host:*      any port
//   null                 pages opened from a file, and sandboxed frames of
//                        any site
//   *                    every origin (the answer's CORS header is then "*")
class AllowedOrigins {
public:
    // The built-in rule described above.
    AllowedOrigins();

    // Parses a setting; false (out untouched) when an entry is malformed or
    // the list is empty.
    static bool Parse(const std::string &text, AllowedOrigins &out);

    // origin: the Origin header's value, null when the request has none.
    bool Allows(const char *origin) const;
    // The value of Access-Control-Allow-Origin for a request from origin:
    // the origin itself when it is allowed, "*" when every origin is, and
    // empty (no header) otherwise or when the request names none.
    std::string CorsValue(const char *origin) const;

private:
    struct Entry {
        std::string scheme;
        std::string host;
        int port = 0;  // -1 any; 0 the scheme's default
        bool null = false;
    };
    static bool parseEntry(const std::string &text, Entry &out);
    static bool matches(const Entry &e, const Entry &origin);

    bool m_any = false;
    std::vector<Entry> m_entries;
};

#endif
