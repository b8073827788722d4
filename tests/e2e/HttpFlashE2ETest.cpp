// Flashing the newer models over TCP port 80 and over the serial line
// against the simulated box.
#include "HttpE2E.h"

#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

TEST(HttpFlashSmoke, Tcp)
{
    ZT_E2E(e, HttpBox("QX230", true));
    ASSERT_TRUE(MakeReady(e, true));
    ImageFiles images;
    const QString image = images.make(300000);
    Flash(e, image);
    ASSERT_NE(LastJob(e), nullptr);
    EXPECT_EQ(LastJob(e)->outcome, JobOutcome::Succeeded) << LastJob(e)->detail.toStdString() << e.rec.memo.toStdString();
    EXPECT_EQ(ReadFile(e.sim().flashFile()), ReadFile(image));
    std::cerr << e.rec.memo.toStdString() << e.rec.boxTexts().join("|").toStdString() << "\n";
}

TEST(HttpFlashSmoke, Serial)
{
    ZT_E2E(e, HttpBox("QX230", false));
    ASSERT_TRUE(MakeReady(e, false));
    ImageFiles images;
    const QString image = images.make(300000);
    Flash(e, image);
    ASSERT_NE(LastJob(e), nullptr);
    EXPECT_EQ(LastJob(e)->outcome, JobOutcome::Succeeded) << LastJob(e)->detail.toStdString() << e.rec.memo.toStdString();
    EXPECT_EQ(ReadFile(e.sim().flashFile()), ReadFile(image));
    std::cerr << e.rec.memo.toStdString() << e.rec.boxTexts().join("|").toStdString() << "\n";
}

} // namespace
