/*
 * Produces copies of JSON bodies, HTTP request heads and free text fit for the log, with the
 * values of fields named "password" or "pwd" (in any case) replaced by "***". JSON is parsed with
 * cJSON, the matching members are overwritten and the tree is printed again. Text that does not
 * parse is reduced to its byte count. Request heads are handled line by line: the query of the
 * request line is masked field by field, credential headers are hidden whole, and every other line
 * goes through maskSecrets. maskSecrets scans text for a whole-word secret name followed by ':' or
 * '=' and replaces the value that follows.
 */
#include "SecretMask.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "cjson/cJSON.h"

namespace {

const char *const kSecretNames[] = {"password", "pwd"};

bool isNameChar(char c) { return isalnum((unsigned char)c) || c == '_' || c == '-'; }

// Length of the secret name at `at`, 0 when none starts there as a whole word.
size_t secretNameAt(const std::string &t, size_t at)
{
    // A whole word only: "mypwd=x" and "password2=x" do not match, while "pwd=x" does.
    if (at > 0 && isNameChar(t[at - 1])) return 0;
    for (const char *name : kSecretNames) {
        size_t n = strlen(name);
        if (t.size() - at < n || strncasecmp(t.c_str() + at, name, n) != 0) continue;
        if (at + n < t.size() && isNameChar(t[at + n])) continue;
        return n;
    }
    return 0;
}

// Walks every child of objects and arrays. A member with a secret key has its value replaced,
// whether string, number or subtree, and nothing below it is visited.
void maskJsonValue(cJSON *node)
{
    for (cJSON *c = node ? node->child : nullptr; c; c = c->next) {
        if (c->string && isSecretName(c->string, strlen(c->string))) {
            // Whatever the value's kind, none of it is shown.
            cJSON_free(c->valuestring);
            c->valuestring = nullptr;
            cJSON_Delete(c->child);
            c->child = nullptr;
            c->type = cJSON_String;
            c->valuestring = static_cast<char *>(cJSON_malloc(4));
            if (c->valuestring)
                memcpy(c->valuestring, "***", 4);
            else
                c->type = cJSON_NULL;
        } else {
            maskJsonValue(c);
        }
    }
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = (char)tolower((unsigned char)c);
    return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

// Decodes "%hh" escapes and turns '+' into a space; a '%' without two hex digits after it stays as
// written. For example, "p%77d" decodes to "pwd".
std::string percentDecoded(const char *s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '%' && i + 2 < n && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
            out += (char)(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

// "a=1&pwd=x" with every password field's value shown as "***".
std::string maskQuery(const char *q, size_t n)
{
    std::string out;
    size_t i = 0;
    // Using <= instead of < runs the loop once more after a trailing separator, so an empty last
    // field is kept; empty input gives one empty field.
    while (i <= n) {
        size_t j = i;
        while (j < n && q[j] != '&' && q[j] != ';') ++j;
        const char *eq = static_cast<const char *>(memchr(q + i, '=', j - i));
        std::string name = percentDecoded(q + i, eq ? (size_t)(eq - (q + i)) : j - i);
        // The decoded name is compared, but the output keeps the original bytes, so "p%77d=x" is
        // written as "p%77d=***". A field without '=' is copied unchanged.
        if (eq && isSecretName(name.c_str(), name.size()))
            out.append(q + i, (size_t)(eq - (q + i)) + 1).append("***");
        else
            out.append(q + i, j - i);
        if (j < n) out += q[j];
        i = j + 1;
    }
    return out;
}

const char *const kSecretHeaders[] = {"Authorization", "Proxy-Authorization", "Cookie"};
// A header whose name holds one of these (any case) carries a password.
const char *const kSecretHeaderParts[] = {"pass", "pwd"};

// True for the exact credential header names, or for any name containing "pass" or "pwd"; for
// example, "X-Passcode" matches.
bool isSecretHeader(const char *name, size_t n)
{
    for (const char *h : kSecretHeaders) {
        if (n == strlen(h) && strncasecmp(name, h, n) == 0) return true;
    }
    std::string lowered(name, n);
    for (char &c : lowered) c = (char)tolower((unsigned char)c);
    for (const char *part : kSecretHeaderParts) {
        if (lowered.find(part) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

bool isSecretName(const char *name, size_t length)
{
    for (const char *secret : kSecretNames) {
        if (length == strlen(secret) && strncasecmp(name, secret, length) == 0) return true;
    }
    return false;
}

std::string maskJsonForLog(const char *text, size_t length)
{
    if (text == nullptr) return std::string();
    size_t b = 0;
    while (b < length && isspace((unsigned char)text[b])) ++b;
    if (b == length) return std::string();
    const char *end = nullptr;
    // Passing false lets parsing stop after the first complete value and report in end where it
    // stopped.
    cJSON *root = cJSON_ParseWithLengthOpts(text + b, length - b, &end, false);
    // Text that does not parse is never shown, only its length.
    if (!root) return "(" + std::to_string(length - b) + " bytes, not JSON)";
    maskJsonValue(root);
    char *printed = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    std::string out = printed ? printed : "(JSON)";
    cJSON_free(printed);
    // end points into text itself, so its distance from text counts the skipped leading space too.
    // Trailing white space and NULs are ignored; any other trailing bytes are only counted.
    size_t used = end ? (size_t)(end - text) : length;
    while (used < length && (isspace((unsigned char)text[used]) || text[used] == '\0')) ++used;
    if (used < length) out += " (+" + std::to_string(length - used) + " bytes)";
    return out;
}

std::string maskHeadForLog(const char *head, size_t length)
{
    if (head == nullptr) return std::string();
    std::string out;
    size_t at = 0;
    bool first = true;
    bool secretAbove = false;  // the header being continued is a secret one
    while (at < length) {
        const char *nl = static_cast<const char *>(memchr(head + at, '\n', length - at));
        size_t lineEnd = nl ? (size_t)(nl - head) + 1 : length;
        const char *line = head + at;
        size_t len = lineEnd - at;
        if (first) {
            // Method, target (its query masked field by field), version.
            const char *q = static_cast<const char *>(memchr(line, '?', len));
            if (q) {
                size_t qStart = (size_t)(q - line) + 1;
                size_t qEnd = qStart;
                while (qEnd < len && line[qEnd] != ' ' && line[qEnd] != '\r' && line[qEnd] != '\n') ++qEnd;
                out.append(line, qStart).append(maskQuery(line + qStart, qEnd - qStart));
                out.append(line + qEnd, len - qEnd);
            } else {
                out.append(line, len);
            }
            first = false;
        } else {
            // The line ending is kept as it was ("\r\n", "\n" or none), so the masked head keeps
            // its layout.
            const char *eol = line[len - 1] == '\n' ? (len > 1 && line[len - 2] == '\r' ? "\r\n" : "\n") : "";
            const char *colon = static_cast<const char *>(memchr(line, ':', len));
            // A line that begins with white space continues the header above.
            const bool folded = line[0] == ' ' || line[0] == '\t';
            // Continuation lines of a secret header are hidden too, since they carry more of its
            // value.
            if (folded && secretAbove) {
                out.append(" ***").append(eol);
            } else if (!folded && colon && isSecretHeader(line, (size_t)(colon - line))) {
                out.append(line, (size_t)(colon - line) + 1).append(" ***").append(eol);
                secretAbove = true;
            } else {
                out += maskSecrets(line, len);
                secretAbove = false;
            }
        }
        at = lineEnd;
    }
    return out;
}

std::string maskSecrets(const char *text, size_t length)
{
    if (text == nullptr) return std::string();
    std::string t(text, length);
    std::string out;
    out.reserve(t.size());
    size_t i = 0;
    while (i < t.size()) {
        size_t n = secretNameAt(t, i);
        if (n == 0) {
            out += t[i++];
            continue;
        }
        size_t j = i + n;
        // A name in quotes, as in "pwd", takes only ':' after it, which is the JSON form. An
        // unquoted name also takes '=', which is the query form.
        bool quotedName = i > 0 && t[i - 1] == '"' && j < t.size() && t[j] == '"';
        if (quotedName) ++j;
        size_t k = j;
        while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
        if (k < t.size() && (t[k] == ':' || (!quotedName && t[k] == '='))) {
            bool json = t[k] == ':';
            ++k;
            while (k < t.size() && (t[k] == ' ' || t[k] == '\t' || t[k] == '\r' || t[k] == '\n')) ++k;
            out.append(t, i, k - i);
            // For example, {"pwd": "a\"b", "x":1} gives {"pwd": "***", "x":1}; the backslash skip
            // keeps an escaped quote from ending the string early. An unterminated string hides
            // everything up to the end.
            if (json && k < t.size() && t[k] == '"') {
                // Skip the string, escapes included.
                size_t e = k + 1;
                while (e < t.size() && t[e] != '"') e += (t[e] == '\\') ? 2 : 1;
                out += "\"***\"";
                i = e < t.size() ? e + 1 : t.size();
            } else {
                // A bare value: up to the next separator.
                size_t e = k;
                while (e < t.size() && !strchr(json ? ",}] \t\r\n" : "& \t\r\n", t[e])) ++e;
                out += "***";
                i = e;
            }
            continue;
        }
        // A secret name with no ':' or '=' after it is copied unchanged, and scanning continues
        // after it.
        out.append(t, i, j - i);
        i = j;
    }
    return out;
}

std::string maskSecrets(const std::string &text) { return maskSecrets(text.data(), text.size()); }
