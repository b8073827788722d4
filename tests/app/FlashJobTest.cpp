// The flash job against a box in memory: the order and operands of its
// requests, the erase range and its question, every failure and how the
// job ends, aborts from inside the job.
#include "TestSupport.h"
#include "JobRig.h"

#include "common/DebugLog.h"
#include "jobs/JobFrame.h"
#include "loader/Crc32.h"
#include "loader/LoaderImages.h"
#include "locale/Catalogue.h"

#include <QFile>
#include <gtest/gtest.h>
#include <algorithm>

using namespace zt;
using namespace zt::test;

namespace {

constexpr std::uint32_t OsSize = 0x7C0000;

class FlashJob : public testing::Test {
protected:
    void SetUp() override { BuildLocales(); }

    // Runs Flash with a file of n bytes (JFFS2 magic at jffs2At when >= 0).
    void flash(std::int64_t n, std::int64_t jffs2At = -1)
    {
        image = JobRig::ImageBytes(n, jffs2At, 1);
        rig.rec().fileAnswers = {rig.writeImage("image.bin", n, jffs2At)};
        rig.form().Invoke([&] { rig.form().Bt_FlashClick(); });
    }

    std::vector<std::uint8_t> uploaded(std::size_t n) const
    {
        return {rig.box.ram.begin(), rig.box.ram.begin() + std::ptrdiff_t(n)};
    }

    // The requests other than uploads, as "OP a b".
    QStringList steps() const
    {
        QStringList out;
        for (const BoxRequest& r : rig.box.requests) {
            if (r.op == OP_UPLOAD || r.repeat)
                continue;
            QString s = QString::number(r.op);
            if (r.op == OP_FLASHLOCK)
                s += QStringLiteral(" mode%1 %2").arg(r.mode).arg(r.a, 0, 16);
            else if (r.op != OP_NOP)
                s += QStringLiteral(" %1 %2").arg(r.a, 0, 16).arg(r.b, 0, 16);
            out << s;
        }
        return out;
    }

    const JobOutcome* outcome() const
    {
        return rig.h.rec.finishedJobs.empty() ? nullptr : &rig.h.rec.finishedJobs.back().outcome;
    }

