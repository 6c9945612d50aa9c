/*
 * Produces a copy of a text for logging by scanning it once. At each whole-word match of a secret
 * name followed by a colon or an equals sign, it copies the name and separator and writes *** in
 * place of the value.
 */
#include "SecretMask.h"

#include <cctype>
#include <cstring>

namespace {

const char *const kSecretNames[] = {"password", "pwd"};

bool isNameChar(char c) { return isalnum((unsigned char)c) || c == '_' || c == '-'; }

// Length of the secret name at `at`, 0 when none starts there as a whole word.
size_t secretNameAt(const std::string &t, size_t at)
{
    // A letter, digit, '_' or '-' just before the match means it sits inside a longer name, such
    // as user_pwd.
    if (at > 0 && isNameChar(t[at - 1]))
        return 0;
    for (const char *name : kSecretNames) {
        size_t n = strlen(name);
        if (t.size() - at < n || strncasecmp(t.c_str() + at, name, n) != 0)
            continue;
        if (at + n < t.size() && isNameChar(t[at + n]))
            continue;
        return n;
    }
    return 0;
}

} // namespace

std::string maskSecrets(const char *text, size_t length)
{
    if (text == nullptr)
        return std::string();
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
        // A name in quotes accepts only ':' as its separator, so "pwd"=x is left unmasked.
        bool quotedName = i > 0 && t[i - 1] == '"' && j < t.size() && t[j] == '"';
        if (quotedName)
            ++j;
        size_t k = j;
        while (k < t.size() && (t[k] == ' ' || t[k] == '\t'))
            ++k;
        if (k < t.size() && (t[k] == ':' || (!quotedName && t[k] == '='))) {
            bool json = t[k] == ':';
            ++k;
            while (k < t.size() && (t[k] == ' ' || t[k] == '\t' || t[k] == '\r' || t[k] == '\n'))
                ++k;
            out.append(t, i, k - i);
            if (json && k < t.size() && t[k] == '"') {
                // Skip the string, escapes included.
                size_t e = k + 1;
                // A backslash skips the next character, so {"pwd":"a\"b"} becomes {"pwd":"***"};
                // an unclosed string is masked to the end of the text.
                while (e < t.size() && t[e] != '"')
                    e += (t[e] == '\\') ? 2 : 1;
                out += "\"***\"";
                i = e < t.size() ? e + 1 : t.size();
            } else {
                // A bare value: up to the next separator.
                size_t e = k;
                // Form values end at '&' or whitespace, and bare JSON values end at ',', '}', ']'
                // or whitespace, so user=x&pwd=abc&y=1 becomes user=x&pwd=***&y=1.
                while (e < t.size() && !strchr(json ? ",}] \t\r\n" : "& \t\r\n", t[e]))
                    ++e;
                out += "***";
                i = e;
            }
            continue;
        }
        out.append(t, i, j - i);
        i = j;
    }
    return out;
}

std::string maskSecrets(const std::string &text) { return maskSecrets(text.data(), text.size()); }
