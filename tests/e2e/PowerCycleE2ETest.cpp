// A box switched off and on while its loader is being uploaded (a loose
// power plug, an impatient user): the upload that was running ends, and the
// dialogue goes on from the new banner until the box is ready.
#include "E2EHarness.h"

#include <QTimer>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

struct CycleCase {
    const char* model;
    int percent; // of the loader sent when the power fails
    bool http;
};

void PrintTo(const CycleCase& c, std::ostream* os)
{
    *os << c.model << " at " << c.percent << " %";
}

class PowerCycle : public testing::TestWithParam<CycleCase> {};

TEST_P(PowerCycle, DuringTheLoaderUploadEndsWithTheBoxReady)
{
    const CycleCase c = GetParam();
    E2EOptions o;
    o.model = QString::fromLatin1(c.model);
    ZT_E2E(e, o);

    // The upload loop pumps events: the timer fires inside it.
    QTimer watch;
    bool cycled = false;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const TProgressBar& bar = e.form().PB_Progress;
        if (!cycled && e.form().console().state() == ssWaitInstr && bar.max > 1000
            && bar.position >= bar.max / 100 * c.percent) {
            cycled = true;
            e.sim().powerCycle();
        }
    });
    watch.start(2);
    e.press();

    if (c.http) {
        ASSERT_TRUE(e.waitStatus("Box is in serial HTTP mode", 60000))
            << e.form().Lb_Status.caption.toStdString() << "\n" << e.sim().events().join('\n').toStdString();
    } else {
        ASSERT_TRUE(e.waitLinkReady(60000)) << e.sim().events().join('\n').toStdString();
        EXPECT_EQ(e.form().Lb_Status.caption, "Box attached and ready");
    }
    watch.stop();
    EXPECT_TRUE(cycled);
    EXPECT_EQ(e.sim().eventCount("powered-on"), 2);
    EXPECT_EQ(e.sim().eventCount("banner"), 2);
    EXPECT_EQ(e.sim().eventCount("keyword"), 2);
    EXPECT_EQ(e.sim().eventCount("upload-command"), 2);
    EXPECT_EQ(e.sim().eventCount("loader-accepted"), 1);
    EXPECT_EQ(e.sim().eventCount("loader-rejected"), 0);
    EXPECT_FALSE(e.rec.terminated);
    EXPECT_EQ(e.memoCount(QStringLiteral("box type: ") + c.model), 1);
    EXPECT_EQ(e.form().qx().link_state, 1);
    // A front end that follows the core hears of the ready box once.
    EXPECT_EQ(e.rec.readyBoxes, QStringList{QString::fromLatin1(c.model) + " serial"});
}

INSTANTIATE_TEST_SUITE_P(Loaders, PowerCycle,
                         testing::Values(CycleCase{"QX110", 5, false}, CycleCase{"QX110", 50, false},
                                         CycleCase{"QX110", 95, false}, CycleCase{"QX230", 5, true},
                                         CycleCase{"QX230", 50, true}, CycleCase{"QX230", 95, true}),
                         [](const testing::TestParamInfo<CycleCase>& info) {
                             return std::string(info.param.model) + "_at_" + std::to_string(info.param.percent);
                         });

} // namespace
