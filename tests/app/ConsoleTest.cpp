// The serial console dialogue over a real pseudo-terminal, with the test
// playing the box's boot monitor byte by byte.
#include "FormHarness.h"
#include "MadeUpLoaders.h"
#include "Version.h"
#include "PtyPair.h"
#include "TestSupport.h"
#include "common/BoxConstants.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "loader/LoaderSet.h"
#include "locale/Catalogue.h"

#include <QRegularExpression>
#include <QTimer>
#include <atomic>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

QByteArray Bytes(const char* text, int length)
{
    return QByteArray(text, length);
}

struct BannerCase {
    QByteArray banner;
    const char* model;
};

const BannerCase Banners[] = {
    {Bytes("Sylvaran Q\0X110+\r", 17), "QX110+"},    {Bytes("Sylvaran Q\0X110\r", 16), "QX110"},
    {Bytes("Sylvaran Q\0X110PVR\r", 19), "QX110PVR"}, {Bytes("Sylvaran Q\0X150PVR\r", 19), "QX150PVR"},
    {Bytes("Sylvaran Q\0X1400\r", 17), "QX14xx"},     {Bytes("Sylvaran Q\0X1420\r", 17), "QX14xx"},
    {Bytes("KALTRO\0 91", 10), "KALTRO 91"},          {Bytes("Sylvaran Q\0X160\r", 16), "QX160"},
    {Bytes("Sylvaran Q\0X210\r", 16), "QX210"},       {Bytes("Sylvaran Q\0X220\r", 16), "QX220"},
    {Bytes("Sylvaran Q\0X230\r", 16), "QX230"},       {Bytes("Sylvaran Q\0X320\r", 16), "QX320"},
    {Bytes("Sylvaran Q\0X310\r", 16), "QX310"},
};

const QByteArray BootText("\r\nBMON 2.31 (c) Quastel\r\nRAM test ... ok\r\nSylvaran QX\r\n");

class Console : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(box.ok());
        box.collectInBackground();
        ClearSettings();
        Start(FixedSystem());
    }

    void Start(TForm1Options options)
    {
        h.reset();
        options.extraPorts = {box.slavePath()};
        options.ping = [this, inner = options.ping](const QString& a, int ms) {
            ++pings;
            return inner ? inner(a, ms) : false;
        };
        h = std::make_unique<FormHarness>(options);
        form().FormCreate();
        form().BoxIP.text = "192.168.0.20";
    }

    TForm1& form() { return *h->form; }

    void Connect()
    {
        form().Invoke([this] { form().Bt_StartStopClick(); });
        ASSERT_EQ(form().Bt_StartStop.tag, 1) << "log: " << h->rec.memo.toStdString() << "\nlast box: "
                                              << (h->rec.boxes.empty() ? "" : h->rec.boxes.back().text.toStdString());
        ASSERT_TRUE(form().session().comPort().Connected());
    }

    void Press()
    {
        form().Invoke([this] { form().Bt_StartStopClick(); });
    }

    // Sends one byte at a time, each read by the console on its own.
    void SendSlowly(const QByteArray& bytes)
    {
        for (char c : bytes) {
            const int before = form().session().console().rxText().size();
            const int state = form().session().console().state();
            box.send(QByteArray(1, c));
            ASSERT_TRUE(WaitUntil([&] { return form().session().console().rxText().size() != before || form().session().console().state() != state; }, 2000));
        }
    }

    int MemoCount(const QString& needle) const { return h->rec.memo.count(needle); }

    // Boot monitor side up to the upload command; returns it.
    QByteArray RunUntilUploadCommand(const QByteArray& banner)
    {
        box.send(banner);
        EXPECT_TRUE(box.receiveUntil("plinx", 3000).endsWith("plinx"));
        box.send("ok\n");
        return box.receivePumping(8, 3000);
    }

    PtyPair box;
    std::unique_ptr<FormHarness> h;
    std::atomic<int> pings{0};
};