    JobRig rig;
    std::vector<std::uint8_t> image;
};

TEST_F(FlashJob, ImageWithJffs2AtItsAreaIsFlashedVerifiedAndItsAreaErased)
{
    rig.rec().answers = {MsgResult::Yes}; // the erase question
    // The time-out each request goes out with, and the log level meanwhile.
    std::map<std::uint8_t, QList<int>> timeouts;
    bool tracedDuringUpload = false;
    DebugLevel = 2;
    rig.box.onRequest = [&](const BoxRequest& r) {
        if (!r.repeat && (timeouts[r.op].isEmpty() || timeouts[r.op].back() != rig.form().session().qx().timeout_s))
            timeouts[r.op] << rig.form().session().qx().timeout_s;
        tracedDuringUpload = tracedDuringUpload || (r.op == OP_UPLOAD && DebugLevel != 0);
    };
    const std::vector<std::uint8_t> before = rig.box.flash;
    flash(0x640000, 0x600000);
    DebugLevel = 0;

    ASSERT_NE(outcome(), nullptr);
    EXPECT_EQ(*outcome(), JobOutcome::Succeeded) << rig.rec().boxTexts().join('|').toStdString();
    EXPECT_EQ(rig.rec().dialogTitles, QStringList{"Select Image to flash"});
    ASSERT_EQ(rig.rec().boxes.size(), 2u);
    // The question keeps its words; its second line says what it erases.
    EXPECT_EQ(rig.rec().boxes[0].text, "Perform a flash-erase during the process?\r\nThis erases the rest of the "
                                       "firmware area after the image: 1835008 bytes from 0x7FE00000.");
    EXPECT_EQ(rig.rec().boxes[0].buttons, MsgButtons::YesNo);
    EXPECT_EQ(rig.rec().boxes[1].type, MsgType::Information);
    EXPECT_EQ(WithoutSummary(rig.rec().boxes[1].text), "Box was flashed successfully");
    EXPECT_EQ(rig.form().Lb_Status.caption, "OK, flash-copy succeeded");

    EXPECT_EQ(rig.box.requestsWith(OP_UPLOAD).size(), 0x640000u / 1024);
    EXPECT_EQ(uploaded(image.size()), image);
    const QStringList expected = {
        "7 800000 640000",                                 // memory CRC
        "10 mode0 7f800000", "10 mode1 7ffc0000", "10 mode1 7ffe0000", // lock bits
        "8 7f800000 640000",                               // erase for the image
        "9 7f800000 800000",                               // copy (destination, source)
        "7 7f800000 640000",                               // flash CRC
        "8 7fe00000 1c0000",                               // the JFFS2 area to the end of the firmware
    };
    EXPECT_EQ(steps(), expected);
    // The flash holds the image below its JFFS2 area, erased bytes from there
    // to the end of the firmware area, and the boot blocks as they were.
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 0x600000, rig.box.flash.begin()));
    EXPECT_TRUE(std::all_of(rig.box.flash.begin() + 0x600000, rig.box.flash.begin() + OsSize, [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::equal(before.begin() + OsSize, before.end(), rig.box.flash.begin() + OsSize));
    EXPECT_EQ(rig.box.locked.size(), 2u);

    EXPECT_EQ(timeouts[OP_UPLOAD], QList<int>{1});
    EXPECT_EQ(timeouts[OP_CALCCRC32], QList<int>{9});
    EXPECT_EQ(timeouts[OP_FLASHLOCK], QList<int>{2});
    EXPECT_EQ(timeouts[OP_FLASHERASE], QList<int>{3});
    EXPECT_EQ(timeouts[OP_FLASHCOPY], QList<int>{9});
    EXPECT_EQ(rig.form().session().qx().timeout_s, 1);
    EXPECT_FALSE(tracedDuringUpload);
    EXPECT_TRUE(rig.jobButtonsOn());
    EXPECT_TRUE(rig.form().StatusBar1.panels[2].isEmpty());
    EXPECT_EQ(rig.form().PB_Progress.position, rig.form().PB_Progress.max);
    EXPECT_FALSE(rig.rec().terminated);
}

TEST_F(FlashJob, NoToTheEraseQuestionKeepsWhatLiesBehindTheImage)
{
    rig.rec().answers = {MsgResult::No};
    const std::vector<std::uint8_t> before = rig.box.flash;
    flash(0x640000, 0x600000);
    ASSERT_EQ(*outcome(), JobOutcome::Succeeded);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), rig.box.flash.begin()));
    // Erased for the image in whole blocks (0x640000 is a block boundary),
    // programmed, nothing erased behind it.
    EXPECT_TRUE(std::equal(before.begin() + 0x640000, before.end(), rig.box.flash.begin() + 0x640000));
    EXPECT_EQ(steps().count("8 7fe00000 1c0000"), 0);
}

TEST_F(FlashJob, ThreeBlocksOfAShortImageGoToConsecutiveAddresses)
{
    rig.rec().answers = {MsgResult::No};
    flash(2500);
    ASSERT_EQ(*outcome(), JobOutcome::Succeeded);
    const std::vector<BoxRequest> uploads = rig.box.requestsWith(OP_UPLOAD);
    ASSERT_EQ(uploads.size(), 3u);
    const std::uint32_t counts[] = {1024, 1024, 452};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(uploads[std::size_t(i)].a, 0x00800000u + 1024u * std::uint32_t(i));
        EXPECT_EQ(uploads[std::size_t(i)].b, counts[i]);
    }
    EXPECT_EQ(uploaded(2500), image);
}

