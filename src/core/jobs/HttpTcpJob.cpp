// Flashing a newer box over the network: the image goes to the second-stage
// loader's HTTP server on TCP port 80 as one PUT request, and the box's
// report lines come back on the same connection while it flashes.
#include "session/JobSession.h"
#include "common/BoxConstants.h"
#include "common/Clock.h"
#include "common/DebugLog.h"
#include "common/Exceptions.h"
#include "common/Format.h"
#include "http/BoxText.h"
#include "http/FlashRequest.h"
#include "jobs/HttpUpload.h"
#include "jobs/JobFrame.h"
#include "jobs/Jobs.h"
#include "locale/Catalogue.h"
#include "net/TcpClient.h"
#include "serial/ComPort.h"

#include <algorithm>
#include <vector>

namespace zt {

namespace {

// The body is accounted in blocks of this size (progress and rate)
// limit)...
constexpr int BodyBlock = 1024;
// ...but goes to the kernel in pieces of up to this size, straight from the
// file: one write per block would make every block a segment of its own, and
// the box's receive path would run in this thread once per block...
constexpr int BodyDirect = 1024 * 1024;
// ...or, where the file cannot go to the socket directly, in writes of up to
// this size from a buffer.
constexpr int BodyWrite = 64 * 1024;
static_assert(BodyDirect % BodyBlock == 0 && BodyWrite % BodyBlock == 0, "a piece ends on a block boundary");
// The front end's events run this often in an event pass of the body...
constexpr int PumpsPerOffer = 10;
// ...and a pass comes before every wait for room, otherwise after an offer
// once this long has passed since the last one: often enough for the
// window's repaints and for Connect, rarely enough that a fast link does not
// spend its time in event passes.
constexpr int BodyPassMs = 5;
// A transfer whose box has acknowledged nothing more for longer than this
// many whole seconds has stalled and ends.  What the kernel accepted does not count: its buffers and
// the box's take megabytes that the box may never read.
constexpr int StallLimitS = 20;
// Longest sleep of a wait before the front end's events run again.
constexpr int WaitSliceMs = 10;

class TcpUpload {
public:
    TcpUpload(JobFrame& job, HttpUpload& upload)
        : job_(job), up_(upload), session_(job.session()), tcp_(session_.tcp())
    {
    }

    void run()
    {
        up_.openImage(up_.chooseImage(), -99);
        const std::uint32_t checksum = up_.checksumImage();
        connect();
        sendHeader(checksum);
        awaitAnswer();
        sendBody();
        up_.endBody();
        readReport();
    }

private:
    void connect()
    {
        tcp_.Deactivate();
        tcp_.SetRemoteHost(session_.settings().boxIp);
        tcp_.SetLocalHost(session_.settings().pcIp);
        tcp_.SetRemotePort(QString::number(HttpPort));
        const bool started = tcp_.Activate();
        tcp_.SetSendQueue(false);
        DebugLog(1, QStringLiteral("Connecting..."), true);
        // Refused, unreachable or a local address that cannot be used:
        // nothing will come of the attempt.
        // Nothing has been sent: the upload failed, the box's flash is as
        // it was.
        if (!started)
            up_.failTransfer(tcp_.ErrorText());
        while (!tcp_.IsConnected()) {
            // Refused or reset, but also a box that accepted and closed at
            // once (no error code, "connection closed by peer"): the
            // connection will not come.
            if (tcp_.IsOver())
                up_.failTransfer(tcp_.ErrorText());
            up_.pumpAndCheck();
            tcp_.WaitForActivity(WaitSliceMs);
        }
        if (job_.aborted())
            throw EAbortError();
    }

    void sendHeader(std::uint32_t checksum)
    {
        DebugLog(1, QStringLiteral("Send PUT request..."), true);
        for (const QByteArray& piece : FlashRequestPieces(up_.imageSize(), checksum)) {
            // A header line that did not go out breaks the request: the
            // socket's error is the reason, the box has been sent no body.
            if (tcp_.WriteText(piece) < piece.size())
                up_.failTransfer(tcp_.ErrorText());
            job_.pump();
        }
    }

