// The simulator's command line.
#pragma once
#include "common/BoxConstants.h"
#include "sim/Faults.h"
#include "sim/LoaderCheck.h"
#include "sim/Models.h"

#include <cstdint>
#include <string>

namespace boxsim {

enum class PingMode { Always, Never, Skip };
// What the second stage keeps of an image: the file, or only its checksum.
enum class HttpKeep { File, Checksum };

struct Options {
    const ModelInfo* model = nullptr;
    std::string ptyLink;
    int powerDelayMs = 100;
    int rebootsAfterKeyword = 0;
    int rebootsAfterCommand = 0;
    std::string bootText;        // after escapes were resolved
    bool pace = false;
    std::string flashFile;
    bool flashErased = false;    // --flash-fill erased
    std::uint8_t boxIp[4] = {192, 168, 0, 20};
    std::uint8_t mac[6] = {zt::MakerMacPrefix[0], zt::MakerMacPrefix[1], zt::MakerMacPrefix[2], 0x00, 0x00, 0x01};
    std::string netIf;
    PingMode ping = PingMode::Always;
    int pingSkip = 0;
    std::uint64_t seed = 1;
    int eraseBlockMs = 2;        // time one erase block takes
    int programBlockMs = 1;      // time programming one erase block takes
    int downloadBlockMs = 0;     // pause before each download block
    int httpFlashMs = 400;       // length of the second stage's flashing phase
    int loaderStallMs = 10000;   // boot monitor gives up a stalled loader upload
    HttpKeep httpKeep = HttpKeep::File;
    bool quiet = false;
    std::string loadersDir;      // --loaders: the maker's files the boot code checks against
    LoaderReference reference;   // what was read from there
    FaultOptions faults;
};

// Parses argv.  On an error returns false with the message in *error; with
// --help returns false with an empty *error and the help text in *help.
bool ParseOptions(int argc, char** argv, Options& options, std::string* error, std::string* help);

// Resolves \r \n \t \0 \\ and \xHH in a command-line text.
std::string Unescape(const std::string& text);

// Parsers shared with the tests.
bool ParseIp(const std::string& text, std::uint8_t ip[4]);
bool ParseMac(const std::string& text, std::uint8_t mac[6]);
// A rate: "0.25" or "25%".
bool ParseRate(const std::string& text, double* rate);
// A whole number (decimal, 0x hexadecimal) between min and max.
bool ParseInteger(const std::string& text, long long min, long long max, long long* value);

std::string HelpText();

} // namespace boxsim