// The erase range and its question, by where the JFFS2 magic lies.
TEST_F(FlashJob, EraseRangeAndQuestionByTheImage)
{
    struct Case {
        const char* name;
        std::int64_t size, jffs2;
        bool asks;
        const char* start; // the logged range after the checks
        const char* size2;
    };
    const Case cases[] = {
        {"magic at its area", 0x640000, 0x600000, true, "0x600000", "0x1C0000"},
        {"magic elsewhere", 0x640000, 0x400000, false, "0x0", "0x0"},
        {"magic at offset 0 counts as none", 0x400000, 0, true, "0x420000", "0x3A0000"},
        {"no magic, 0x400000 bytes", 0x400000, -1, true, "0x420000", "0x3A0000"},
        {"no magic, 0x7C0000 bytes", 0x7C0000, -1, false, "0x0", "0x0"},
        {"rounded block count leaves 0x600000 unsearched", 0x610000, 0x600000, true, "0x620000", "0x1A0000"},
        {"rounded up, 0x600000 is searched", 0x630000, 0x600000, true, "0x600000", "0x1C0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobRig r;
        LogCapture log(1);
        // The first upload is refused: the job ends there, after the question.
        r.box.answer = [](const BoxRequest& q) { return q.op == OP_UPLOAD ? std::optional<std::int32_t>(-1) : std::nullopt; };
        r.rec().answers = {MsgResult::No};
        r.rec().fileAnswers = {r.writeImage("i.bin", c.size, c.jffs2)};
        r.form().Invoke([&] { r.form().Bt_FlashClick(); });

        const QStringList lines = log.lines();
        const int first = int(lines.indexOf(QStringLiteral("imgSize 0x") + QString::number(c.size, 16).toUpper()));
        ASSERT_GE(first, 0) << log.text().toStdString();
        EXPECT_EQ(lines.value(first + 5), QStringLiteral("EraseStart ") + c.start);
        EXPECT_EQ(lines.value(first + 6), QStringLiteral("EraseSize ") + c.size2);
        const bool asked = !r.rec().boxTexts().filter("Perform a flash-erase during the process?\r\n").isEmpty();
        EXPECT_EQ(asked, c.asks);
        EXPECT_EQ(log.contains("Found no valid jffs2 in image, flash-erase not supported"), !c.asks);
        EXPECT_EQ(r.box.requestsWith(OP_UPLOAD).size(), 1u);
        EXPECT_EQ(r.form().Lb_Status.caption, "ERROR [the box refused the data], upload aborted!");
    }
}

TEST_F(FlashJob, LogsTheSearchAndTheRangeAtLevelOne)
{
    LogCapture log(1);
    rig.box.answer = [](const BoxRequest& q) { return q.op == OP_UPLOAD ? std::optional<std::int32_t>(-1) : std::nullopt; };
    rig.rec().answers = {MsgResult::No};
    flash(0x640000, 0x600000);
    const QStringList lines = log.lines();
    const int first = int(lines.indexOf("imgSize 0x640000"));
    ASSERT_GE(first, 0) << log.text().toStdString();
    const QStringList expected = {"imgSize 0x640000", "Found Jffs2 magic at 0x600000", "BoxInfo.QX_FLASHOSSIZE 0x7C0000",
                                  "EraseStart 0x600000", "EraseSize 0x1C0000", "EraseStart 0x600000", "EraseSize 0x1C0000"};
    EXPECT_EQ(lines.mid(first, 7), expected);
    EXPECT_TRUE(lines.contains(rig.path("image.bin")));
}

TEST_F(FlashJob, ImageOfTheWholeAreaIsTakenOneByteMoreIsNot)
{
    {
        JobRig r;
        r.box.answer = [](const BoxRequest& q) { return q.op == OP_UPLOAD ? std::optional<std::int32_t>(-1) : std::nullopt; };
        r.rec().fileAnswers = {r.writeImage("i.bin", OsSize)};
        r.form().Invoke([&] { r.form().Bt_FlashClick(); });
        EXPECT_EQ(r.box.requestsWith(OP_UPLOAD).size(), 1u);
    }
    rig.rec().fileAnswers = {rig.writeImage("big.bin", OsSize + 1)};
    rig.form().Invoke([&] { rig.form().Bt_FlashClick(); });
    EXPECT_TRUE(rig.box.requests.empty());
    EXPECT_EQ(rig.rec().boxTexts(), QStringList{"file to big!"});
    EXPECT_TRUE(rig.rec().memo.contains("file to big!"));
    EXPECT_EQ(*outcome(), JobOutcome::Failed);
    EXPECT_TRUE(rig.jobButtonsOn());
}

TEST_F(FlashJob, CancelledDialogAndFileThatCannotBeOpened)
{
    rig.form().Invoke([&] { rig.form().Bt_FlashClick(); }); // no answer: cancelled
    EXPECT_TRUE(rig.rec().boxes.empty());
    EXPECT_EQ(*outcome(), JobOutcome::Cancelled);
    EXPECT_TRUE(rig.jobButtonsOn());

    rig.rec().fileAnswers = {rig.path("missing.bin")};
    rig.form().Invoke([&] { rig.form().Bt_FlashClick(); });
    EXPECT_EQ(rig.rec().boxTexts(), QStringList{"ERROR opening File 2 (No such file or directory)"});
    EXPECT_TRUE(rig.box.requests.empty());
    EXPECT_TRUE(rig.jobButtonsOn());
    EXPECT_FALSE(rig.rec().terminated);
}

// Every failure of a step: its message on the status label and in an error
// box, the buttons back, the program still running.
TEST_F(FlashJob, EachFailingStepEndsWithItsMessage)
{
    using Answer = std::function<std::optional<std::int32_t>(const BoxRequest&)>;
    const auto on = [](std::uint8_t op, std::uint32_t a, std::int32_t v) -> Answer {
        return [=](const BoxRequest& r) { return r.op == op && r.a == a ? std::optional<std::int32_t>(v) : std::nullopt; };
    };
    struct Case {
        const char* name;
        std::function<void(FakeQxBox&)> fault;
        const char* message;
        bool flashTouched;
        bool nextStep; // the boot monitor's blocks were locked again before the failure
    };
    const Case cases[] = {
        {"memory CRC differs", [](FakeQxBox& b) { b.wrongMemCrc = true; }, "ERROR, memCRC32 from box not equal local CRC32!!", false, false},
        {"no memory CRC", [&](FakeQxBox& b) { b.answer = on(OP_CALCCRC32, 0x00800000, -1); }, "ERROR while getting memCRC32 from box!!", false, false},
        {"lock bits not set", [](FakeQxBox& b) { b.lockResults = {62, 0}; }, "ERROR resetting lock-bits!!", false, false},
        {"erase fails", [](FakeQxBox& b) { b.failErase = true; }, "ERROR, flash-erase failed", false, true},
        {"copy fails", [](FakeQxBox& b) { b.failCopy = true; }, "ERROR, flash-copy failed (the box wrote 1280 of 2560 bytes)", true, true},
        {"no flash CRC", [&](FakeQxBox& b) { b.answer = on(OP_CALCCRC32, 0x7F800000, -1); }, "ERROR while getting flashCRC32 from box!!", true, true},
        {"flash CRC differs", [](FakeQxBox& b) { b.wrongFlashCrc = true; }, "ERROR, CRC32 on flash from box not equal local CRC32!!", true, true},
        // The image was programmed and checked: only the rest behind it
        // is not erased, and nothing needs doing again.
        {"final erase fails", [&](FakeQxBox& b) { b.answer = on(OP_FLASHERASE, 0x7F820000, 0x20000); },
         "The image is in the flash and checked; only the erase of the rest of the flash behind it failed.", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobRig r;
        c.fault(r.box);
        // A small image with JFFS2 at its area: 0x600000 would be slow here,
        // so the firmware area is made to end right behind it.
        r.form().session().boxInfo().QX_FLASHOSSIZE = 0x640000;
        const std::vector<std::uint8_t> before = r.box.flash;
        r.rec().answers = {MsgResult::Yes};
        r.rec().fileAnswers = {r.writeImage("i.bin", 2560)};
        r.form().Invoke([&] { r.form().Bt_FlashClick(); });
        ASSERT_FALSE(r.rec().finishedJobs.empty());
        EXPECT_EQ(r.rec().finishedJobs.back().outcome, JobOutcome::Failed);
        EXPECT_EQ(r.form().Lb_Status.caption, QString::fromUtf8(c.message));
        ASSERT_FALSE(r.rec().boxes.empty());
        EXPECT_EQ(r.rec().boxes.back().type, MsgType::Error);
        // After the boot monitor's blocks were locked again, the box and the
        // log (at level 0) say what to do next; before, nothing is promised.
        const QString next = QStringLiteral("The box will not start its firmware until it is flashed again; its boot "
                                            "monitor is intact (its blocks were locked again before the flash). Press "
                                            "Disconnect, then Connect, switch the box off and on, and flash again.");
        EXPECT_EQ(r.rec().boxes.back().text,
                  QString::fromUtf8(c.message) + (c.nextStep ? QStringLiteral("\r\n\r\n") + next : QString()));
        EXPECT_EQ(r.form().MemoText().contains(next), c.nextStep) << r.form().MemoText().toStdString();
        // The box's own figure stays in the log, its meaning in the text.
        if (c.fault && std::string(c.name) == "copy fails")
            EXPECT_TRUE(r.form().MemoText().contains(QStringLiteral("RC=1280"))) << r.form().MemoText().toStdString();
        EXPECT_EQ(r.form().PB_Progress.position, 0);
        EXPECT_EQ(r.box.flash != before, c.flashTouched);
        EXPECT_TRUE(r.jobButtonsOn());
        EXPECT_FALSE(r.rec().terminated);
        EXPECT_EQ(r.form().session().qx().timeout_s, 1);
    }
}

TEST_F(FlashJob, BoxCrcOfAllOnesCannotBeToldFromAFailure)
{
    rig.box.answer = [](const BoxRequest& r) {
        return r.op == OP_CALCCRC32 ? std::optional<std::int32_t>(std::int32_t(0xFFFFFFFF)) : std::nullopt;
    };
    flash(2048);
    EXPECT_EQ(rig.form().Lb_Status.caption, "ERROR while getting memCRC32 from box!!");
}

TEST_F(FlashJob, LostTransmissionsAreSentAgainABlockNeverAnsweredEndsTheUpload)
{
    // The second block is lost twice, then gets through: counted once.
    rig.box.lose = [](const BoxRequest& r, int upload, int n) { return r.op == OP_UPLOAD && upload == 1 && n <= 2; };
    rig.rec().answers = {MsgResult::No};
    flash(4096);
    ASSERT_EQ(*outcome(), JobOutcome::Succeeded);
    EXPECT_EQ(rig.box.requestsWith(OP_UPLOAD).size(), 4u);
    EXPECT_EQ(uploaded(4096), image);

    // The third block of the next image never gets through.
    JobRig r;
    r.box.lose = [](const BoxRequest& q, int upload, int) { return q.op == OP_UPLOAD && upload == 2; };
    r.rec().fileAnswers = {r.writeImage("i.bin", 8192)};
    r.rec().answers = {MsgResult::No};
    r.form().Invoke([&] { r.form().Bt_FlashClick(); });
    int third = 0;
    for (const BoxRequest& q : r.box.requests)
        third += q.op == OP_UPLOAD && q.a == 0x00800000u + 2048u;
    EXPECT_EQ(third, 7); // seven transmissions
    EXPECT_EQ(r.box.requestsWith(OP_UPLOAD).size(), 3u);
    EXPECT_EQ(r.form().Lb_Status.caption, "ERROR [the box stopped answering], upload aborted!");
    EXPECT_EQ(r.rec().boxTexts().back(), "ERROR [the box stopped answering], upload aborted!");
    EXPECT_EQ(r.form().PB_Progress.position, 0);
    EXPECT_EQ(r.rec().finishedJobs.back().outcome, JobOutcome::Failed);
    EXPECT_TRUE(r.jobButtonsOn());
}

TEST_F(FlashJob, RateAndTimeLeftWhileUploading)
{
    // Each block takes 50 ms: 20 KiB/s.
    rig.box.onRequest = [&](const BoxRequest& r) {
        if (r.op == OP_UPLOAD)
            rig.link.now += 50;
    };
    QStringList figures;
    rig.link.onPump = [&] {
        const QString p = rig.form().StatusBar1.panels[2];
        if (!p.isEmpty() && (figures.isEmpty() || figures.back() != p))
            figures << p;
    };
    rig.rec().answers = {MsgResult::No};
    flash(100 * 1024);
    ASSERT_EQ(*outcome(), JobOutcome::Succeeded);
    ASSERT_FALSE(figures.isEmpty());
    EXPECT_EQ(figures.first(), "uploading (20 KiB/s)   approx. 00 minutes and 04 seconds left");
    EXPECT_TRUE(rig.form().StatusBar1.panels[2].isEmpty());
}

// The upload ends with why, the system's words in the log; the program
// goes on.
TEST_F(FlashJob, FileThatShrinksWhileReadIsAReadErrorOfTheUpload)
{
    rig.rec().answers = {MsgResult::No};
    const QString path = rig.writeImage("image.bin", 8192);
    rig.rec().fileAnswers = {path};
    rig.box.onRequest = [&](const BoxRequest& r) {
        if (r.op == OP_UPLOAD && r.a == 0x00800000u)
            QFile::resize(path, 3000);
    };
    rig.form().Invoke([&] { rig.form().Bt_FlashClick(); });
    EXPECT_EQ(rig.box.requestsWith(OP_UPLOAD).size(), 2u); // 1024 + 1024, then 952 of 1024
    EXPECT_EQ(rig.rec().boxTexts().back(), "ERROR [the image could not be read], upload aborted!");
    EXPECT_TRUE(rig.rec().memo.contains("ERROR reading File " + path));
    EXPECT_EQ(*outcome(), JobOutcome::Failed);
    EXPECT_TRUE(rig.jobButtonsOn());
    EXPECT_FALSE(rig.rec().terminated);
}

TEST_F(FlashJob, SilentAbortOfTheSocketLayerEndsTheJobAndTheProgram)
{
    JobRig r("QX110", true);
    r.box.onRequest = [&](const BoxRequest& q) {
        if (q.op == OP_UPLOAD && q.a == 0x00800000u + 1024u)
            throw EAbort();
    };
    r.rec().answers = {MsgResult::No};
    r.rec().fileAnswers = {r.writeImage("i.bin", 4096)};
    r.form().Invoke([&] { r.form().Bt_FlashClick(); });
    EXPECT_EQ(r.rec().boxTexts().back(), "Aborted by User, Exiting");
    EXPECT_TRUE(r.jobButtonsOn()) << "buttons left disabled";
    EXPECT_EQ(r.form().session().qx().timeout_s, 1);
    EXPECT_TRUE(r.rec().terminated);
}

TEST_F(FlashJob, SecondStageOfQX220AfterItsConfirmation)
{
    const EmbeddedImage second = GetEmbeddedImage(LoaderImage::SecondStage);
    ASSERT_EQ(second.size, 86624u);
    // No: nothing is sent, nothing asked.
    JobRig r("QX220");
    ASSERT_TRUE(r.form().Bt_Flash2ndStage.visible && r.form().Bt_Flash2ndStage.enabled);
    r.rec().answers = {MsgResult::No};
    r.form().Invoke([&] { r.form().Bt_Flash2ndClick(); });
    ASSERT_EQ(r.rec().boxes.size(), 1u);
    EXPECT_EQ(r.rec().boxes[0].text,
              "This restores the 2nd stage bootloader only. Afterwards\r\nyou can flash the box via browser or "
              "CompactFlash.\r\nContinue?");
    EXPECT_EQ(r.rec().boxes[0].buttons, MsgButtons::YesNo);
    EXPECT_TRUE(r.box.requests.empty());
    EXPECT_TRUE(r.rec().startedJobs.isEmpty());
    EXPECT_TRUE(r.jobButtonsOn());

    // Yes: no dialog, no search, lock bits, erase or verification.
    r.rec().answers = {MsgResult::Yes};
    r.form().Invoke([&] { r.form().Bt_Flash2ndClick(); });
    EXPECT_TRUE(r.rec().dialogTitles.isEmpty());
    ASSERT_EQ(r.rec().finishedJobs.back().outcome, JobOutcome::Succeeded) << r.rec().boxTexts().join('|').toStdString();
    EXPECT_EQ(r.box.requestsWith(OP_UPLOAD).size(), 85u);
    EXPECT_TRUE(std::equal(second.data, second.data + second.size, r.box.ram.begin()));
    const QStringList expected = {"7 800000 15260", "9 7f800000 800000"};
    QStringList got;
    for (const BoxRequest& q : r.box.requests)
        if (q.op != OP_UPLOAD && !q.repeat)
            got << QStringLiteral("%1 %2 %3").arg(q.op).arg(q.a, 0, 16).arg(q.b, 0, 16);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(r.box.requestsWith(OP_FLASHCOPY)[0].c, 86624u);
    EXPECT_TRUE(std::equal(second.data, second.data + second.size, r.box.flash.begin()));
    EXPECT_EQ(WithoutSummary(r.rec().boxTexts().back()), "Box was flashed successfully");
}

// ---------------------------------------------------------------- aborts

// Connect pressed while the job waits in each phase: the job ends as
// cancelled by the user, the log names the step, no step's failure is
// shown; past the erase the box says what the user must do next; the tool
// disconnected with the model's buttons hidden.
TEST_F(FlashJob, ConnectPressedInEachPhaseCancelsInThatStep)
{
    struct Case {
        const char* phase; // the status label when the click comes
        const char* failure; // what the step would have said had it failed
        bool nextStep;     // the flash had been erased or written: the box says what to do
        bool flashChanged; // the erase or the copy had begun
    };
    const Case cases[] = {
        {"Uploading file to box...", "upload aborted", false, false},
        {"calculating CRC32 on STB...", "ERROR while getting memCRC32 from box!!", false, false},
        {"clearing lockbits...", "ERROR resetting lock-bits!!", false, false},
        {"erasing flash...", "ERROR, flash-erase failed", true, true},
        {"box is flashing from its memory...", "ERROR, flash-copy failed", true, true},
        {"calculating CRC32 on STB's flash...", "ERROR while getting flashCRC32 from box!!", true, true},
        // The image was flashed and checked before: only the rest behind it
        // stays as it was, and the box needs no new flash.
        {"\"flash erase\"...", "only the erase of the rest of the flash behind it failed", false, false},
    };
    const QString changed = QStringLiteral("The job ended after the box's flash was changed: flash the box again before "
                                           "you use it.");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        JobRig r;
        r.form().session().boxInfo().QX_FLASHOSSIZE = 0x640000;
        bool pressed = false;
        r.link.onPump = [&] {
            if (!pressed && r.form().Lb_Status.caption == QString::fromUtf8(c.phase)) {
                pressed = true;
                r.pressConnect();
            }
        };
        r.rec().answers = {MsgResult::Yes};
        r.rec().fileAnswers = {r.writeImage("i.bin", 4096)};
        r.form().Invoke([&] { r.form().Bt_FlashClick(); });
        ASSERT_TRUE(pressed);
        EXPECT_EQ(r.form().Lb_Status.caption, QStringLiteral("Cancelled by the user"));
        EXPECT_TRUE(r.form().MemoText().contains(QStringLiteral("Cancelled by the user during: ") + QString::fromUtf8(c.phase)))
            << r.form().MemoText().toStdString();
        EXPECT_FALSE(r.form().MemoText().contains(QString::fromUtf8(c.failure))) << r.form().MemoText().toStdString();
        ASSERT_FALSE(r.rec().boxes.empty());
        EXPECT_EQ(r.rec().boxes.back().type, MsgType::Information);
        EXPECT_TRUE(r.rec().boxTexts().back().startsWith(QStringLiteral("Cancelled by the user")));
        EXPECT_EQ(r.rec().boxTexts().back().contains(QStringLiteral("switch the box off, press Connect")), c.nextStep);
        // The log, its summary and the front end say whether the box's flash
        // was changed before the abort: then it needs a new flash.
        const QStringList lines = Lines(r.rec().memo);
        EXPECT_EQ(lines.count(changed), c.flashChanged ? 1 : 0) << r.rec().memo.toStdString();
        // The summary's last line (its reason may span several lines).
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& line) {
            return line.startsWith(QStringLiteral("Job flash cancelled by the user"));
        })) << r.rec().memo.toStdString();
        EXPECT_EQ(r.rec().memo.trimmed().endsWith(QStringLiteral("; the box's flash was changed and needs a new flash")),
                  c.flashChanged)
            << r.rec().memo.toStdString();
        EXPECT_EQ(r.rec().flashLeftChangedBy, c.flashChanged ? QStringList{QStringLiteral("flash")} : QStringList{});
        EXPECT_EQ(r.form().Bt_StartStop.tag, 0);
        for (const TButton* b : {&r.form().Bt_Ping, &r.form().Bt_FlashErase, &r.form().Bt_Backup, &r.form().Bt_Flash2ndStage})
            EXPECT_FALSE(b->visible);
        EXPECT_FALSE(r.form().Bt_Flash.enabled);
        EXPECT_FALSE(r.form().jobRunning());
        EXPECT_TRUE(r.form().Language1.enabled);
    }
}

