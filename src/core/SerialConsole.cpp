#include "SerialConsole.h"

#include "session/BoxSession.h"
#include "common/BoxConstants.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Format.h"
#include "loader/BoxInfo.h"
#include "loader/LoaderSet.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"
#include "serial/ComPort.h"

#include <QTimer>
#include <algorithm>

namespace zt {

namespace {

struct Banner {
    QByteArray text;
    const char* model;
};

constexpr int BannerCount = 13;

// Searched in this order: the first that occurs gives the model.
const Banner& BannerAt(int i)
{
    static const Banner banners[BannerCount] = {
        {QByteArray("Sylvaran Q\0X110+\r", 17), "QX110+"},
        {QByteArray("Sylvaran Q\0X110\r", 16), "QX110"},
        {QByteArray("Sylvaran Q\0X110PVR\r", 19), "QX110PVR"},
        {QByteArray("Sylvaran Q\0X150PVR\r", 19), "QX150PVR"},
        {QByteArray("Sylvaran Q\0X1400\r", 17), "QX14xx"},
        {QByteArray("Sylvaran Q\0X1420\r", 17), "QX14xx"},
        {QByteArray("KALTRO\0 91", 10), "KALTRO 91"},
        {QByteArray("Sylvaran Q\0X160\r", 16), "QX160"},
        {QByteArray("Sylvaran Q\0X210\r", 16), "QX210"},
        {QByteArray("Sylvaran Q\0X220\r", 16), "QX220"},
        {QByteArray("Sylvaran Q\0X230\r", 16), "QX230"},
        {QByteArray("Sylvaran Q\0X320\r", 16), "QX320"},
        {QByteArray("Sylvaran Q\0X310\r", 16), "QX310"},
    };
    return banners[i];
}

QByteArray Text(const char* text)
{
    return QByteArray(text);
}

} // namespace

QString BootBannerModel(const QByteArray& text)
{
    // Every banner holds one of these two, and most of what the box prints
    // holds neither: two searches instead of one per banner.
    static const QByteArray sylvaran("Sylvaran Q\0X", 12);
    static const QByteArray kaltro("KALTRO\0 91", 10);
    if (!text.contains(sylvaran) && !text.contains(kaltro))
        return QString();
    for (int i = 0; i < BannerCount; ++i) {
        if (text.contains(BannerAt(i).text))
            return QString::fromLatin1(BannerAt(i).model);
    }
    return QString();
}

SerialConsole::SerialConsole(BoxSession& session, SerialLine& port, qx_context& qx, TBoxInfo& boxInfo,
                             int loaderAnswerHintMs)
    : answerHintMs_(loaderAnswerHintMs), session_(session), port_(port), qx_(qx), boxInfo_(boxInfo)
{
    answerHint_ = new QTimer(&session);
    answerHint_->setSingleShot(true);
}

SerialConsole::~SerialConsole() = default;

void SerialConsole::start()
{
    ++dialogue_;
    answerHint_->stop();
    ConsoleState = ssWaitBanner;
    RxText.clear();
    BoxType.clear();
}

void SerialConsole::stop()
{
    ++dialogue_;
    answerHint_->stop();
}

int SerialConsole::ser_readin(int count, std::uint8_t* buffer)
{
    const int n = port_.Read(buffer, std::min(count, ComPort::QueueSize));
    if (n > 0)
        qxtest_serial_put(qx_, buffer, n);
    return n;
}

// A box that restarts after its loader went up prints its banner again
// instead of starting the loader: until the loader has spoken, or until the
// second stage has announced itself, a banner still starts the dialogue
// over.
bool SerialConsole::BannerCounts() const
{
    return ConsoleState < ssLoaderRunning || (ConsoleState == ssLoaderRunning && framesSeen_ == 0)
           || ConsoleState == ssWait2ndStage;
}

bool SerialConsole::Pause(int ms)
{
    const std::uint32_t dialogue = dialogue_;
    const bool outer = !pausing_;
    pausing_ = true;
    const bool going = session_.pause(ms);
    if (outer)
        pausing_ = false;
    return going && dialogue == dialogue_;
}

void SerialConsole::ComPortRxChar(int count)
{
    // A step of the dialogue waits: it reads on when it goes on (the port
    // announces unread bytes again).
    if (pausing_)
        return;
    std::uint8_t buffer[ComPort::QueueSize];
    if (ConsoleState == ssLoaderRunning) {
        const int n = ser_readin(count, buffer);
        std::uint8_t byte = 0;
        while (qxtest_serial_take(qx_, byte)) {
            if (qx_.udp_on)
                DebugLog(1, QString(QChar(byte)), false);
            if (qxtest_parse_byte(qx_, byte) == -1) {
                ++framesSeen_;
                break;
            }
        }
        if (n > 0 && BannerCounts()) {
            RxText.append(reinterpret_cast<const char*>(buffer), n);
            if (!RecogniseBanner())
                KeepTail();
        }
        return;
    }

    const int n = port_.Read(buffer, std::min(count, ComPort::QueueSize));
    if (n <= 0)
        return;
    RxText.append(reinterpret_cast<const char*>(buffer), n);
    if (DebugLevel >= 3) {
        for (int i = 0; i < n; ++i) {
            const std::uint8_t b = buffer[i];
            if (b >= 0x20)
                DebugLog(3, QString(QChar(b)), false);
            else if (b == 0)
                DebugLog(3, QStringLiteral("~"), false);
            else if (b == '\r')
                DebugLog(3, QStringLiteral("\\n"), true);
        }
        DebugLog(3, QStringLiteral("#"), false);
    }

    if (BannerCounts() && RecogniseBanner())
        return;

    switch (ConsoleState) {
    case ssWaitOk:
        if (RxText.contains(Text(ConsoleOk) + '\n') || RxText.contains(Text(ConsoleOk) + '\r'))
            AnswerOk();
        break;
    case ssWaitInstr:
        if (RxText.contains(ConsoleLoadingInstr))
            UploadLoader();
        break;
    case ssWait2ndStage:
        if (RxText.contains(Console2ndStage))
            WaitSecondStage();
        break;
    case ssWaitSerialLoop:
        WaitSerialLoop();
        break;
    default:
        break;
    }
    KeepTail();
}

// Only the end of what the box printed can still complete a text searched
// for; a box that prints for hours must not grow the tool's memory, nor
// make every receive event search more.
void SerialConsole::KeepTail()
{
    if (RxText.size() > RxTextTail)
        RxText.remove(0, RxText.size() - RxTextTail);
}

bool SerialConsole::RecogniseBanner()
{
    const QString model = BootBannerModel(RxText);
    if (model.isEmpty())
        return false;
    ++dialogue_; // an upload still running belongs to the box's last start
    answerHint_->stop();
    if (BoxType.isEmpty()) {
        BoxType = model;
        session_.MemoAddLine(TimedLine(Translate(49, QStringLiteral("Boxtype:")) + u' ' + BoxType));
        session_.SetBoxTypeText(Translate(49, QStringLiteral("box type:")) + u' ' + BoxType);
        session_.Repaint();
        DebugLog(1, QString(), true);
    }
    RxText.clear();
    port_.WriteStr(QByteArray(ConsoleKeyword));
    session_.GetLoader(BoxType);
    ConsoleState = ssWaitOk;
    return true;
}

void SerialConsole::AnswerOk()
{
    session_.SetProgress(0);
    if (!Pause(300))
        return;
    session_.SetStatus(Translate(8, QStringLiteral("initiating flash-loader upload...")));
    session_.Repaint();
    const int uploadSize = boxInfo_.QX_LOADERSIZE + 4;
    session_.SetProgressRange(session_.progressMin(), uploadSize);
    DebugLog(1, QString(), true);
    const auto size = static_cast<std::uint32_t>(uploadSize);
    const std::uint8_t command[LoaderCommandLength] = {
        LoaderCommand0, LoaderCommand1, 0x00, 0x00, 0x00, qxtest_byte(size, 3), qxtest_byte(size, 2),
        qxtest_byte(size, 1)};
    port_.Write(command, LoaderCommandLength);
    RxText.clear();
    ConsoleState = ssWaitInstr;
}

void SerialConsole::UploadLoader()
{
    if (BoxType == QLatin1String("QX210") && !Pause(1500))
        return;
    if (!Pause(1500))
        return;
    session_.SetStatus(Translate(9, QStringLiteral("uploading flash-loader...")));
    session_.Repaint();
    RxText.clear();

    const int uploadSize = boxInfo_.QX_LOADERSIZE + 4;
    const std::uint32_t connection = session_.connectionGeneration();
    const std::uint32_t dialogue = dialogue_;
    for (int position = 0; position < uploadSize;) {
        const int chunk = std::min(LoaderChunk, uploadSize - position);
        const int written = port_.Write(boxInfo_.QX_LOADER + position, chunk);
        if (written < 0) {
            session_.MessageBox(MsgType::Error, Translate(62, QStringLiteral("Aborted by User, Exiting")));
            session_.Terminate();
            return;
        }
        if (written != chunk)
            DebugLog(1, QStringLiteral("ERROR IN Write"), true);
        session_.SetProgress(session_.progressPosition() + chunk);
        position += chunk;
        SleepMs(10);
        session_.doEvents();
        // An abort asked for from elsewhere: the Disconnect follows.
        if (session_.abortRequested()) {
            session_.MessageBox(MsgType::Error, Translate(62, QStringLiteral("Aborted by User, Exiting")));
            session_.Terminate();
            return;
        }
        // Disconnect ran inside the pump: the next write would go to a
        // closed port, or to a port opened again for another connection.
        // The user stopped the connection, not the program: the window
        // stays, disconnected (or on the new connection).
        if (session_.connectionGeneration() != connection) {
            const QString cancelled = Translate(160, QStringLiteral("Cancelled by the user"));
            session_.MemoAddLine(TimedLine(
                Format(Translate(161, QStringLiteral("Cancelled by the user during: %s")),
                       {Translate(9, QStringLiteral("uploading flash-loader..."))})));
            if (!session_.connected())
                session_.SetStatus(cancelled);
            session_.MessageBox(MsgType::Information, cancelled);
            return;
        }
        // The box restarted and printed its banner again: the dialogue has
        // gone on from there, and this upload is of no use to it.
        if (dialogue_ != dialogue)
            return;
    }

    session_.SetProgress(session_.progressMax());
    session_.SetStatus(Translate(10, QStringLiteral("upload completed, waiting for acknowledge...")));
    session_.Repaint();
    framesSeen_ = 0;
    if (boxInfo_.QX_HTTPFLASH != 0) {
        ConsoleState = ssWait2ndStage;
    } else {
        ConsoleState = ssLoaderRunning;
        qxtest_reset(qx_);
        if (!Pause(100))
            return;
    }
    ArmAnswerHint();
}

void SerialConsole::WaitSecondStage()
{
    answerHint_->stop();
    session_.SetStatus(Translate(76, QStringLiteral("initiating HTTP mode")));
    port_.WriteStr(QByteArray(ConsoleHttpMode));
    RxText.clear();
    ConsoleState = ssWaitSerialLoop;
}

void SerialConsole::WaitSerialLoop()
{
    if (RxText.contains(ConsoleNoCa)) {
        RxText.clear();
        const QString text =
            Translate(90, QStringLiteral("No CA found by 2nd stage loader, please contact support at Quastel!"));
        DebugLog(0, text, true);
        session_.MessageBox(MsgType::Error, text);
        if (session_.connected())
            session_.Disconnect();
        return;
    }
    if (!RxText.contains(ConsoleSerialLoop))
        return;
    qx_.udp_on = false;
    RxText.clear();
    ConsoleState = ssHttpReady;
    // Disconnect during the pings (a click on Connect, a signal): the box
    // is not marked ready for a connection that has ended.
    if (session_.settings().useNet && !ReachabilityLoop())
        return;
    const bool networked = qx_.udp_on && session_.settings().useNet;
    if (networked)
        session_.SetStatus(Translate(78, QStringLiteral("Box is in networked HTTP mode")));
    else
        session_.SetStatus(Translate(79, QStringLiteral("Box is in serial HTTP mode")));
    qx_.link_state = 1;
    session_.EnableButtons(true);
    session_.ReportReady(BoxType, networked);
}

bool SerialConsole::ReachabilityLoop()
{
    const std::uint32_t connection = session_.connectionGeneration();
    const auto gone = [&] { return !session_.stillConnected(connection); };
    const std::int64_t start = NowMs();
    int attempts = 0;
    bool answered = false;
    while (!answered && attempts < ReachabilityAttempts) {
        const std::int64_t attemptStart = NowMs();
        answered = session_.pingWhileConnected(session_.settings().boxIp, ReachabilityPingMs);
        if (gone())
            return false;
        if (answered)
            break;
        const bool slow = NowMs() - attemptStart >= ReachabilityPingMs;
        // Quick failures (no route yet) only count after ten seconds.
        if (slow || (attemptStart - start) / 1000 > 10)
            ++attempts;
        // A quick failure is followed by a pause, not at once by the next
        // ping: the box's interface takes seconds to come up, and the
        // events (Connect, a signal) run meanwhile.
        if (!slow && attempts < ReachabilityAttempts && !session_.pause(QuickFailurePauseMs))
            return false;
    }
    qx_.udp_on = answered;
    if (!answered)
        DebugLog(0, Translate(77, QStringLiteral("Unable to ping the box, using serial mode...")), true);
    return true;
}

// A loader the box does not accept leaves it silent.  The wait goes on (the
// user may still switch the box off and on), but after a while the log says
// that the loader (naming the folder it was loaded from, or the build's) or
// the constants may not be the box's, and what to do.
void SerialConsole::ArmAnswerHint()
{
    const std::uint32_t dialogue = dialogue_;
    answerHint_->disconnect();
    QObject::connect(answerHint_, &QTimer::timeout, answerHint_, [this, dialogue] { AnswerHintDue(dialogue); });
    answerHint_->start(answerHintMs_);
}

void SerialConsole::AnswerHintDue(std::uint32_t dialogue)
{
    if (dialogue != dialogue_ || !session_.connected())
        return;
    const bool silent = (ConsoleState == ssLoaderRunning && framesSeen_ == 0) || ConsoleState == ssWait2ndStage;
    if (!silent)
        return;
    // Where the loader came from, and what to do about it.
    const QString seconds = QString::number(answerHintMs_ / 1000.0, 'g', 3);
    const QString folder = session_.loaders().loaderSource(BoxType);
    QString text =
        folder.isEmpty()
            ? Translate(199, QStringLiteral("The box has not started the loader (no answer %1 s after the upload): the "
                                            "built-in loader or the constants may not be this box's. Check that the "
                                            "box is a %2 and the serial cable, and put the box maker's loader files "
                                            "and constants into a loader folder (the README says how); then press "
                                            "Disconnect, then Connect, and switch the box off and on."))
                  .arg(seconds, BoxType)
            : Translate(198, QStringLiteral("The box has not started the loader (no answer %1 s after the upload): the "
                                            "loader loaded from %2 or the constants may not be this box's. Check that "
                                            "the box is a %3, that this folder holds the box maker's loader files and "
                                            "constants for it, and the serial cable; then press Disconnect, then "
                                            "Connect, and switch the box off and on."))
                  .arg(seconds, folder, BoxType);
    if (session_.loaders().standIn(BoxType))
        text += QStringLiteral(" The loader for the %1 is a stand-in, which no real box accepts.").arg(BoxType);
    session_.MemoAddLine(TimedLine(text));
}

} // namespace zt