TEST_F(Console, EveryBannerGivesItsModel)
{
    enum Delivery { Whole, ByteByByte, BehindBootText };
    for (const BannerCase& c : Banners) {
        for (Delivery d : {Whole, ByteByByte, BehindBootText}) {
            SCOPED_TRACE(std::string(c.model) + " delivery " + std::to_string(d));
            Connect();
            if (d == Whole)
                box.send(c.banner);
            else if (d == ByteByByte)
                SendSlowly(c.banner);
            else
                box.send(BootText + c.banner);
            EXPECT_EQ(box.receiveUntil("plinx", 3000), QByteArray("plinx"));
            EXPECT_EQ(form().session().console().boxType(), c.model);
            EXPECT_EQ(form().session().console().state(), ssWaitOk);
            EXPECT_EQ(form().StatusBar1.panels[0], QStringLiteral("box type: ") + c.model);
            // The row holds message 49, so its text shows, not the caller's "Boxtype:".
            const QRegularExpression line(QStringLiteral("(^|\\r\\n)\\d\\d:\\d\\d:\\d\\d box type: %1\\r\\n")
                                              .arg(QRegularExpression::escape(c.model)));
            EXPECT_TRUE(line.match(h->rec.memo).hasMatch()) << h->rec.memo.toStdString();
            EXPECT_TRUE(form().session().console().rxText().isEmpty());
            Press();
            ASSERT_EQ(form().Bt_StartStop.tag, 0);
        }
    }
}

TEST_F(Console, ConnectPreparesTheDialogue)
{
    Connect();
    EXPECT_EQ(form().Bt_StartStop.caption, "Disconnect");
    EXPECT_FALSE(form().Bt_Exit.enabled);
    EXPECT_FALSE(form().CB_UseNet.enabled);
    EXPECT_FALSE(form().ComComboBox1.enabled);
    EXPECT_FALSE(form().Language1.enabled);
    EXPECT_EQ(form().StatusBar1.panels[0], "box type: ");
    EXPECT_EQ(form().Lb_Status.caption, "Switch the box on now...");
    EXPECT_TRUE(h->rec.statusHistory.contains("probing box IP..."));
    EXPECT_EQ(pings, 0);  // Use Network is off
    EXPECT_EQ(form().session().console().state(), ssWaitBanner);
}

TEST_F(Console, BannerAgainInStateOneOrTwoSendsTheKeywordAgain)
{
    Connect();
    box.send(Banners[10].banner);  // QX230
    ASSERT_EQ(box.receiveUntil("plinx", 3000), "plinx");
    // The box restarts before answering: keyword again, no second model line.
    box.send(BootText + Banners[10].banner);
    EXPECT_EQ(box.receiveUntil("plinx", 3000), "plinx");
    EXPECT_EQ(form().session().console().state(), ssWaitOk);
    EXPECT_EQ(MemoCount("box type:"), 1);

    // In state 2, even a banner of another model keeps the stored model.
    box.send("ok\n");
    const QByteArray command = box.receivePumping(8, 3000);
    ASSERT_EQ(command.size(), 8);
    ASSERT_EQ(form().session().console().state(), ssWaitInstr);
    box.send(Banners[9].banner);  // QX220
    EXPECT_EQ(box.receiveUntil("plinx", 3000), "plinx");
    EXPECT_EQ(form().session().console().boxType(), "QX230");
    EXPECT_EQ(form().session().console().state(), ssWaitOk);
    EXPECT_EQ(form().session().boxInfo().QX_LOADERSIZE, 369880);
    EXPECT_EQ(MemoCount("box type:"), 1);
    EXPECT_EQ(form().StatusBar1.panels[0], "box type: QX230");
}

TEST_F(Console, UploadCommandCarriesTheLoaderSize)
{
    const struct {
        int banner;
        int size;
    } cases[] = {{1, 43040 + 4}, {8, 65568 + 4}, {12, 381628 + 16 + 4}, {11, 429972 + 16 + 4}};
    for (const auto& c : cases) {
        Connect();
        const QByteArray command = RunUntilUploadCommand(Banners[c.banner].banner);
        const QByteArray expected = QByteArray("\x47\x34\x00\x00\x00", 5) + char((c.size >> 16) & 0xFF) +
                                    char((c.size >> 8) & 0xFF) + char(c.size & 0xFF);
        EXPECT_EQ(command.toHex(' '), expected.toHex(' ')) << Banners[c.banner].model;
        EXPECT_EQ(form().session().console().state(), ssWaitInstr);
        EXPECT_EQ(form().PB_Progress.max, c.size);
        EXPECT_EQ(form().Lb_Status.caption, "initiating flash-loader upload...");
        Press();
    }
}

