// Flashing a newer box that cannot be reached over the network: the same
// PUT request and image as over TCP go to the second-stage loader on the
// serial line, and its report lines come back there until it is back in its
// serial loop.  The serial console hears nothing meanwhile: the port's
// events are off for the whole job.
#include "session/JobSession.h"
#include "SerialConsole.h"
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
#include "serial/ComPort.h"

#include <vector>

namespace zt {

namespace {

constexpr int BodyBlock = 512;
// The port is closed this long before it is opened again, so that the box
// and the driver start from a quiet line.
constexpr int ReopenPauseMs = 100;
constexpr int DrainPassMs = 1000;
constexpr int PassMs = 200;
// Longest sleep of a wait before the front end's events run again.
constexpr int WaitSliceMs = 10;
// A write that has not moved a byte for longer than this many whole seconds
// ends the transfer: the box has stopped reading.
constexpr int StallLimitS = 20;

QString ReturnedToLoopText()
{
    return QStringLiteral("The box returned to its serial loop without confirming the flash; please check the box");
}

class SerialUpload {
public:
    SerialUpload(JobFrame& job, HttpUpload& upload)
        : job_(job), up_(upload), session_(job.session()), port_(session_.comPort())
    {
    }

    void run()
    {
        up_.openImage(up_.chooseImage(), -99);
        const std::uint32_t checksum = up_.checksumImage();
        reopenPort();
        sendDummyRequest();
        sendHeader(checksum);
        awaitAnswer();
        sendBody();
        up_.endBody();
        readReport();
    }

private:
    void checkLeaving()
    {
        if (job_.terminating())
            job_.leave();
    }

    void checkAbort()
    {
        if (job_.aborted())
            throw EAbortError();
    }

    // A pause during which the front end's events still run; it ends early when the
    // user leaves the connection.
    void pause(int ms)
    {
        const std::int64_t end = NowMs() + ms;
        for (std::int64_t left = ms; left > 0 && !job_.aborted(); left = end - NowMs()) {
            SleepMs(static_cast<int>(std::min<std::int64_t>(left, WaitSliceMs)));
            job_.pump();
        }
    }

    void reopenPort()
    {
        port_.Close();
        pause(ReopenPauseMs);
        checkAbort();
        if (!port_.Open())
            up_.fail(-2, Translate(48, QStringLiteral("Unable to open the serial port, aborting")));
    }

    // Waits up to limitMs for received data or a line error, letting the front end's
    // events run meanwhile; logs the line errors and takes every byte
    // waiting.  Ends early when the user leaves the connection.
    QByteArray receivePass(int limitMs, int events)
    {
        const std::int64_t end = NowMs() + limitMs;
        int happened = 0;
        for (std::int64_t left = limitMs; left > 0; left = end - NowMs()) {
            happened = port_.WaitForEvent(events, static_cast<int>(std::min<std::int64_t>(left, WaitSliceMs)));
            if (happened != 0)
                break;
            job_.pump();
            if (job_.aborted() || job_.terminating())
                return QByteArray();
        }
        if (happened & ComPort::evError)
            session_.ComPortError(port_.LineErrors());
        if (!port_.Connected() && !job_.aborted())
            up_.fail(-2, QStringLiteral("ERROR: serial port %1 lost").arg(port_.Port));
        const int waiting = port_.InputCount();
        if (waiting <= 0)
            return QByteArray();
        QByteArray bytes(waiting, Qt::Uninitialized);
        const int n = port_.Read(reinterpret_cast<std::uint8_t*>(bytes.data()), waiting);
        bytes.truncate(std::max(n, 0));
        if (n > 0) {
            session_.noteBoxActivity();
            checkRestart(bytes);
        }
        return bytes;
    }

