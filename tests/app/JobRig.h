// A TForm1 with a ready NOR box at the end of a scripted link: the jobs run
// against a small box in memory (RAM, flash, lock bits) that answers every
// request the way the loader does, with faults and hooks on request.
#pragma once
#include "FormHarness.h"
#include "ScriptedLink.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace zt::test {

// The memo's lines without their time stamps ("hh:mm:ss ").
inline QStringList Lines(const QString& memo)
{
    static const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d "));
    QStringList out;
    for (QString line : memo.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
        out << line.remove(stamp);
    return out;
}

// The scripted link, with the connection flag and its generation taken from
// the window (the Connect button's Disconnect ends waits as on the real link).
class FormScriptedLink : public ScriptedLink {
public:
    FormScriptedLink(TForm1& form) : ScriptedLink(form.session().qx()), form_(form) {}
    bool connected() const override { return form_.connected(); }
    std::uint32_t generation() const override { return form_.session().connectionGeneration(); }
    int udpReceive(std::uint8_t* buffer, int size, zt::Ipv4Address& sender, std::uint16_t& port) override
    {
        if (beforeUdpReceive)
            beforeUdpReceive();
        return ScriptedLink::udpReceive(buffer, size, sender, port);
    }
    // Runs before every UDP receive (a socket layer that raises, say).
    std::function<void()> beforeUdpReceive;

private:
    TForm1& form_;
};

// One request the box received (repeats included).
struct BoxRequest {
    std::uint8_t op;
    std::uint8_t seq;
    int transport;
    std::uint32_t a = 0, b = 0, c = 0; // the operands in packet order
    int mode = -1;                     // OP_FLASHLOCK
    bool repeat = false;
};

class FakeQxBox {
public:
    static constexpr std::uint32_t RamBase = 0x00800000;
    static constexpr std::uint32_t FlashBase = 0x7F800000;

    FakeQxBox(ScriptedLink& link, std::uint32_t ramSize, std::uint32_t flashSize);

    std::vector<std::uint8_t> ram;
    std::vector<std::uint8_t> flash; // starts as a pattern
    std::set<std::uint32_t> locked;  // block addresses
    std::uint32_t eraseBlock = 0x20000;
    bool eraseOnCopy = false;        // NAND: a copy erases the blocks it writes first
    std::vector<BoxRequest> requests;

    // ---- faults ----
    bool noNop = false;
    bool wrongMemCrc = false, wrongFlashCrc = false;
    bool failErase = false, failCopy = false;
    bool downloadShort = false;
    // Whether an arriving request is lost on the way (repeats included):
    // the request, the upload's index (from 0, the last one for other
    // requests) and which transmission of it this is (from 1).
    std::function<bool(const BoxRequest&, int upload, int transmission)> lose;
    // The answer to a request instead of executing it (nullopt: execute).
    std::function<std::optional<std::int32_t>(const BoxRequest&)> answer;
    std::vector<std::int32_t> lockResults; // results of the lock requests in turn (then the real one)
    int progressReports = 3;             // OP_PROGRESS before the answer of erase and copy
    // Runs when a request arrives, before the box acts on it.
    std::function<void(const BoxRequest&)> onRequest;

    std::vector<BoxRequest> requestsWith(std::uint8_t op) const;
    std::uint32_t flashCrc(std::uint32_t offset, std::uint32_t length) const;

private:
    void take(const Sent& s);
    std::int32_t execute(const BoxRequest& r, const Bytes& packet);
    void sendOwn(int transport, Bytes packet);
    void deliverNextDownload();

    ScriptedLink& link_;
    int lastSeq_ = -1;
    std::int32_t lastResult_ = 0;
    int currentSeq_ = -1;
    int transmission_ = 0;
    int uploadIndex_ = -1;
    std::uint8_t ownSeq_ = 0;
    // A download in progress: its blocks go one at a time, each after the
    // tool acknowledged the one before.
    struct Download {
        bool active = false;
        std::uint32_t address = 0, sent = 0, length = 0;
        std::uint8_t seq = 0;   // the tool's request
        int transport = 0;
        std::uint8_t awaited = 0;
    } download_;
};

// The form, the link and the box, with a QX110 attached and ready.
class JobRig {
public:
    explicit JobRig(const char* model = "QX110", bool network = false, TForm1Options options = FixedSystem());

    TForm1& form() { return *h.form; }
    RecorderSurfaces& rec() { return h.rec; }

    // Writes an image file of n bytes (a pattern from seed) into the rig's
    // folder; with jffs2At >= 0 the JFFS2 magic at that offset.
    QString writeImage(const QString& name, std::int64_t n, std::int64_t jffs2At = -1, int seed = 1);
    static std::vector<std::uint8_t> ImageBytes(std::int64_t n, std::int64_t jffs2At, int seed);
    QString path(const QString& name) const { return dir.filePath(name); }

    // Presses Connect (the Disconnect) from inside the job.
    void pressConnect() { h->Invoke([this] { h->Bt_StartStopClick(); }); }
    // Whether the job buttons are enabled.
    bool jobButtonsOn() const;

    FormHarness h;
    QTemporaryDir dir;
    FormScriptedLink link;
    FakeQxBox box;
};

} // namespace zt::test