TEST_F(Console, LoaderGoesUpWhenTheBootMonitorAsks)
{
    Connect();
    RunUntilUploadCommand(Banners[1].banner);  // QX110
    box.send("loading instr. file\r\n");
    const int size = 43040 + 4;
    const QByteArray loader = box.receivePumping(size, 20000);
    ASSERT_EQ(loader.size(), size);
    EXPECT_EQ(loader, QByteArray(reinterpret_cast<const char*>(form().session().boxInfo().QX_LOADER), size));
    ASSERT_TRUE(WaitUntil([&] { return form().session().console().state() == ssLoaderRunning; }, 5000));
    EXPECT_EQ(form().PB_Progress.position, form().PB_Progress.max);
    EXPECT_EQ(form().Lb_Status.caption, "upload completed, waiting for acknowledge...");
    EXPECT_TRUE(h->rec.statusHistory.contains("uploading flash-loader..."));
    EXPECT_TRUE(box.drain().isEmpty());  // exactly the loader and its trailer

    // From now on the bytes are the service protocol's: a NOP of the box is
    // answered with the NOP answer.
    const QByteArray nop("\x51\x58\x00\x07\x04\x00\x0A", 7);
    box.send(nop);
    const QByteArray ack = box.receivePumping(QxLenAck, 3000);
    ASSERT_EQ(ack.size(), QxLenAck);
    EXPECT_EQ(ack.left(6).toHex(' '), QByteArray("\x51\x58\x00\x0B\x03\x00", 6).toHex(' '));
    EXPECT_EQ(ack.mid(6, 4).toHex(), QByteArray("51584f4b"));
}

// Disconnect during the loader upload ends the connection, not the program.
TEST_F(Console, ConnectDuringTheUploadEndsTheConnectionOnly)
{
    Connect();
    RunUntilUploadCommand(Banners[10].banner);  // QX230, about four seconds of upload
    // The click arrives while the upload loop pumps events.
    QTimer clicker;
    int clicks = 0;
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        if (form().PB_Progress.position > 20 * 1024 && clicks++ == 0)
            Press();
    });
    clicker.start(5);
    box.send("loading instr. file");
    ASSERT_TRUE(WaitUntil([&] { return h->rec.boxTexts().contains("Cancelled by the user"); }, 15000))
        << h->rec.boxTexts().join('|').toStdString();
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(h->rec.terminated);
    EXPECT_FALSE(form().Terminated);
    EXPECT_FALSE(h->rec.boxTexts().contains("Aborted by User, Exiting"));
    EXPECT_EQ(h->rec.boxes.back().type, MsgType::Information);
    EXPECT_TRUE(form().MemoText().contains("Cancelled by the user during: uploading flash-loader..."))
        << form().MemoText().toStdString();
    EXPECT_EQ(form().Lb_Status.caption, "Cancelled by the user");
    // The window can connect again.
    EXPECT_TRUE(form().Bt_StartStop.enabled);
    EXPECT_EQ(form().Bt_StartStop.caption, "Connect");
    EXPECT_EQ(form().Bt_StartStop.tag, 0);
    EXPECT_FALSE(form().session().comPort().Connected());
    PumpFor(100);
    const int sent = box.drain().size();
    EXPECT_GT(sent, 20 * 1024);
    EXPECT_LT(sent, 369884);  // the rest never went out
}

TEST_F(Console, BadBoxAddressStopsThePreparation)
{
    for (const char* address : {"192.168.0", "192.168.x.1", ""}) {
        form().BoxIP.text = address;
        Connect();
        box.send(Banners[10].banner);
        EXPECT_EQ(box.receiveUntil("plinx", 3000), "plinx");
        ASSERT_TRUE(WaitUntil([&] { return !h->rec.boxes.empty(); }, 3000));
        const QString part = QString::fromLatin1(address) == "192.168.x.1" ? "x" : "";
        EXPECT_EQ(h->rec.boxes.back().text, QStringLiteral("'%1' is not a valid integer value").arg(part)) << address;
        EXPECT_EQ(h->rec.boxes.back().type, MsgType::Error);
        EXPECT_EQ(form().session().console().state(), ssWaitBanner) << address;
        // The boot monitor's ok stays unanswered.
        box.send("ok\n");
        EXPECT_TRUE(box.receivePumping(1, 500).isEmpty()) << address;
        Press();
        h->rec.boxes.clear();
    }
}

