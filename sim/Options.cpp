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
    OptDownloadBlockMs,
    OptHttpFlashMs,
    OptLoaderStallMs,
    OptHttpKeep,
    OptQuiet,
    OptLoaders,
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
    OptCorruptCopy,
    OptDownloadShort,
    OptDownloadHostile,
    OptProgressValues,
    OptStaleJunk,
    OptDetachAfter,
    OptPowerCycleAfterRequests,
    OptPowerCycleAfterBytes,
    OptHttpNoOk,
    OptHttpErrorLine,
    OptHttpCloseEarly,
    OptHttpNeverRead,
    OptHttpHangUp,
    OptHttpEndlessHeader,
    OptHttpEndlessLine,
    OptEndlessRate,
    OptHttpNoReport,
    OptHttpStayOpen,
    OptHttpSplitAnswer,
    OptHttpExtraLine,
    OptHttpReportDelay,
    OptHttpReadPause,
    OptHttpReceiveBuffer,
    OptHttpLoopLine,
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
    {"download-block-ms", required_argument, nullptr, OptDownloadBlockMs},
    {"http-flash-ms", required_argument, nullptr, OptHttpFlashMs},
    {"loader-stall-ms", required_argument, nullptr, OptLoaderStallMs},
    {"http-keep", required_argument, nullptr, OptHttpKeep},
    {"quiet", no_argument, nullptr, OptQuiet},
    {"loaders", required_argument, nullptr, OptLoaders},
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
    {"corrupt-copy", no_argument, nullptr, OptCorruptCopy},
    {"download-short", no_argument, nullptr, OptDownloadShort},
    {"download-hostile", required_argument, nullptr, OptDownloadHostile},
    {"progress-values", required_argument, nullptr, OptProgressValues},
    {"stale-junk", no_argument, nullptr, OptStaleJunk},
    {"detach-after", required_argument, nullptr, OptDetachAfter},
    {"power-cycle-after-requests", required_argument, nullptr, OptPowerCycleAfterRequests},
    {"power-cycle-after-bytes", required_argument, nullptr, OptPowerCycleAfterBytes},
    {"http-no-ok", no_argument, nullptr, OptHttpNoOk},
    {"http-error-line", no_argument, nullptr, OptHttpErrorLine},
    {"http-close-early", no_argument, nullptr, OptHttpCloseEarly},
    {"http-never-read", no_argument, nullptr, OptHttpNeverRead},
    {"http-hang-up", required_argument, nullptr, OptHttpHangUp},
    {"http-endless-header", no_argument, nullptr, OptHttpEndlessHeader},
    {"http-endless-line", no_argument, nullptr, OptHttpEndlessLine},
    {"endless-rate", required_argument, nullptr, OptEndlessRate},
    {"http-no-report", no_argument, nullptr, OptHttpNoReport},
    {"http-stay-open", no_argument, nullptr, OptHttpStayOpen},
    {"http-split-answer", no_argument, nullptr, OptHttpSplitAnswer},
    {"http-extra-line", required_argument, nullptr, OptHttpExtraLine},
    {"http-report-delay", required_argument, nullptr, OptHttpReportDelay},
    {"http-read-pause", required_argument, nullptr, OptHttpReadPause},
    {"http-receive-buffer", required_argument, nullptr, OptHttpReceiveBuffer},
    {"http-loop-line", required_argument, nullptr, OptHttpLoopLine},
    {"no-ca", no_argument, nullptr, OptNoCa},
    {"foreign-mac", no_argument, nullptr, OptForeignMac},
    {"help", no_argument, nullptr, OptHelp},
    {nullptr, 0, nullptr, 0},
};

} // namespace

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
            if (ParseInteger(arg, min, max, &n))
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
            else if (arg.rfind("skip:", 0) == 0 && ParseInteger(arg.substr(5), 0, 1000000, &n)) {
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
        case OptDownloadBlockMs:
            if (!needInt(0, 60000))
                return false;
            o.downloadBlockMs = int(n);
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
        case OptHttpKeep:
            if (arg == "file")
                o.httpKeep = HttpKeep::File;
            else if (arg == "checksum")
                o.httpKeep = HttpKeep::Checksum;
            else
                return fail("--http-keep: file or checksum");
            break;
        case OptQuiet: o.quiet = true; break;
        case OptLoaders: o.loadersDir = arg; break;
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
        case OptCorruptCopy: o.faults.corruptCopy = true; break;
        case OptDownloadShort: o.faults.downloadShort = true; break;
        case OptDownloadHostile:
            if (const auto mode = ParseHostileDownload(arg))
                o.faults.downloadHostile = *mode;
            else
                return fail("--download-hostile: out-of-range, overlap, more, endless or short-packet");
            break;
        case OptProgressValues:
            if (const auto mode = ParseProgressValues(arg))
                o.faults.progressValues = *mode;
            else
                return fail("--progress-values: negative, past-max or garbage");
            break;
        case OptStaleJunk: o.faults.staleJunk = true; break;
        case OptDetachAfter:
            if (!needInt(1, 1000000))
                return false;
            o.faults.detachAfter = int(n);
            break;
        case OptPowerCycleAfterRequests:
            if (!needInt(1, 100000000))
                return false;
            o.faults.powerCycleAfterRequests = int(n);
            break;
        case OptPowerCycleAfterBytes:
            if (!needInt(1, INT64_MAX))
                return false;
            o.faults.powerCycleAfterBytes = std::uint64_t(n);
            break;
        case OptHttpNoOk: o.faults.httpNoOk = true; break;
        case OptHttpErrorLine: o.faults.httpErrorLine = true; break;
        case OptHttpCloseEarly: o.faults.httpCloseEarly = true; break;
        case OptHttpNeverRead: o.faults.httpNeverRead = true; break;
        case OptHttpHangUp:
            if (arg == "accept")
                o.faults.httpHangUp = FaultOptions::HangUp::Accept;
            else if (arg == "reset")
                o.faults.httpHangUp = FaultOptions::HangUp::Reset;
            else
                return fail("--http-hang-up: accept or reset");
            break;
        case OptHttpEndlessHeader: o.faults.httpEndlessHeader = true; break;
        case OptHttpEndlessLine: o.faults.httpEndlessLine = true; break;
        case OptEndlessRate:
            if (!needInt(1, 100000000))
                return false;
            o.faults.endlessRate = int(n);
            break;
        case OptHttpNoReport: o.faults.httpNoReport = true; break;
        case OptHttpStayOpen: o.faults.httpStayOpen = true; break;
        case OptHttpSplitAnswer: o.faults.httpSplitAnswer = true; break;
        case OptHttpExtraLine:
            o.faults.httpExtraLine = Unescape(arg);
            if (o.faults.httpExtraLine.find_first_of("\r\n") != std::string::npos)
                return fail("--http-extra-line: one line, without CR or LF");
            break;
        case OptHttpReportDelay:
            if (!needInt(0, 600000))
                return false;
            o.faults.httpReportDelayMs = int(n);
            break;
        case OptHttpReadPause:
            if (!needInt(0, 600000))
                return false;
            o.faults.httpReadPauseMs = int(n);
            break;
        case OptHttpReceiveBuffer:
            if (!needInt(0, 64 * 1024 * 1024))
                return false;
            o.faults.httpReceiveBuffer = int(n);
            break;
        case OptHttpLoopLine:
            if (arg == "whole")
                o.faults.httpLoopLine = FaultOptions::LoopLine::Whole;
            else if (arg == "split")
                o.faults.httpLoopLine = FaultOptions::LoopLine::Split;
            else if (arg == "with-last")
                o.faults.httpLoopLine = FaultOptions::LoopLine::WithLast;
            else
                return fail("--http-loop-line: whole, split or with-last");
            break;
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
    if (!o.loadersDir.empty() && !LoadLoaderReference(o.loadersDir, *o.model, &o.reference, error))
        return false;
    return true;
}

} // namespace boxsim
