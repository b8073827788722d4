// The tool (core with a recorder front end) in this process, the simulated
// box in another, joined by a real pseudo-terminal and, for network cases,
// by a veth pair between two namespaces of their own.
#pragma once
#include "BoxSimProcess.h"
#include "NetnsPair.h"
#include "RecorderSurfaces.h"
#include "TestSupport.h"
#include "window/Form1.h"
#include "core/SerialConsole.h"
#include "loader/BoxInfo.h"
#include "qxtest/qxtest.h"
#include "serial/ComPort.h"
#include "net/Ping.h"

#include <QRegularExpression>
#include <QSettings>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace zt::test {

struct E2EOptions {
    QString model;             // the simulator's --model
    QStringList simArgs;       // further simulator options
    bool network = false;      // namespaces, Use Network ticked
    QString boxMac = QStringLiteral("02:5a:7e:00:00:01");
    QString boxIp;             // BoxIP field; default: the box's namespace address, or 192.168.0.20
    bool recoverBadSectors = false;
    int debugLevel = 0;
    int silenceNoticeMs = 60000; // TForm1Options::silenceNoticeMs
};

class E2E {
public:
    explicit E2E(E2EOptions options) : options_(std::move(options)) {}

    // Sets everything up; false (with a reason for GTEST_SKIP) when the
    // network namespaces cannot be made.  Failures of the set-up itself are
    // test failures.
    bool setUp(QString* skipReason)
    {
        {
            QSettings s(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
            s.clear();
        }
        QString netns;
        QStringList args = options_.simArgs;
        if (options_.network) {
            NetnsPair::Options o;
            o.boxMac = options_.boxMac;
            pair_ = std::make_unique<NetnsPair>(o);
            if (!pair_->ok()) {
                *skipReason = QStringLiteral("network namespaces unavailable: ") + pair_->error();
                return false;
            }
            netns = pair_->boxNamespace();
            args << QStringLiteral("--net-if") << pair_->boxDevice();
        }
        args << QStringLiteral("--quiet");
        sim_ = std::make_unique<BoxSimProcess>(BoxSimOptions{options_.model, args, netns, 100});
        QString error;
        EXPECT_TRUE(sim_->start(&error)) << error.toStdString();

        TForm1Options o;
        o.extraPorts = {sim_->ptyPath()};
        o.debugLevel = options_.debugLevel;
        o.silenceNoticeMs = options_.silenceNoticeMs;
        o.ping = [this](const QString& address, int ms) {
            ++pings;
            return PingAddress(address, ms);
        };
        form_ = std::make_unique<TForm1>(rec, o);
        rec.statusSource = &form_->Lb_Status.caption;
        form_->FormCreate();
        if (options_.network) {
            form_->CB_UseNet.checked = true;
            form_->PcIP.text = pair_->options().toolIp;
            form_->BoxIP.text = options_.boxIp.isEmpty() ? pair_->options().boxIp : options_.boxIp;
        } else {
            form_->BoxIP.text = options_.boxIp.isEmpty() ? QStringLiteral("192.168.0.20") : options_.boxIp;
        }
        if (options_.recoverBadSectors) {
            form_->QXRecoverbadsectors.checked = true;
            form_->RecoverBadSectors = true;
        }
        return true;
    }

    ~E2E()
    {
        if (form_ && form_->Bt_StartStop.tag != 0)
            form_->Invoke([this] { form_->Bt_StartStopClick(); });
        form_.reset();
        sim_.reset();
        pair_.reset();
    }

    TForm1& form() { return *form_; }
    BoxSimProcess& sim() { return *sim_; }
    NetnsPair* pair() { return pair_.get(); }

    void press() { form_->Invoke([this] { form_->Bt_StartStopClick(); }); }

    bool waitStatus(const QString& text, int ms)
    {
        return WaitUntil([&] { return form_->Lb_Status.caption == text; }, ms);
    }

    bool waitLinkReady(int ms)
    {
        return WaitUntil([&] { return form_->session().qx().link_state == 1; }, ms);
    }

    // How often `needle` occurs in the log, the jobs' summary lines left
    // out (they repeat the reason of a failure).
    int memoCount(const QString& needle) const
    {
        static const QRegularExpression summary(
            QStringLiteral("^\\d\\d:\\d\\d:\\d\\d Job \\S+( started:|:| succeeded| failed| aborted| cancelled)"));
        int n = 0;
        for (const QString& line : rec.memo.split(QStringLiteral("\r\n")))
            if (!summary.match(line).hasMatch())
                n += line.count(needle);
        return n;
    }

    RecorderSurfaces rec;
    std::atomic<int> pings{0};

private:
    E2EOptions options_;
    std::unique_ptr<NetnsPair> pair_;
    std::unique_ptr<BoxSimProcess> sim_;
    std::unique_ptr<TForm1> form_;
};

// Declares `var` for a test body from E2EOptions; skips the test when the
// network namespaces it asks for cannot be made.
#define ZT_E2E(var, options)                              \
    ::zt::test::E2E var(options);                         \
    do {                                                  \
        QString zt_skip_reason;                           \
        if (!var.setUp(&zt_skip_reason))                  \
            GTEST_SKIP() << zt_skip_reason.toStdString(); \
    } while (0)

} // namespace zt::test
