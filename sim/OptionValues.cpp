// Parsers of option values: numbers, addresses, rates and escaped texts.
#include "sim/Options.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace boxsim {

bool ParseInteger(const std::string& text, long long min, long long max, long long* value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    *value = v;
    return true;
}


std::string Unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case '\\': out += '\\'; break;
        case 'x':
            if (i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            } else
                out += "\\x";
            break;
        default:
            out += '\\';
            out += c;
        }
    }
    return out;
}

bool ParseIp(const std::string& text, std::uint8_t ip[4])
{
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
        d > 255)
        return false;
    ip[0] = std::uint8_t(a);
    ip[1] = std::uint8_t(b);
    ip[2] = std::uint8_t(c);
    ip[3] = std::uint8_t(d);
    return true;
}

bool ParseMac(const std::string& text, std::uint8_t mac[6])
{
    unsigned v[6];
    char tail;
    if (std::sscanf(text.c_str(), "%x%*[:-]%x%*[:-]%x%*[:-]%x%*[:-]%x%*[:-]%x%c", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i) {
        if (v[i] > 255)
            return false;
        mac[i] = std::uint8_t(v[i]);
    }
    return true;
}

bool ParseRate(const std::string& text, double* rate)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str())
        return false;
    if (*end == '%') {
        v /= 100.0;
        ++end;
    }
    if (*end != '\0' || !(v >= 0.0 && v <= 1.0))
        return false;
    *rate = v;
    return true;
}

} // namespace boxsim