TEST_F(Console, PortThatCannotBeOpened)
{
    // Another program holds the port.
    zt::ComPort other;
    other.Port = box.slavePath();
    ASSERT_TRUE(other.Open());
    Press();
    EXPECT_EQ(form().Bt_StartStop.tag, 0);
    ASSERT_EQ(h->rec.boxes.size(), 1u);
    EXPECT_EQ(h->rec.boxes[0].text, "Unable to open the serial port, aborting");
    other.Close();

    // No port selected at all (a stored one that is gone).
    form().ComComboBox1.itemIndex = -1;
    Press();
    EXPECT_EQ(form().Bt_StartStop.tag, 0);
    EXPECT_EQ(h->rec.boxes.size(), 2u);
    EXPECT_EQ(form().Bt_StartStop.caption, "Connect");
}

TEST_F(Console, PcAddressMustBeALocalOne)
{
    form().CB_UseNet.checked = true;
    form().PcIP.text = "172.16.99.1";
    Press();
    EXPECT_EQ(form().Bt_StartStop.tag, 0);
    EXPECT_FALSE(form().session().comPort().Connected());
    ASSERT_EQ(h->rec.boxes.size(), 1u);
    EXPECT_EQ(h->rec.boxes[0].text, "Invalid PC-IP, please select a valid one.");
    EXPECT_EQ(pings, 0);
    // Picking a listed address makes Connect work; the box address is pinged.
    form().PcIP.text = "10.0.0.2";
    Connect();
    EXPECT_EQ(pings, 1);
}

TEST_F(Console, ByteEchoAtLevelThree)
{
    TForm1Options o = FixedSystem();
    o.debugLevel = 3;
    Start(o);
    Connect();
    h->rec.memo.clear();
    box.send(QByteArray("a\0b\rc\x01\xE9", 7));
    ASSERT_TRUE(WaitUntil([&] { return h->rec.memo.endsWith('#'); }, 3000));
    EXPECT_EQ(h->rec.memo, QStringLiteral("a~b\\n\r\nc\u00e9#"));
}

TEST_F(Console, ABoxThatKeepsPrintingIsSearchedInTheTailOnly)
{
    Connect();
    // A box that was printing before Connect and goes on: a megabyte of
    // boot chatter, then a banner split over two receive events.
    auto line = [](int n) {
        return QByteArray("BMON: memory test pass ") + QByteArray::number(n).rightJustified(4, '0')
               + " of 9999, no errors so far ........\r\n";
    };
    for (int n = 0; n < 512; ++n) { // 2 KiB at a time, read as it comes
        QByteArray chunk;
        for (int k = 0; k < 32; ++k)
            chunk += line(n);
        ASSERT_TRUE(box.send(chunk));
        ASSERT_TRUE(WaitUntil([&] { return form().session().console().rxText().endsWith(line(n)); }, 3000));
        ASSERT_LE(form().session().console().rxText().size(), SerialConsole::RxTextTail);
    }
    PumpFor(50);
    EXPECT_LE(form().session().console().rxText().size(), SerialConsole::RxTextTail);
    const QByteArray banner = Banners[1].banner; // QX110
    box.send(line(9999) + banner.left(9));
    ASSERT_TRUE(WaitUntil([&] { return form().session().console().rxText().endsWith(banner.left(9)); }, 3000));
    box.send(banner.mid(9));
    EXPECT_EQ(box.receiveUntil("plinx", 3000), "plinx");
    EXPECT_EQ(form().session().console().boxType(), "QX110");
}