    void awaitAnswer()
    {
        AnswerCollector answer;
        while (answer.state() == AnswerCollector::State::Incomplete) {
            const QByteArray received = tcp_.TakeReceived();
            if (!received.isEmpty()) {
                session_.noteBoxActivity();
                answer.add(received);
                DebugLog(1, QString::fromLatin1(received), false);
            }
            up_.pumpAndCheck();
            if (answer.state() != AnswerCollector::State::Incomplete)
                break;
            // A box that hung up without finishing its answer sends no more.
            if (received.isEmpty() && !tcp_.IsConnected() && tcp_.BytesWaiting() == 0)
                break;
            tcp_.WaitForActivity(WaitSliceMs);
        }
        // The request broke before the box answered (a reset shows here
        // when the header's writes went out before it arrived), or the box
        // hung up without a word: the socket's error or its close, not an
        // empty answer, tells what happened.
        if (answer.state() == AnswerCollector::State::Incomplete && (tcp_.ErrorCode() != 0 || answer.text().isEmpty()))
            up_.failTransfer(tcp_.ErrorText());
        if (answer.state() != AnswerCollector::State::Complete || !answer.accepted()) {
            const QString text = QString::fromLatin1(answer.text());
            DebugLog(1, QStringLiteral("Wrong response: ") + text, true);
            up_.fail(-3, QStringLiteral("Got wrong response from box: ") + AnswerDetail(answer.text()));
        }
        early_ = answer.remainder();
    }

    // The image goes from the file straight to the connection, in pieces of
    // up to BodyDirect bytes; where the kernel cannot do that, it is read
    // into a buffer and written from there in pieces of BodyWrite bytes.  A
    // block counts as sent once the connection has accepted its last byte.
    void sendBody()
    {
        up_.beginBody();
        BodyProgress progress{up_.imageSize()};
        // The last block always goes from the buffer: read, checked against
        // the header's checksum with all that went before it, and only
        // then sent, so that a changed file never reaches the box whole.
        sendDirectly(progress, progress.size - std::min<std::int64_t>(BodyBlock, progress.size));
        up_.seekImage(progress.accepted);
        sendBuffered(progress);
        awaitTaken(progress);
    }

    // What the connection has accepted of the body, and the blocks counted.
    struct BodyProgress {
        std::int64_t size;
        std::int64_t accepted = 0;
        std::int64_t counted = 0; // end of the last block counted as sent
        std::int64_t acknowledged = 0;         // of it, what the box acknowledged
        std::int64_t lastWindow = 0;           // the room it advertised last
        std::int64_t lastAcknowledged = NowMs(); // when the box last took more
        std::int64_t lastPass = NowMs();         // the last event pass
    };

    // The body counts as sent once the box's program shows that it has
    // taken it: it says something (its report begins once the body is
    // in) or it ends the connection.  Its kernel cannot show that: it
    // acknowledges whatever its buffer holds, megabytes of it, and the
    // room it advertises may go on growing while its program reads
    // nothing.  So the wait lasts as long as the box takes more (more
    // acknowledged, or more room: once all is acknowledged only its
    // program's reads open the room, and the idle probes make its kernel
    // tell of them); a box that takes nothing more for the stall limit
    // fails here as under the body, not in an open-ended wait for a
    // report.
    void awaitTaken(BodyProgress& progress)
    {
        if (progress.size == 0)
            return;
        IdleProbes probes(tcp_);
        while (tcp_.BytesWaiting() == 0 && tcp_.IsConnected()) {
            checkpoint(progress, false);
            tcp_.WaitForActivity(WaitSliceMs);
        }
        // A connection that broke before the box said a word broke under
        // the body; one the box closed without a word, once it had
        // acknowledged every byte, is the end of its report.
        if (tcp_.BytesWaiting() == 0 && tcp_.ErrorCode() != 0)
            up_.failTransfer(tcp_.ErrorText());
        closedAfterBody_ = !tcp_.IsConnected();
    }

