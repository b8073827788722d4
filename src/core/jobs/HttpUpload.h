// What the two HTTP flash jobs share: the image file, read twice in pieces
// and never held whole; its checksum; the progress and rate display of the
// body; the box's report lines while it flashes; and the failure report.
// The jobs themselves (TCPHTTP.cpp, serialHTTP.cpp) differ in how bytes
// travel and in how they end.
#pragma once
#include "common/DebugLog.h"
#include "http/BoxText.h"
#include "http/FlashRequest.h"
#include "jobs/TransferRate.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

namespace zt {

class EFlashError;
class JobFrame;
class BoxSession;

class HttpUpload {
public:
    // The checksum pass reads the image in pieces of this size.
    static constexpr int ChecksumBlock = 64 * 1024;

    HttpUpload(JobFrame& job, int startResult);
    ~HttpUpload();
    HttpUpload(const HttpUpload&) = delete;
    HttpUpload& operator=(const HttpUpload&) = delete;

    // The job result: negative once a failure is decided, 0 on success.
    int result;

    // ---- the image ----
    // The file the user picks in the open dialog; the job is cancelled
    // when there is none.
    QString chooseImage();
    // Opens it read-only and checks its size against the model's limit;
    // raises the failure otherwise (openFailureResult is the job result for
    // a file that cannot be opened).
    void openImage(const QString& path, int openFailureResult);
    // Reads the whole file once for its CRC-32/BZIP2, letting the front end's events
    // run before each piece of ChecksumBlock bytes, and rewinds it.
    std::uint32_t checksumImage();
    std::int64_t imageSize() const { return size_; }
    // The next block of at most `max` bytes, 0 at the end; a read error
    // fails the job.  Once the body has begun, what it reads is what goes
    // to the box: the read that completes the body fails the job, before
    // its bytes go out, when the body's checksum is not the one the header
    // announced (the file was changed while it was read), so that the box
    // never has a whole body that is not the image the job began with.
    int readBlock(std::uint8_t* buffer, int max);
    // The body's bytes from offset to offset + length went to the box
    // without passing readBlock (the kernel took them from the file): they
    // are read back for the body's checksum.  The last byte of the body
    // must come through readBlock.
    void sentFromFile(std::int64_t offset, int length);
    // The open image, for a job that hands it to the kernel directly
    // (whose reads leave the file's position alone); -1 when closed.
    int imageHandle() const { return fd_; }
    // The next readBlock starts at offset.
    void seekImage(std::int64_t offset);
    // Reading the image failed with errno error: the job fails with the
    // same report as a failing readBlock.
    [[noreturn]] void readFailed(int error);
    void closeImage();

    // Lets the front end's events run, then leaves when the program is ending or
    // throws EAbortError when the user has left the connection: the check
    // every wait of these jobs makes after a pump.
    void pumpAndCheck();

    // ---- the body ----
    // Log quiet, progress bar over the image, "Uploading file to box...".
    void beginBody();
    // A block is out: progress bar and, at most once a second, the rate and
    // time left in status bar panel 2.
    void blockSent(std::int64_t sent);
    // The same at a clock time the caller has just read (NowMs()): a job
    // that counts many blocks at once reads the clock once for all.
    void blockSent(std::int64_t sent, std::int64_t nowMs);
    // Panel cleared, file closed, log back, bar over the box's flashing,
    // "box is flashing from its memory...", one pump with its checks (a
    // Disconnect there is the user's abort, not a box that hung up).
    void endBody();
    void restoreVerbosity();

    // ---- the box's report lines ----
    // Handles the complete lines in bytes, in order; true once the box has
    // reported success (the rest is not looked at).  A "!!!" line fails the
    // job.
    bool takeLines(const QByteArray& bytes);
    // The last complete line, "unknown" before the first.
    const QString& lastLine() const { return lastLine_; }

    // ---- failures ----
    // Sets the job result and raises the failure with its text.
    [[noreturn]] void fail(int jobResult, const QString& text);
    // Message 19 with the reason in brackets (a failed transfer).
    [[noreturn]] void failTransfer(const QString& reason);
    // Message 80 with the reason (the flashing failed).
    [[noreturn]] void failFlashing(int jobResult, const QString& reason);
    // The box gave no verdict: the text in the status label and as a timed
    // log line, no error box (a box may skip its success line), and the
    // job ends unconfirmed, which front ends take as a failure.
    // `next`, when given, is what the user can do now, logged after it.
    [[noreturn]] void failUnconfirmed(int jobResult, const QString& text, const QString& next = QString());
    // The job ended that way: its report wants no error box.
    bool unconfirmed() const { return unconfirmed_; }
    // The report of a failure: bar at 0, the text in the status label, as a
    // timed log line and in an error box.
    void reportFailure(const EFlashError& e);
    // A failure of a lower layer that is no failure of the job's own: the
    // same report with the text in message 80.
    void reportUnexpected(const QString& what);

    BoxSession& session() { return session_; }

private:
    void applyLine(const QByteArray& line, bool* success);
    void succeeded();
    void bodyRead(const std::uint8_t* bytes, int length);

    JobFrame& job_;
    BoxSession& session_;
    int fd_ = -1;
    std::int64_t size_ = 0;
    std::optional<DebugLevelHold> quiet_;
    std::unique_ptr<TransferRate> rate_;
    LineSplitter lines_;
    QString lastLine_;
    QString path_; // the image's path, for its checksum line
    std::uint32_t announced_ = 0; // the checksum the header carries
    bool inBody_ = false;
    FlashChecksum bodySum_; // of what the body has taken so far
    std::int64_t bodyTaken_ = 0;
    bool unconfirmed_ = false;
};

// The texts of the rate display in the current language.
TransferTexts CurrentTransferTexts();

} // namespace zt