TEST_F(Console, BannerDuringTheLoaderUploadStartsTheDialogueOver)
{
    Connect();
    RunUntilUploadCommand(Banners[10].banner); // QX230: about four seconds of upload
    const int size = 369880 + 4;
    // The box is switched off and on in the middle of the upload: its new
    // banner arrives while the upload loop pumps events.
    QTimer restart;
    int restarts = 0;
    QObject::connect(&restart, &QTimer::timeout, [&] {
        if (form().PB_Progress.position > 20 * 1024 && restarts == 0) {
            ++restarts;
            box.send(BootText + Banners[10].banner);
        }
    });
    restart.start(5);
    box.send("loading instr. file\r\n");
    EXPECT_TRUE(box.receiveUntil("plinx", 15000).endsWith("plinx"));
    restart.stop();
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(form().session().console().state(), ssWaitOk);
    // The old upload has stopped: nothing more of it comes.
    PumpFor(300);
    box.drain();
    EXPECT_TRUE(box.receivePumping(1, 300).isEmpty());
    EXPECT_EQ(form().session().console().state(), ssWaitOk);

    // The dialogue goes on from the new banner as for a first one.
    box.send("ok\n");
    const QByteArray command = box.receivePumping(8, 3000);
    ASSERT_EQ(command.size(), 8);
    box.send("loading instr. file\r\n");
    const QByteArray loader = box.receivePumping(size, 30000);
    ASSERT_EQ(loader.size(), size);
    EXPECT_EQ(loader, QByteArray(reinterpret_cast<const char*>(form().session().boxInfo().QX_LOADER), size));
    ASSERT_TRUE(WaitUntil([&] { return form().session().console().state() == ssWait2ndStage; }, 5000));
    EXPECT_FALSE(h->rec.terminated);
    EXPECT_EQ(MemoCount("box type:"), 1);
}

TEST_F(Console, BannerRightAfterTheUploadStartsOverUntilTheLoaderSpeaks)
{
    const QByteArray nop("\x51\x58\x00\x07\x04\x00\x0A", 7);
    for (bool spoke : {false, true}) {
        SCOPED_TRACE(spoke ? "after the loader spoke" : "before the loader spoke");
        Connect();
        RunUntilUploadCommand(Banners[1].banner); // QX110
        box.send("loading instr. file\r\n");
        ASSERT_EQ(box.receivePumping(43040 + 4, 20000).size(), 43040 + 4);
        ASSERT_TRUE(WaitUntil([&] { return form().session().console().state() == ssLoaderRunning; }, 5000));
        if (spoke) {
            box.send(nop);
            ASSERT_EQ(box.receivePumping(QxLenAck, 3000).size(), QxLenAck);
        }
        // The box restarted instead of starting the loader.  Once the loader
        // runs, the same bytes can only be data (a backup of a flash that
        // holds the banner text).
        box.send(BootText + Banners[1].banner);
        if (spoke) {
            EXPECT_TRUE(box.receivePumping(5, 500).isEmpty());
            EXPECT_EQ(form().session().console().state(), ssLoaderRunning);
        } else {
            EXPECT_EQ(box.receiveUntil("plinx", 3000), "plinx");
            EXPECT_EQ(form().session().console().state(), ssWaitOk);
        }
        Press();
    }
}

TEST_F(Console, ALoaderThatNeverAnswersGetsAHint)
{
    TForm1Options o = FixedSystem();
    o.loaderAnswerHintMs = 300;
    Start(o);
    const QString hint = "The box has not started the loader";
    for (bool speaks : {false, true}) {
        SCOPED_TRACE(speaks ? "the loader speaks" : "the box stays silent");
        Connect();
        RunUntilUploadCommand(Banners[1].banner); // QX110
        box.send("loading instr. file\r\n");
        ASSERT_EQ(box.receivePumping(43040 + 4, 20000).size(), 43040 + 4);
        ASSERT_TRUE(WaitUntil([&] { return form().session().console().state() == ssLoaderRunning; }, 5000));
        if (speaks)
            box.send(QByteArray("\x51\x58\x00\x07\x04\x00\x0A", 7)); // a NOP of the loader
        PumpFor(700);
        EXPECT_EQ(MemoCount(hint), speaks ? 0 : 1);
        // Still waiting: Disconnect stays the way out, and ends the hint.
        EXPECT_EQ(form().Bt_StartStop.tag, 1);
        if (!speaks) {
            EXPECT_TRUE(h->rec.memo.contains("QX110"));
            // The build's loader for this model stands in: the hint says so.
            EXPECT_EQ(h->rec.memo.contains("The loader for the QX110 is a stand-in, which no real box accepts."),
                      StandInLoaders);
        }
        Press();
        PumpFor(400);
        EXPECT_EQ(MemoCount(hint), speaks ? 0 : 1);
    }
}

