// The simulator's command line and model table.
#include "sim/Models.h"
#include "sim/Options.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace boxsim;

namespace {

bool Parse(std::vector<std::string> args, Options& o, std::string* error)
{
    args.insert(args.begin(), "zentaro-boxsim");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string help;
    return ParseOptions(static_cast<int>(args.size()), argv.data(), o, error, &help);
}

} // namespace

TEST(BoxSimOptions, ModelsAndTheirBanners)
{
    using namespace std::string_literals;
    EXPECT_EQ(FindModel("qx1420")->boxType, "QX14xx");
    EXPECT_EQ(FindModel("QX1420")->banner, "Sylvaran Q\0X1420\r"s);
    EXPECT_EQ(FindModel("KALTRO91"), FindModel("KALTRO 91"));
    EXPECT_EQ(FindModel("KALTRO 91")->banner.substr(0, 10), "KALTRO\0 91"s);
    EXPECT_EQ(FindModel("QX110+")->banner, "Sylvaran Q\0X110+\r"s);
    EXPECT_EQ(FindModel("QX110PVR")->family, Family::NoLoader);
    EXPECT_EQ(FindModel("QX160")->banner, "Sylvaran Q\0X160\r"s);
    EXPECT_EQ(FindModel("QX999"), nullptr);
    EXPECT_EQ(FindModel("QX310")->uploadSize(), 381644u + 4u);
    EXPECT_EQ(FindModel("QX230")->uploadSize(), 369884u);
}

TEST(BoxSimOptions, ParsesTheSwitches)
{
    Options o;
    std::string error;
    ASSERT_TRUE(Parse({"--model", "QX210", "--pty-link", "/tmp/x", "--ping", "skip:3", "--udp-loss", "10%",
                       "--serial-corrupt", "0.25", "--attach", "refuse", "--detach-after", "4", "--box-ip",
                       "10.0.0.7", "--mac", "02-5A-7E-01-02-0A", "--boot-text", "a\\r\\n\\0\\x41", "--nop-answer",
                       "DEADBEEF"},
                      o, &error))
        << error;
    EXPECT_EQ(o.model->name, "QX210");
    EXPECT_EQ(o.ping, PingMode::Skip);
    EXPECT_EQ(o.pingSkip, 3);
    EXPECT_DOUBLE_EQ(o.faults.udpLoss, 0.10);
    EXPECT_DOUBLE_EQ(o.faults.serialCorrupt, 0.25);
    EXPECT_EQ(o.faults.attach, FaultOptions::Attach::Refuse);
    EXPECT_EQ(o.faults.detachAfter, 4);
    EXPECT_EQ(o.boxIp[3], 7);
    EXPECT_EQ(o.mac[5], 0x0A);
    EXPECT_EQ(o.bootText, std::string("a\r\n\0A", 5));
    EXPECT_EQ(o.faults.nopAnswer.value_or(0), 0xDEADBEEFu);
}

TEST(BoxSimOptions, ParsesTheHostileSwitches)
{
    Options o;
    std::string error;
    ASSERT_TRUE(Parse({"--model", "QX320", "--pty-link", "/tmp/x", "--http-keep", "checksum", "--download-hostile",
                       "short-packet", "--progress-values", "past-max", "--stale-junk", "--power-cycle-after-requests",
                       "12", "--power-cycle-after-bytes", "0x100000", "--http-endless-header", "--http-endless-line",
                       "--endless-rate", "20000", "--http-no-report", "--http-stay-open", "--http-split-answer",
                       "--download-block-ms", "250"},
                      o, &error))
        << error;
    EXPECT_EQ(o.httpKeep, HttpKeep::Checksum);
    EXPECT_EQ(o.faults.downloadHostile, HostileDownload::ShortPacket);
    EXPECT_EQ(o.faults.progressValues, ProgressValues::PastMax);
    EXPECT_TRUE(o.faults.staleJunk);
    EXPECT_EQ(o.faults.powerCycleAfterRequests, 12);
    EXPECT_EQ(o.faults.powerCycleAfterBytes, 0x100000u);
    EXPECT_TRUE(o.faults.httpEndlessHeader);
    EXPECT_TRUE(o.faults.httpEndlessLine);
    EXPECT_EQ(o.faults.endlessRate, 20000);
    EXPECT_TRUE(o.faults.httpNoReport);
    EXPECT_TRUE(o.faults.httpStayOpen);
    EXPECT_TRUE(o.faults.httpSplitAnswer);
    EXPECT_EQ(o.downloadBlockMs, 250);

    Options defaults;
    ASSERT_TRUE(Parse({"--model", "QX320", "--pty-link", "/tmp/x"}, defaults, &error)) << error;
    EXPECT_EQ(defaults.httpKeep, HttpKeep::File);
    EXPECT_EQ(defaults.faults.downloadHostile, HostileDownload::None);
    EXPECT_EQ(defaults.faults.progressValues, ProgressValues::Normal);
    EXPECT_EQ(defaults.faults.endlessRate, 8192);
    for (const char* mode : {"out-of-range", "overlap", "more", "endless", "short-packet"}) {
        Options m;
        ASSERT_TRUE(Parse({"--model", "QX110", "--pty-link", "/tmp/x", "--download-hostile", mode}, m, &error));
        EXPECT_EQ(HostileDownloadName(m.faults.downloadHostile), std::string(mode));
    }
}