    // Idle probes for the wait for the box's first word, and off again for
    // its report: a box that flashes may leave its kernel's answers late.
    class IdleProbes {
    public:
        explicit IdleProbes(TcpClient& tcp) : tcp_(tcp) { tcp_.SetIdleProbes(true); }
        ~IdleProbes() { tcp_.SetIdleProbes(false); }
        IdleProbes(const IdleProbes&) = delete;
        IdleProbes& operator=(const IdleProbes&) = delete;

    private:
        TcpClient& tcp_;
    };

    // Up to `end`; false, with progress.accepted where the buffered writes
    // take over, when the kernel cannot send the file by itself.  The bytes
    // go from the page cache to the socket; what the kernel took is read
    // back at once for the body's checksum.
    bool sendDirectly(BodyProgress& progress, std::int64_t end)
    {
        while (progress.accepted < end) {
            const int length = static_cast<int>(std::min<std::int64_t>(BodyDirect, end - progress.accepted));
            const TcpClient::FileSendResult sent = tcp_.SendFile(up_.imageHandle(), progress.accepted, length);
            switch (sent.what) {
            case TcpClient::FileSend::Sent:
                up_.sentFromFile(progress.accepted, sent.bytes);
                progress.accepted += sent.bytes;
                countBlocks(progress);
                break;
            case TcpClient::FileSend::Unsupported:
                return false;
            case TcpClient::FileSend::FileFailed:
                up_.readFailed(sent.fileError);
            case TcpClient::FileSend::FileEnded:
                up_.fail(-2, QStringLiteral("ERROR reading File: it ended early"));
            case TcpClient::FileSend::NoRoom:
            case TcpClient::FileSend::ConnectionFailed: // the checks tell
                break;
            }
            const bool full = sent.what == TcpClient::FileSend::NoRoom
                              || (sent.what == TcpClient::FileSend::Sent && sent.bytes < length && !tcp_.CanTakeData());
            checkpoint(progress, full);
        }
        return true;
    }

    // Reads the rest of the image into a buffer and offers it in writes of
    // BodyWrite bytes.
    void sendBuffered(BodyProgress& progress)
    {
        const std::int64_t size = progress.size;
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::int64_t>(BodyWrite, size - progress.accepted)));
        while (progress.accepted < size) {
            const int length = static_cast<int>(std::min<std::int64_t>(BodyWrite, size - progress.accepted));
            for (int filled = 0; filled < length;) {
                const int n = up_.readBlock(buffer.data() + filled, length - filled);
                if (n == 0)
                    up_.fail(-2, QStringLiteral("ERROR reading File: it ended early"));
                filled += n;
            }
            offer(buffer.data(), length, progress);
        }
    }

    // Offers the bytes until the connection has accepted all of them; the
    // blocks completed meanwhile are counted one by one.
    void offer(const std::uint8_t* bytes, int length, BodyProgress& progress)
    {
        int accepted = 0;
        while (accepted < length) {
            const int n = tcp_.WriteBytes(bytes + accepted, length - accepted);
            accepted += n;
            progress.accepted += n;
            countBlocks(progress);
            checkpoint(progress, accepted < length && !tcp_.CanTakeData());
        }
    }

