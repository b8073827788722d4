#include "sim/Options.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace boxsim {

namespace {

const char DefaultBootText[] =
    "\r\n"
    "Sylvaran boot monitor 2.31 (build 0412)\r\n"
    "CPU ok, RAM 32 MB ok\r\n"
    "flash id 0089:0018 ok\r\n";

enum OptionId {
    OptModel = 1000,
    OptPtyLink,
    OptPowerDelay,
    OptRebootsAfterKeyword,
    OptRebootsAfterCommand,
    OptBootText,
    OptPace,
    OptFlashFile,
    OptFlashFill,
    OptBoxIp,
    OptMac,
    OptNetIf,
    OptPing,
    OptSeed,
    OptEraseBlockMs,
    OptProgramBlockMs,
    OptHttpFlashMs,
    OptLoaderStallMs,
    OptQuiet,
    OptUdpLoss,
    OptUdpCorrupt,
    OptSerialLoss,
    OptSerialCorrupt,
    OptAttach,
    OptNoNop,
    OptKeepAnnouncing,
    OptNopAnswer,
    OptWrongMemCrc,
    OptWrongFlashCrc,
    OptFailErase,
    OptFailCopy,
    OptDownloadShort,
    OptDetachAfter,
    OptHttpNoOk,
    OptHttpErrorLine,
    OptHttpCloseEarly,
    OptHttpNeverRead,
    OptNoCa,
    OptForeignMac,
    OptHelp,
};

const option LongOptions[] = {
    {"model", required_argument, nullptr, OptModel},
    {"pty-link", required_argument, nullptr, OptPtyLink},
    {"power-delay", required_argument, nullptr, OptPowerDelay},
    {"reboots-after-keyword", required_argument, nullptr, OptRebootsAfterKeyword},
    {"reboots-after-command", required_argument, nullptr, OptRebootsAfterCommand},
    {"boot-text", required_argument, nullptr, OptBootText},
    {"pace", no_argument, nullptr, OptPace},
    {"flash-file", required_argument, nullptr, OptFlashFile},
    {"flash-fill", required_argument, nullptr, OptFlashFill},
    {"box-ip", required_argument, nullptr, OptBoxIp},
    {"mac", required_argument, nullptr, OptMac},
    {"net-if", required_argument, nullptr, OptNetIf},
    {"ping", required_argument, nullptr, OptPing},
    {"seed", required_argument, nullptr, OptSeed},
    {"erase-block-ms", required_argument, nullptr, OptEraseBlockMs},
    {"program-block-ms", required_argument, nullptr, OptProgramBlockMs},
    {"http-flash-ms", required_argument, nullptr, OptHttpFlashMs},
    {"loader-stall-ms", required_argument, nullptr, OptLoaderStallMs},
    {"quiet", no_argument, nullptr, OptQuiet},
    {"udp-loss", required_argument, nullptr, OptUdpLoss},
    {"udp-corrupt", required_argument, nullptr, OptUdpCorrupt},
    {"serial-loss", required_argument, nullptr, OptSerialLoss},
    {"serial-corrupt", required_argument, nullptr, OptSerialCorrupt},
    {"attach", required_argument, nullptr, OptAttach},
    {"no-nop", no_argument, nullptr, OptNoNop},
    {"keep-announcing", no_argument, nullptr, OptKeepAnnouncing},
    {"nop-answer", required_argument, nullptr, OptNopAnswer},
    {"wrong-mem-crc", no_argument, nullptr, OptWrongMemCrc},
    {"wrong-flash-crc", no_argument, nullptr, OptWrongFlashCrc},
    {"fail-erase", no_argument, nullptr, OptFailErase},
    {"fail-copy", no_argument, nullptr, OptFailCopy},
    {"download-short", no_argument, nullptr, OptDownloadShort},
    {"detach-after", required_argument, nullptr, OptDetachAfter},
    {"http-no-ok", no_argument, nullptr, OptHttpNoOk},
    {"http-error-line", no_argument, nullptr, OptHttpErrorLine},
    {"http-close-early", no_argument, nullptr, OptHttpCloseEarly},
    {"http-never-read", no_argument, nullptr, OptHttpNeverRead},
    {"no-ca", no_argument, nullptr, OptNoCa},
    {"foreign-mac", no_argument, nullptr, OptForeignMac},
    {"help", no_argument, nullptr, OptHelp},
    {nullptr, 0, nullptr, 0},
};

bool ParseInt(const std::string& text, long long min, long long max, long long* value)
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

} // namespace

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