TEST(BoxSimOptions, ReportShapeSwitches)
{
    Options o;
    std::string error;
    ASSERT_TRUE(Parse({"--model", "QX230", "--pty-link", "/tmp/x", "--http-extra-line", "--- 009 progress: \\x31",
                       "--http-report-delay", "250", "--http-loop-line", "with-last"},
                      o, &error))
        << error;
    EXPECT_EQ(o.faults.httpExtraLine, "--- 009 progress: 1");
    EXPECT_EQ(o.faults.httpReportDelayMs, 250);
    EXPECT_EQ(o.faults.httpLoopLine, FaultOptions::LoopLine::WithLast);
    Options defaults;
    ASSERT_TRUE(Parse({"--model", "QX230", "--pty-link", "/tmp/x"}, defaults, &error)) << error;
    EXPECT_TRUE(defaults.faults.httpExtraLine.empty());
    EXPECT_EQ(defaults.faults.httpReportDelayMs, 0);
    EXPECT_EQ(defaults.faults.httpLoopLine, FaultOptions::LoopLine::Whole);
    for (const char* mode : {"whole", "split"}) {
        Options m;
        EXPECT_TRUE(Parse({"--model", "QX230", "--pty-link", "/tmp/x", "--http-loop-line", mode}, m, &error)) << mode;
    }
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--http-loop-line", "sideways"},
             {"--http-loop-line", ""},
             {"--http-extra-line", "two\\nlines"},
             {"--http-extra-line", "cr\\r"},
             {"--http-report-delay", "-1"},
         }) {
        std::vector<std::string> args = {"--model", "QX230", "--pty-link", "/tmp/x"};
        args.insert(args.end(), bad.begin(), bad.end());
        Options m;
        EXPECT_FALSE(Parse(args, m, &error)) << bad[0] << " " << bad[1];
    }
}

// The numbers of the HTTP body's behaviour: taken as given, 0 without the
// option, refused when not a number of the range.
TEST(BoxSimOptions, HttpBodyNumbers)
{
    struct Row {
        const char* option;
        int FaultOptions::*field;
        const char* good;
        int value;
    };
    const Row rows[] = {
        {"--http-read-pause", &FaultOptions::httpReadPauseMs, "1500", 1500},
        {"--http-receive-buffer", &FaultOptions::httpReceiveBuffer, "4194304", 4194304},
    };
    for (const Row& row : rows) {
        Options o;
        std::string error;
        ASSERT_TRUE(Parse({"--model", "QX230", "--pty-link", "/tmp/x", row.option, row.good}, o, &error)) << error;
        EXPECT_EQ(o.faults.*row.field, row.value) << row.option;
        Options defaults;
        ASSERT_TRUE(Parse({"--model", "QX230", "--pty-link", "/tmp/x"}, defaults, &error)) << error;
        EXPECT_EQ(defaults.faults.*row.field, 0) << row.option;
        for (const char* bad : {"-1", "x", ""}) {
            Options m;
            EXPECT_FALSE(Parse({"--model", "QX230", "--pty-link", "/tmp/x", row.option, bad}, m, &error)) << row.option << " " << bad;
        }
    }
    Options tooLarge;
    std::string error;
    EXPECT_FALSE(Parse({"--model", "QX230", "--pty-link", "/tmp/x", "--http-receive-buffer", "67108865"}, tooLarge, &error));
}

TEST(BoxSimOptions, RefusesBadCommandLines)
{
    const std::vector<std::vector<std::string>> bad = {
        {"--pty-link", "/tmp/x"},                                  // no model
        {"--model", "QX230"},                                      // no link
        {"--model", "QX999", "--pty-link", "/tmp/x"},              // unknown model
        {"--model", "QX230", "--pty-link", "/tmp/x", "--udp-loss", "1.5"},
        {"--model", "QX230", "--pty-link", "/tmp/x", "--ping", "sometimes"},
        {"--model", "QX230", "--pty-link", "/tmp/x", "--box-ip", "1.2.3"},
        {"--model", "QX230", "--pty-link", "/tmp/x", "--foreign-mac"}, // needs --net-if
        {"--model", "QX230", "--pty-link", "/tmp/x", "--bogus"},
        {"--model", "QX230", "--pty-link", "/tmp/x", "--http-keep", "memory"},
        {"--model", "QX230", "--pty-link", "/tmp/x", "--download-hostile", "rude"},
        {"--model", "QX230", "--pty-link", "/tmp/x", "--progress-values", "huge"},
        {"--model", "QX230", "--pty-link", "/tmp/x", "--power-cycle-after-requests", "0"},
        {"--model", "QX230", "--pty-link", "/tmp/x", "--endless-rate", "0"},
        {"--model", "QX230", "--pty-link", "/tmp/x", "stray"},
    };
    for (const auto& args : bad) {
        Options o;
        std::string error;
        EXPECT_FALSE(Parse(args, o, &error)) << args.back();
        EXPECT_FALSE(error.empty()) << args.back();
    }
}