// The hint says where the loader the box did not start came from (the
// folder it was loaded from, or the build), that it or the constants may
// not be the box's and what to do, in the window's language.
TEST_F(Console, TheHintNamesTheLoadersFolderOrTheBuiltInLoader)
{
    QTemporaryDir root;
    const MadeUpLoaders made = MadeUpLoaders::Write(root.filePath("loaders"));
    const struct {
        const char* name;
        bool folder;
        void (TForm1::*language)();
        QStringList holds;
    } cases[] = {
        {"the built-in loader", false, &TForm1::English1Click,
         {"the built-in loader or the constants may not be this box's. Check that the box is a QX110 and the serial "
          "cable, and put the box maker's loader files and constants into a loader folder",
          "then press Disconnect, then Connect, and switch the box off and on."}},
        {"a loader folder's", true, &TForm1::English1Click,
         {"the loader loaded from " + made.dir + " or the constants may not be this box's. Check that the box is a "
          "QX110, that this folder holds the box maker's loader files and constants for it, and the serial cable; "
          "then press Disconnect, then Connect, and switch the box off and on."}},
        {"a loader folder's, in German", true, &TForm1::German1Click,
         {"Der aus " + made.dir + " geladene Loader oder die Konstanten passen womöglich nicht zu dieser Box. Prüfen "
          "Sie, ob die Box eine QX110 ist", "drücken Sie dann Trennen, danach Verbinden"}},
        {"the built-in loader, in German", false, &TForm1::German1Click,
         {"Der eingebaute Loader oder die Konstanten passen womöglich nicht zu dieser Box."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TForm1Options o = FixedSystem();
        o.loaderAnswerHintMs = 300;
        if (c.folder)
            o.loaders = LoaderSet::Read(LoaderFolders::Only(made.dir));
        Start(o);
        (form().*c.language)();
        Connect();
        RunUntilUploadCommand(Banners[1].banner); // QX110
        box.send("loading instr. file\r\n");
        ASSERT_EQ(box.receivePumping(43040 + 4, 20000).size(), 43040 + 4);
        PumpFor(700);
        for (const QString& part : c.holds)
            EXPECT_EQ(MemoCount(part), 1) << part.toStdString() << "\nlog: " << h->rec.memo.toStdString();
        // The stand-in sentence only where the loader is the build's stand-in.
        EXPECT_EQ(h->rec.memo.contains("The loader for the QX110 is a stand-in"), !c.folder && StandInLoaders);
        EXPECT_FALSE(h->rec.memo.contains("the loader images are the maker's"));
        EXPECT_EQ(made.leakIn(h->rec.memo), QString());
        Press();
        PumpFor(100);
        form().English1Click();
    }
}

// The hand-over of the second-stage loader, from state 4 on.
class HttpHandOver : public Console {
protected:
    void Prepare(bool useNet)
    {
        form().CB_UseNet.checked = useNet;
        form().PcIP.text = "192.168.0.5";
        Connect();
        form().GetLoader("QX230");
        form().session().console().continueFrom(ssWait2ndStage);
        pings = 0;
    }
    void Enter()
    {
        box.send("\r\n2ND STAGE LOADER v1.4\r\n");
        ASSERT_EQ(box.receiveUntil("T", 3000), "T");
        EXPECT_EQ(form().session().console().state(), ssWaitSerialLoop);
        EXPECT_EQ(form().Lb_Status.caption, "initiating HTTP mode");
        box.send("entering serial loop...\r\n");
        ASSERT_TRUE(WaitUntil([&] { return form().session().console().state() == ssHttpReady; }, 20000));
        ASSERT_TRUE(WaitUntil([&] { return form().session().qx().link_state == 1; }, 20000));
    }
};

TEST_F(HttpHandOver, WithoutNetworkSerialModeAndNoPing)
{
    Prepare(false);
    Enter();
    EXPECT_EQ(form().Lb_Status.caption, "Box is in serial HTTP mode");
    EXPECT_EQ(pings, 0);
    EXPECT_FALSE(form().session().qx().udp_on);
    EXPECT_TRUE(form().Bt_Flash.enabled);
    EXPECT_FALSE(form().Bt_Ping.visible);
    EXPECT_FALSE(form().Language1.enabled);
}

TEST_F(HttpHandOver, ThirdPingAnsweredAfterTwoTimeOutsIsNetworked)
{
    TForm1Options o = FixedSystem();
    o.ping = [this](const QString& address, int ms) {
        EXPECT_EQ(address, "192.168.0.20");
        EXPECT_EQ(ms, 500);
        if (pings <= 2) {
            SleepMs(ms);
            return false;
        }
        return true;
    };
    Start(o);
    Prepare(true);
    Enter();
    EXPECT_EQ(pings, 3);
    EXPECT_TRUE(form().session().qx().udp_on);
    EXPECT_EQ(form().Lb_Status.caption, "Box is in networked HTTP mode");
}

TEST_F(HttpHandOver, QuickFailuresDoNotCountInTheFirstTenSeconds)
{
    TForm1Options o = FixedSystem();
    o.ping = [this](const QString&, int) { return pings > 40; };
    Start(o);
    Prepare(true);
    Enter();
    EXPECT_EQ(pings, 41);
    EXPECT_EQ(form().Lb_Status.caption, "Box is in networked HTTP mode");
}

// Pings that fail at once (no route to the box yet) are paced, not spun:
// each is followed by a pause, so the ten seconds before they count hold a
// few hundred pings at most.
TEST_F(HttpHandOver, QuickFailuresArePacedNotSpun)
{
    TForm1Options o = FixedSystem();
    o.ping = [](const QString&, int) { return false; };
    Start(o);
    Prepare(true);
    const std::int64_t start = NowMs();
    Enter();
    const std::int64_t took = NowMs() - start;
    EXPECT_EQ(form().Lb_Status.caption, "Box is in serial HTTP mode");
    EXPECT_GE(took, 10000);
    EXPECT_LE(pings.load(), took / SerialConsole::QuickFailurePauseMs + 1) << "in " << took << " ms";
}

TEST_F(HttpHandOver, UnansweredPingsGiveSerialMode)
{
    TForm1Options o = FixedSystem();
    o.ping = [](const QString&, int ms) {
        SleepMs(ms);
        return false;
    };
    Start(o);
    Prepare(true);
    Enter();
    EXPECT_EQ(pings, 15);
    EXPECT_FALSE(form().session().qx().udp_on);
    EXPECT_EQ(form().Lb_Status.caption, "Box is in serial HTTP mode");
    EXPECT_EQ(MemoCount(Translate(77, "Unable to ping the box, using serial mode...")), 1);
}

TEST_F(HttpHandOver, NoCaFoundDisconnects)
{
    for (const char* text : {"NO CA FOUND\r\n", "NO CA FOUND\r\nentering serial loop...\r\n"}) {
        Prepare(false);
        box.send("2ND STAGE\r\n");
        ASSERT_EQ(box.receiveUntil("T", 3000), "T");
        box.send(text);
        ASSERT_TRUE(WaitUntil([&] { return form().Bt_StartStop.tag == 0; }, 3000)) << text;
        const QString message = "No CA found by 2nd stage loader, please contact support at Quastel!";
        EXPECT_TRUE(h->rec.boxTexts().contains(message));
        EXPECT_EQ(MemoCount(message), 1);
        EXPECT_EQ(form().session().qx().link_state, 0);
        EXPECT_FALSE(form().Bt_Flash.enabled);
        h->rec.boxes.clear();
        h->rec.memo.clear();
    }
}

TEST_F(HttpHandOver, BannerInsteadOfTheSecondStageStartsOver)
{
    Prepare(false);
    box.send(BootText + Banners[10].banner);
    EXPECT_EQ(box.receiveUntil("plinx", 3000), "plinx");
    EXPECT_EQ(form().session().console().state(), ssWaitOk);
}

TEST_F(HttpHandOver, DisconnectInReadyStateClearsEverything)
{
    Prepare(false);
    Enter();
    Press();
    EXPECT_EQ(form().session().qx().link_state, 0);
    EXPECT_EQ(form().Bt_StartStop.tag, 0);
    EXPECT_EQ(form().Bt_StartStop.caption, "Connect");
    EXPECT_EQ(form().session().boxInfo().QX_HTTPFLASH, 0);
    EXPECT_EQ(form().session().boxInfo().QX_LOADERSIZE, 0);
    for (const TButton* b : {&form().Bt_Ping, &form().Bt_FlashErase, &form().Bt_Backup, &form().Bt_Flash2ndStage})
        EXPECT_FALSE(b->visible);
    EXPECT_FALSE(form().Bt_Flash.enabled);
    EXPECT_TRUE(form().Bt_Exit.enabled);
    EXPECT_TRUE(form().Language1.enabled);
    EXPECT_EQ(form().Lb_Status.caption, "");
    EXPECT_FALSE(form().session().comPort().Connected());
    EXPECT_EQ(form().session().console().state(), ssHttpReady);  // kept until the next Connect
}

} // namespace
