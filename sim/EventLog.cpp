#include "sim/EventLog.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace boxsim {

namespace {

bool quiet = false;

double SecondsSinceStart()
{
    static timespec start = [] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t;
    }();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9;
}

std::string NoBlanks(std::string text)
{
    for (char& c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            c = '_';
    }
    return text;
}

} // namespace

Event::Event(const std::string& name) : line_("EVENT " + NoBlanks(name)) {}

Event::~Event()
{
    line_ += '\n';
    std::fwrite(line_.data(), 1, line_.size(), stdout);
    std::fflush(stdout);
    if (!quiet) {
        std::fprintf(stderr, "[%9.3f] %s", SecondsSinceStart(), line_.c_str());
    }
}

Event& Event::kv(const char* key, const std::string& value)
{
    line_ += ' ';
    line_ += key;
    line_ += '=';
    line_ += value.empty() ? std::string("-") : NoBlanks(value);
    return *this;
}

Event& Event::kv(const char* key, const char* value)
{
    return kv(key, std::string(value ? value : ""));
}

Event& Event::kv(const char* key, long long value)
{
    return kv(key, std::to_string(value));
}

Event& Event::hex(const char* key, std::uint32_t value)
{
    return kv(key, Hex32(value));
}

void Log(const char* format, ...)
{
    if (quiet)
        return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::fprintf(stderr, "[%9.3f] %s\n", SecondsSinceStart(), buffer);
    std::fflush(stderr);
}

void SetQuiet(bool q)
{
    quiet = q;
}

std::string Hex32(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string IpText(const std::uint8_t ip[4])
{
    char text[20];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return text;
}

std::string MacText(const std::uint8_t mac[6])
{
    char text[24];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

std::string Printable(const std::string& bytes, std::size_t max)
{
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == 0)
            out += "\\0";
        else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    if (bytes.size() > max)
        out += "...";
    return out;
}

} // namespace boxsim
