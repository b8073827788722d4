// The serial console dialogue with the box: recognise the model from its
// boot banner, answer with the keyword, upload the prepared loader, then
// hand over to the service protocol or switch the second-stage loader into
// its HTTP mode.  It is driven by the port's received-data event.
#pragma once
#include <QByteArray>
#include <QString>
#include <cstdint>

class QTimer;

namespace zt {

class SerialLine;
class BoxSession;
struct TBoxInfo;
struct qx_context;

// Console dialogue states (ConsoleState).
enum ConsoleStates {
    ssWaitBanner = 0,
    ssWaitOk = 1,
    ssWaitInstr = 2,
    ssLoaderRunning = 3,
    ssWait2ndStage = 4,
    ssWaitSerialLoop = 5,
    ssHttpReady = 6,
};

// The model whose boot banner `text` holds (the first of the banners, in
// the console's order), "" when it holds none.
QString BootBannerModel(const QByteArray& text);

class SerialConsole {
public:
    // Received text kept for the searches: more than the longest text
    // searched for, so a text split over two receive events is found.
    static constexpr int RxTextTail = 256;
    // The HTTP models' pings before the box is marked ready: at most this
    // many counted attempts of ReachabilityPingMs each, a pause of
    // QuickFailurePauseMs after an attempt that failed sooner.
    static constexpr int ReachabilityAttempts = 15;
    static constexpr int ReachabilityPingMs = 500;
    static constexpr int QuickFailurePauseMs = 50;

    SerialConsole(BoxSession& session, SerialLine& port, qx_context& qx, TBoxInfo& boxInfo, int loaderAnswerHintMs);
    ~SerialConsole();
    SerialConsole(const SerialConsole&) = delete;
    SerialConsole& operator=(const SerialConsole&) = delete;

    // Connect: the dialogue starts over, waiting for a banner.
    void start();
    // Disconnect: whatever the dialogue was doing is over.  State, received
    // text and model stay until the next start.
    void stop();

    // Goes on as if the dialogue had reached state (a box already at that
    // point, for instance one whose loader is running).
    void continueFrom(int state) { ConsoleState = state; }

    // The port's received-data event (count bytes are waiting).
    void ComPortRxChar(int count);

    int state() const { return ConsoleState; }
    const QByteArray& rxText() const { return RxText; }
    const QString& boxType() const { return BoxType; }

private:
    bool RecogniseBanner();
    void AnswerOk();
    void UploadLoader();
    void WaitSecondStage();
    void WaitSerialLoop();
    // Whether the box answers pings (into udp_on); false when the
    // connection ended meanwhile.
    bool ReachabilityLoop();
    int ser_readin(int count, std::uint8_t* buffer);
    bool BannerCounts() const;
    void KeepTail();
    void ArmAnswerHint();
    void AnswerHintDue(std::uint32_t dialogue);
    // Waits ms as the dialogue's steps do, the session's events going on;
    // what the box sends meanwhile stays in the port until the step goes
    // on.  False when the dialogue is over (Disconnect, an abort, or the
    // box started again).
    bool Pause(int ms);
    const int answerHintMs_;

    BoxSession& session_;
    SerialLine& port_;
    qx_context& qx_;
    TBoxInfo& boxInfo_;

    std::int32_t ConsoleState = ssWaitBanner;
    QByteArray RxText;
    QString BoxType;

    // Advanced by every banner and by stop(): a loader upload that sees it
    // change has been overtaken (the box restarted, or the user left).
    std::uint32_t dialogue_ = 0;
    int framesSeen_ = 0;     // packets the loader has sent since the upload
    bool pausing_ = false;   // a step waits (Pause): received bytes wait too
    QTimer* answerHint_ = nullptr;
};

} // namespace zt