    // After every offer to the connection: the event pass when it is due,
    // then the checks for the user's abort, the connection's error and the
    // time limit; and, when the connection took nothing more, the wait for
    // room.
    void checkpoint(BodyProgress& progress, bool full)
    {
        if (full || NowMs() - progress.lastPass >= BodyPassMs) {
            job_.pump(PumpsPerOffer);
            progress.lastPass = NowMs();
        }
        if (job_.terminating())
            job_.leave();
        if (job_.aborted())
            throw EAbortError();
        if (tcp_.ErrorCode() != 0)
            up_.failTransfer(tcp_.ErrorText());
        // Progress is what the box took: more acknowledged, or more room
        // advertised (once all is acknowledged, only its program's reads
        // open it).
        const std::int64_t acknowledged = progress.accepted - tcp_.UnacknowledgedBytes();
        const std::int64_t window = tcp_.PeerWindow();
        const std::int64_t now = NowMs();
        if (acknowledged > progress.acknowledged) {
            progress.acknowledged = acknowledged;
            progress.lastAcknowledged = now;
        }
        if (window > progress.lastWindow)
            progress.lastAcknowledged = now;
        progress.lastWindow = window;
        if ((now - progress.lastAcknowledged) / 1000 > StallLimitS)
            up_.failTransfer(QStringLiteral("timeout sending data"));
        if (full)
            tcp_.WaitForRoom(WaitSliceMs);
    }

    // The blocks one offer completed were all taken at the same moment:
    // the clock is read once for them.
    void countBlocks(BodyProgress& progress)
    {
        const bool completed = progress.accepted - progress.counted >= BodyBlock
                               || (progress.accepted == progress.size && progress.counted < progress.size);
        if (!completed)
            return;
        const std::int64_t now = NowMs();
        while (progress.counted < progress.accepted
               && (progress.accepted - progress.counted >= BodyBlock || progress.accepted == progress.size)) {
            progress.counted = std::min<std::int64_t>(progress.counted + BodyBlock, progress.size);
            up_.blockSent(progress.counted, now);
        }
    }

    void readReport()
    {
        // Report lines that came with the answer (an empty image is
        // flashed at once).
        if (!early_.isEmpty() && up_.takeLines(early_))
            return;
        if (!closedAfterBody_ && !tcp_.IsConnected() && tcp_.BytesWaiting() == 0)
            up_.failFlashing(-7, tcp_.ErrorText());
        while (tcp_.IsConnected() || tcp_.BytesWaiting() > 0) {
            const QByteArray received = tcp_.TakeReceived();
            if (tcp_.ErrorCode() != 0)
                up_.failFlashing(-7, tcp_.ErrorText());
            if (!received.isEmpty()) {
                session_.noteBoxActivity();
                if (up_.takeLines(received))
                    return;
            } else {
                tcp_.WaitForActivity(WaitSliceMs);
            }
            up_.pumpAndCheck();
        }
        if (up_.result != 0)
            up_.failFlashing(up_.result, up_.lastLine());
    }

    JobFrame& job_;
    HttpUpload& up_;
    JobSession& session_;
    TcpClient& tcp_;
    QByteArray early_; // received behind the answer
    bool closedAfterBody_ = false; // the box hung up once it had acknowledged the body
};

} // namespace

JobOutcome FlashHttpTcp(JobSession& session)
{
    JobFrame job(session, QStringLiteral("flash"));
    job.purpose = QStringLiteral("Flashing the box");
    HttpUpload upload(job, -99);
    job.onFailure = [&](const EFlashError& e) { upload.reportFailure(e); };
    job.onUnexpected = [&](const QString& what) { upload.reportUnexpected(what); };
    job.closing = [&](JobOutcome) {
        upload.closeImage();
        upload.restoreVerbosity();
        // The job is over: nothing more goes to the box.
        session.tcp().Deactivate();
        // The serial console listens again, unless the user left the job's
        // connection meanwhile (a newer one has its port open already).
        if (job.aborted())
            return;
        QString reason;
        if (!session.comPort().Open(&reason)) {
            // Nothing can reach the console any more: the connection is
            // over, as for a port that is lost.
            session.MemoAddLine(TimedLine(QStringLiteral("ERROR: serial port %1 is gone (%2): the connection has ended")
                                              .arg(session.comPort().Port, reason)));
            session.Disconnect();
        }
    };
    return job.run([&] {
        session.comPort().Close();
        job.pump();
        TcpUpload(job, upload).run();
    });
}

} // namespace zt