TEST_F(FlashJob, DisconnectAndConnectInOnePumpNeverCountTheBlock)
{
    bool done = false;
    std::size_t uploadsAtClick = 0;
    rig.link.onPump = [&] {
        if (!done && rig.box.requestsWith(OP_UPLOAD).size() == 3) {
            done = true;
            uploadsAtClick = rig.box.requestsWith(OP_UPLOAD).size();
            // The third block's answer is already on its way.
            rig.pressConnect();
            rig.form().session().assumeConnected(true); // and Connect again
        }
    };
    rig.rec().answers = {MsgResult::No};
    flash(8192);
    ASSERT_TRUE(done);
    EXPECT_EQ(rig.box.requestsWith(OP_UPLOAD).size(), uploadsAtClick);
    EXPECT_EQ(rig.form().Lb_Status.caption, "Cancelled by the user");
    EXPECT_EQ(*outcome(), JobOutcome::Aborted);
    const int most = *std::max_element(rig.rec().positions.begin(), rig.rec().positions.end());
    EXPECT_LE(most, 2048) << "the block in flight counted as stored";
}

TEST_F(FlashJob, NoRequestGoesOutOnTheNewConnection)
{
    // Disconnect and Connect while the clear request waits: the set requests
    // that follow must not reach whatever box is on the new connection.
    std::size_t requestsAtClick = 0;
    rig.link.onPump = [&] {
        if (requestsAtClick == 0 && rig.form().Lb_Status.caption == "clearing lockbits...") {
            requestsAtClick = rig.box.requests.size();
            rig.pressConnect();
            rig.form().session().assumeConnected(true);
        }
    };
    rig.rec().answers = {MsgResult::No};
    flash(2048);
    ASSERT_GT(requestsAtClick, 0u);
    EXPECT_EQ(rig.box.requests.size(), requestsAtClick);
    EXPECT_EQ(rig.form().Lb_Status.caption, "Cancelled by the user");
    EXPECT_EQ(*outcome(), JobOutcome::Aborted);
}

TEST_F(FlashJob, ClosingTheWindowDuringTheUploadAsksAndYesEndsTheProgram)
{
    bool asked = false;
    rig.link.onPump = [&] {
        if (!asked && rig.box.requestsWith(OP_UPLOAD).size() == 2) {
            asked = true;
            rig.rec().answers = {MsgResult::Yes};
            EXPECT_FALSE(rig.form().FormCloseQuery());
        }
    };
    rig.rec().answers = {MsgResult::No};
    flash(8192);
    ASSERT_TRUE(asked);
    ASSERT_EQ(rig.rec().boxes.size(), 2u); // the erase question, the close question
    EXPECT_TRUE(rig.rec().boxes[1].text.startsWith("A job is running."));
    EXPECT_EQ(rig.box.requestsWith(OP_UPLOAD).size(), 2u);
    EXPECT_EQ(rig.form().Bt_StartStop.tag, 0);
    EXPECT_TRUE(rig.rec().terminated);
    EXPECT_FALSE(rig.form().jobRunning());
}

} // namespace