std::string HelpText()
{
    std::string models;
    for (const std::string& name : ModelNames())
        models += (models.empty() ? "" : ", ") + ("\"" + name + "\"");
    return "usage: zentaro-boxsim --model NAME --pty-link PATH [options]\n"
           "\n"
           "A simulated Sylvaran box on a pseudo-terminal: boot monitor, service loader (qxtest over the\n"
           "serial line and UDP 20824) or second-stage HTTP loader (serial line and TCP 80).\n"
           "Events for tests on stdout (\"EVENT name key=value ...\"), a trace on stderr.\n"
           "\n"
           "Box:\n"
           "  --model NAME              " + models + "\n"
           "                            (KALTRO91 = \"KALTRO 91\"; QX1400 and QX1420 are the QX14xx banners)\n"
           "  --pty-link PATH           link the tool's side of the pseudo-terminal here\n"
           "  --power-delay MS          switch on MS after the tool first opens the port (100)\n"
           "  --boot-text TEXT          text printed before the banner (escapes \\r \\n \\0 \\xHH)\n"
           "  --reboots-after-keyword N restart N times right after receiving the keyword\n"
           "  --reboots-after-command N restart N times right after receiving the upload command\n"
           "  --pace                    hold both directions to 115200 baud 8N1 (11520 bytes/s)\n"
           "  --flash-file PATH         persisted flash (NOR models) or last image received (HTTP models)\n"
           "  --flash-fill pattern|erased  contents of a new flash's firmware area (pattern)\n"
           "  --box-ip A.B.C.D          address the service loader announces (192.168.0.20)\n"
           "  --mac MAC                 hardware address the service loader announces (02:5a:7e:00:00:01)\n"
           "  --net-if DEV              the box's network interface (addresses, MAC)\n"
           "  --ping always|never|skip:N  echo requests: kernel answers / ignored / first N after the\n"
           "                            loader started ignored, none before it (always)\n"
           "  --seed N                  seed of the loss and corruption rates (1)\n"
           "  --erase-block-ms MS       time one flash block erase takes (2)\n"
           "  --program-block-ms MS     time programming one flash block takes (1)\n"
           "  --http-flash-ms MS        length of the second stage's flashing phase (400)\n"
           "  --loader-stall-ms MS      boot monitor drops a loader upload that stalls this long (10000)\n"
           "  --quiet                   no trace on stderr\n"
           "\n"
           "Faults (all off by default):\n"
           "  --udp-loss P, --udp-corrupt P, --serial-loss P, --serial-corrupt P\n"
           "                            loss / one-bit corruption rate per qxtest packet, both directions\n"
           "                            (P as 0.1 or 10%)\n"
           "  --attach refuse|ignore    answer OP_ATTACH with -1 / not at all\n"
           "  --no-nop                  do not answer OP_NOP\n"
           "  --keep-announcing         go on sending OP_DISCOVER every second after an attach\n"
           "  --nop-answer HEX          answer OP_NOP with this value instead\n"
           "  --wrong-mem-crc           OP_CALCCRC32 over RAM answers a wrong value\n"
           "  --wrong-flash-crc         OP_CALCCRC32 over flash answers a wrong value\n"
           "  --fail-erase              OP_FLASHERASE stops half-way and reports the bytes done\n"
           "  --fail-copy               OP_FLASHCOPY stops half-way and reports the bytes done\n"
           "  --download-short          OP_DOWNLOAD delivers one byte less\n"
           "  --detach-after N          send OP_DETACH after N requests of the tool\n"
           "  --http-no-ok              answer PUT /FLASH with a 500 status\n"
           "  --http-error-line         fail the flashing phase with a \"!!!\" line\n"
           "  --http-close-early        drop the upload half-way through the body\n"
           "  --http-never-read         answer 200 OK, then never read the body\n"
           "  --no-ca                   second stage prints \"NO CA FOUND\" instead of its serial loop\n"
           "  --foreign-mac             give --net-if a MAC outside 02:5A:7E (00:1B:21:xx:xx:xx)\n"
           "\n"
           "Signals: SIGUSR1 power-cycles the box, SIGTERM and SIGINT end the simulator.\n";
}

