// The constants file of a loader folder.
#include "LoaderSet.h"

#include "common/Convert.h"

#include <cstring>
#include <openssl/crypto.h>

namespace zt {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// Decodes 16 bytes written as 32 hex digits, which may be grouped by
// blanks or colons; false for anything else.
bool DecodeHex16(const char* text, std::size_t length, std::uint8_t out[16])
{
    int digits = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (IsBlank(c) || c == ':')
            continue;
        const int v = HexDigitValue(c);
        if (v < 0 || digits == 32)
            return false;
        if (digits % 2 == 0)
            out[digits / 2] = static_cast<std::uint8_t>(v << 4);
        else
            out[digits / 2] = static_cast<std::uint8_t>(out[digits / 2] | v);
        ++digits;
    }
    return digits == 32;
}

} // namespace

bool ParseLoaderConstants(const char* text, std::size_t length, LoaderConstants* out, QString* problem)
{
    struct Field {
        const char* name;
        std::uint8_t* target;
        bool seen;
    };
    LoaderConstants read;
    Field fields[] = {
        {"cipher-key", read.cipherKey, false},
        {"cipher-iv", read.cipherIv, false},
        {"loader-header", read.header, false},
    };
    bool ok = true;
    int lineNumber = 0;
    std::size_t at = 0;
    while (ok && at < length) {
        ++lineNumber;
        std::size_t end = at;
        while (end < length && text[end] != '\n')
            ++end;
        std::size_t b = at, e = end;
        at = end + 1;
        while (b < e && IsBlank(text[b]))
            ++b;
        while (e > b && IsBlank(text[e - 1]))
            --e;
        if (b == e || text[b] == '#')
            continue;
        std::size_t eq = b;
        while (eq < e && text[eq] != '=')
            ++eq;
        std::size_t nameEnd = eq;
        while (nameEnd > b && IsBlank(text[nameEnd - 1]))
            --nameEnd;
        if (eq == e || nameEnd == b) {
            *problem = QStringLiteral("line %1 is not of the form name = value").arg(lineNumber);
            ok = false;
            break;
        }
        Field* field = nullptr;
        for (Field& f : fields)
            if (nameEnd - b == std::strlen(f.name) && std::memcmp(text + b, f.name, nameEnd - b) == 0)
                field = &f;
        if (field == nullptr) {
            *problem = QStringLiteral("line %1 names none of cipher-key, cipher-iv and loader-header").arg(lineNumber);
            ok = false;
        } else if (field->seen) {
            *problem = QStringLiteral("line %1 gives %2 a second time").arg(lineNumber).arg(QLatin1String(field->name));
            ok = false;
        } else if (!DecodeHex16(text + eq + 1, e - eq - 1, field->target)) {
            *problem = QStringLiteral("line %1: %2 needs 32 hexadecimal digits")
                           .arg(lineNumber)
                           .arg(QLatin1String(field->name));
            ok = false;
        } else {
            field->seen = true;
        }
    }
    for (const Field& f : fields) {
        if (ok && !f.seen) {
            *problem = QStringLiteral("%1 is missing").arg(QLatin1String(f.name));
            ok = false;
        }
    }
    if (ok)
        *out = read;
    OPENSSL_cleanse(&read, sizeof read);
    return ok;
}

} // namespace zt