    // A box that restarts prints its boot monitor's banner: nothing of the
    // request or the flash goes on there, and nothing would come back but
    // the silence.  Looked for in what arrived and the tail before it (a
    // banner split over two reads).
    void checkRestart(const QByteArray& bytes)
    {
        bootTail_ += bytes;
        if (!BootBannerModel(bootTail_).isEmpty())
            up_.fail(-9, Translate(121, QStringLiteral("ERROR: the box restarted during the flash, the flash did not finish. "
                                                       "Press Disconnect, then Connect, and switch the box off and on to "
                                                       "flash it again.")));
        if (bootTail_.size() > SerialConsole::RxTextTail)
            bootTail_.remove(0, bootTail_.size() - SerialConsole::RxTextTail);
    }

    // What the box sent while the body went out: a restart ends the body at
    // once; anything else is kept for the report.
    void takeEarlyBytes()
    {
        const int waiting = port_.InputCount();
        if (waiting <= 0)
            return;
        QByteArray bytes(waiting, Qt::Uninitialized);
        const int n = port_.Read(reinterpret_cast<std::uint8_t*>(bytes.data()), waiting);
        if (n <= 0)
            return;
        bytes.truncate(n);
        session_.noteBoxActivity();
        checkRestart(bytes);
        early_ += bytes;
    }

    // Writes every byte: a write the port could not finish in its time is
    // continued, and a line that takes nothing for too long, or a port that
    // fails, ends the job.
    void writeAll(const char* data, int length)
    {
        int written = 0;
        std::int64_t lastProgress = NowMs();
        while (written < length) {
            const int n = port_.Write(reinterpret_cast<const std::uint8_t*>(data) + written, length - written);
            if (n < 0) {
                checkAbort();
                // The adapter was pulled: that, not a failed write, is the reason.
                if (port_.Lost()) {
                    session_.ComPortError(port_.LineErrors()); // the console's own words, at once
                    up_.fail(-2, QStringLiteral("ERROR: serial port %1 lost").arg(port_.Port));
                }
                up_.failTransfer(QStringLiteral("serial port %1 write failed").arg(port_.Port));
            }
            if (n > 0) {
                written += n;
                lastProgress = NowMs();
                continue;
            }
            job_.pump();
            checkAbort();
            if ((NowMs() - lastProgress) / 1000 > StallLimitS)
                up_.failTransfer(QStringLiteral("timeout sending data"));
        }
    }

    void sendDummyRequest()
    {
        DebugLog(1, QStringLiteral("send fake..."), true);
        writeAll(HttpDummyRequest, static_cast<int>(sizeof HttpDummyRequest - 1));
        // Whatever the box answers, until the line has been quiet for a
        // whole pass.
        for (;;) {
            const QByteArray received = receivePass(DrainPassMs, ComPort::evRxChar | ComPort::evError);
            if (!received.isEmpty())
                DebugLog(1, QString::fromLatin1(received), false);
            job_.pump();
            checkLeaving();
            checkAbort();
            if (received.isEmpty())
                break;
        }
    }

    void sendHeader(std::uint32_t checksum)
    {
        DebugLog(1, QStringLiteral("initiate upload/flash..."), true);
        job_.pump();
        checkAbort();
        for (const QByteArray& piece : FlashRequestPieces(up_.imageSize(), checksum))
            writeAll(piece.constData(), static_cast<int>(piece.size()));
        job_.pump();
    }

    void awaitAnswer()
    {
        DebugLog(1, QStringLiteral("waiting for OK from box to beginn upload..."), true);
        AnswerCollector answer;
        while (answer.state() == AnswerCollector::State::Incomplete) {
            const QByteArray received = receivePass(PassMs, ComPort::evRxChar | ComPort::evError);
            if (!received.isEmpty()) {
                answer.add(received);
                DebugLog(1, QString::fromLatin1(received), false);
            }
            job_.pump();
            checkLeaving();
            checkAbort();
        }
        if (answer.state() != AnswerCollector::State::Complete || !answer.accepted()) {
            const QString text = QString::fromLatin1(answer.text());
            DebugLog(1, QStringLiteral("Wrong response: ") + text, true);
            up_.fail(-3, QStringLiteral("Got wrong response from box: ") + AnswerDetail(answer.text()));
        }
        DebugLog(1, QStringLiteral("got OK from box, beginning upload..."), true);
        early_ = answer.remainder();
    }