bool ParseOptions(int argc, char** argv, Options& o, std::string* error, std::string* help)
{
    o.bootText = DefaultBootText;
    optind = 1;
    opterr = 0;
    auto fail = [error](const std::string& message) {
        *error = message;
        return false;
    };
    long long n = 0;
    for (;;) {
        int index = 0;
        const int id = getopt_long(argc, argv, "", LongOptions, &index);
        if (id == -1)
            break;
        const std::string arg = optarg ? optarg : "";
        const std::string name = (id >= OptModel && id <= OptHelp) ? LongOptions[index].name : "";
        auto needInt = [&](long long min, long long max) -> bool {
            if (ParseInt(arg, min, max, &n))
                return true;
            *error = "--" + name + ": not a number in range: " + arg;
            return false;
        };
        auto needRate = [&](double* rate) -> bool {
            if (ParseRate(arg, rate))
                return true;
            *error = "--" + name + ": not a rate between 0 and 1 (or 0% and 100%): " + arg;
            return false;
        };
        switch (id) {
        case OptModel:
            o.model = FindModel(arg);
            if (!o.model)
                return fail("--model: unknown model \"" + arg + "\"");
            break;
        case OptPtyLink: o.ptyLink = arg; break;
        case OptPowerDelay:
            if (!needInt(0, 3600000))
                return false;
            o.powerDelayMs = int(n);
            break;
        case OptRebootsAfterKeyword:
            if (!needInt(0, 1000))
                return false;
            o.rebootsAfterKeyword = int(n);
            break;
        case OptRebootsAfterCommand:
            if (!needInt(0, 1000))
                return false;
            o.rebootsAfterCommand = int(n);
            break;
        case OptBootText: o.bootText = Unescape(arg); break;
        case OptPace: o.pace = true; break;
        case OptFlashFile: o.flashFile = arg; break;
        case OptFlashFill:
            if (arg == "pattern")
                o.flashErased = false;
            else if (arg == "erased")
                o.flashErased = true;
            else
                return fail("--flash-fill: pattern or erased");
            break;
        case OptBoxIp:
            if (!ParseIp(arg, o.boxIp))
                return fail("--box-ip: not an IPv4 address: " + arg);
            break;
        case OptMac:
            if (!ParseMac(arg, o.mac))
                return fail("--mac: not a MAC address: " + arg);
            break;
        case OptNetIf: o.netIf = arg; break;
        case OptPing:
            if (arg == "always")
                o.ping = PingMode::Always;
            else if (arg == "never")
                o.ping = PingMode::Never;
            else if (arg.rfind("skip:", 0) == 0 && ParseInt(arg.substr(5), 0, 1000000, &n)) {
                o.ping = PingMode::Skip;
                o.pingSkip = int(n);
            } else
                return fail("--ping: always, never or skip:N");
            break;
        case OptSeed:
            if (!needInt(0, INT64_MAX))
                return false;
            o.seed = std::uint64_t(n);
            break;
        case OptEraseBlockMs:
            if (!needInt(0, 60000))
                return false;
            o.eraseBlockMs = int(n);
            break;
        case OptProgramBlockMs:
            if (!needInt(0, 60000))
                return false;
            o.programBlockMs = int(n);
            break;
        case OptHttpFlashMs:
            if (!needInt(0, 3600000))
                return false;
            o.httpFlashMs = int(n);
            break;
        case OptLoaderStallMs:
            if (!needInt(100, 3600000))
                return false;
            o.loaderStallMs = int(n);
            break;
        case OptQuiet: o.quiet = true; break;
        case OptUdpLoss:
            if (!needRate(&o.faults.udpLoss))
                return false;
            break;
        case OptUdpCorrupt:
            if (!needRate(&o.faults.udpCorrupt))
                return false;
            break;
        case OptSerialLoss:
            if (!needRate(&o.faults.serialLoss))
                return false;
            break;
        case OptSerialCorrupt:
            if (!needRate(&o.faults.serialCorrupt))
                return false;
            break;
        case OptAttach:
            if (arg == "refuse")
                o.faults.attach = FaultOptions::Attach::Refuse;
            else if (arg == "ignore")
                o.faults.attach = FaultOptions::Attach::Ignore;
            else
                return fail("--attach: refuse or ignore");
            break;
        case OptNoNop: o.faults.noNop = true; break;
        case OptKeepAnnouncing: o.faults.keepAnnouncing = true; break;
        case OptNopAnswer: {
            char* end = nullptr;
            const unsigned long v = std::strtoul(arg.c_str(), &end, 16);
            if (arg.empty() || *end != '\0' || v > 0xFFFFFFFFul)
                return fail("--nop-answer: a hexadecimal 32-bit value");
            o.faults.nopAnswer = std::uint32_t(v);
            break;
        }
        case OptWrongMemCrc: o.faults.wrongMemCrc = true; break;
        case OptWrongFlashCrc: o.faults.wrongFlashCrc = true; break;
        case OptFailErase: o.faults.failErase = true; break;
        case OptFailCopy: o.faults.failCopy = true; break;
        case OptDownloadShort: o.faults.downloadShort = true; break;
        case OptDetachAfter:
            if (!needInt(1, 1000000))
                return false;
            o.faults.detachAfter = int(n);
            break;
        case OptHttpNoOk: o.faults.httpNoOk = true; break;
        case OptHttpErrorLine: o.faults.httpErrorLine = true; break;
        case OptHttpCloseEarly: o.faults.httpCloseEarly = true; break;
        case OptHttpNeverRead: o.faults.httpNeverRead = true; break;
        case OptNoCa: o.faults.noCa = true; break;
        case OptForeignMac: o.faults.foreignMac = true; break;
        case OptHelp:
            error->clear();
            *help = HelpText();
            return false;
        default:
            return fail(std::string("unknown option or missing value: ") + (optind > 0 && optind <= argc ? argv[optind - 1] : "?"));
        }
    }
    if (optind < argc)
        return fail(std::string("unexpected argument: ") + argv[optind]);
    if (!o.model)
        return fail("--model is required");
    if (o.ptyLink.empty())
        return fail("--pty-link is required");
    if (o.faults.foreignMac && o.netIf.empty())
        return fail("--foreign-mac needs --net-if");
    return true;
}

} // namespace boxsim
