// The simulator's two logs: machine-readable events on stdout, one line per
// event ("EVENT <name> key=value ..."), flushed at once for the tests that
// follow them, and a human-readable trace on stderr.
#pragma once
#include <cstdint>
#include <string>

namespace boxsim {

// Builds one event line; the line is written when the object goes out of
// scope, normally at the end of the full expression:
//     Event("request").kv("op", "NOP").kv("seq", 5);
// Values never contain blanks (they are replaced by '_'), so that a line
// splits at blanks into its key=value pairs.
class Event {
public:
    explicit Event(const std::string& name);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    Event& kv(const char* key, const std::string& value);
    Event& kv(const char* key, const char* value);
    Event& kv(const char* key, long long value);
    Event& kv(const char* key, int value) { return kv(key, static_cast<long long>(value)); }
    Event& kv(const char* key, unsigned value) { return kv(key, static_cast<long long>(value)); }
    Event& kv(const char* key, std::uint64_t value) { return kv(key, static_cast<long long>(value)); }
    Event& kv(const char* key, bool value) { return kv(key, value ? 1LL : 0LL); }
    // Hexadecimal with "0x" and 8 digits.
    Event& hex(const char* key, std::uint32_t value);

private:
    std::string line_;
};

// printf-like line on stderr with the seconds since start in front.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Quiets the stderr trace (the events stay).
void SetQuiet(bool quiet);

// Formatting helpers shared by the modules.
std::string Hex32(std::uint32_t value);                 // "0x7F800000"
std::string IpText(const std::uint8_t ip[4]);           // "192.168.0.20"
std::string MacText(const std::uint8_t mac[6]);         // "02:5a:7e:00:00:01"
// Printable form of received or sent bytes for the trace: control bytes as
// \r, \n, \0 or \xHH.
std::string Printable(const std::string& bytes, std::size_t max = 120);

} // namespace boxsim