    void sendBody()
    {
        up_.beginBody();
        const std::int64_t size = up_.imageSize();
        std::int64_t sent = 0;
        char block[BodyBlock];
        while (sent < size) {
            const int length = up_.readBlock(reinterpret_cast<std::uint8_t*>(block),
                                             static_cast<int>(std::min<std::int64_t>(BodyBlock, size - sent)));
            if (length == 0)
                up_.fail(-2, QStringLiteral("ERROR reading File: it ended early"));
            writeAll(block, length);
            sent += length;
            up_.blockSent(sent);
            job_.pump();
            checkAbort();
            takeEarlyBytes();
        }
    }

    void readReport()
    {
        MarkerWatch loop{QByteArray(ConsoleSerialLoopEnd)};
        // Report lines that came with the answer (an empty image is
        // flashed at once).
        if (!early_.isEmpty()) {
            loop.add(early_);
            if (up_.takeLines(early_))
                return;
        }
        while (!loop.seen()) {
            const QByteArray received =
                receivePass(PassMs, ComPort::evRxChar | ComPort::evError | ComPort::evRx80Full);
            if (!received.isEmpty()) {
                loop.add(received);
                if (up_.takeLines(received))
                    return;
            }
            job_.pump();
            checkLeaving();
            checkAbort();
        }
        // Back in its loop without a word on the flash: nothing is flashing
        // any more, and nothing says the box holds the image.  The box may
        // skip its success line on this way, so no error box; but no
        // success either: the user is told to check the box.
        // The second stage runs its loop again, so it takes another image.
        up_.failUnconfirmed(-8, ReturnedToLoopText(),
                            Translate(104, QStringLiteral("The box's second stage loader is intact, it has returned to its "
                                                         "loop: you can flash again.")));
    }

    JobFrame& job_;
    HttpUpload& up_;
    JobSession& session_;
    ComPort& port_;
    QByteArray early_; // received behind the answer and during the body
    QByteArray bootTail_; // the end of what the box sent, for its banner
};

} // namespace

JobOutcome FlashHttpSerial(JobSession& session)
{
    JobFrame job(session, QStringLiteral("flash"), JobButtons::FlashOnly);
    job.purpose = QStringLiteral("Flashing the box");
    ComPort& port = session.comPort();
    const int savedEvents = port.Events();
    port.SetEvents(0);
    HttpUpload upload(job, 0);
    // One error box for a failure: the failure's own text, or the status
    // label's when it has none.
    job.onFailure = [&](const EFlashError& e) {
        if (e.message().isEmpty() && upload.result < 0 && !upload.unconfirmed())
            session.MessageBox(MsgType::Error, session.statusText());
        else
            upload.reportFailure(e);
    };
    job.onUnexpected = [&](const QString& what) { upload.reportUnexpected(what); };
    job.closing = [&](JobOutcome) {
        upload.closeImage();
        upload.restoreVerbosity();
        port.SetEvents(savedEvents);
        // The console gets the port back, unless the user left the job's
        // connection meanwhile: Disconnect has closed the port then, and a
        // newer connection's port is not this job's to close or reopen.
        if (job.aborted())
            return;
        port.Close();
        const std::int64_t end = NowMs() + ReopenPauseMs;
        while (NowMs() < end && !job.aborted()) {
            SleepMs(WaitSliceMs);
            session.doEvents();
        }
        if (!job.aborted())
            port.Open();
    };
    return job.run([&] { SerialUpload(job, upload).run(); });
}

} // namespace zt
