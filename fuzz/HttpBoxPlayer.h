// The box's side of an HTTP flash for the fuzz targets: it hears what the
// tool sends (the dummy request, the request header, the body) and answers
// with the input's pieces at the moments the real box would: junk after
// the dummy request, the answer after the header, the report after the
// body.  It runs from a zero-interval timer, so once per event pump, where
// it moves the clock on so that the jobs' time limits come soon, and inside
// every wait of the tool (turn()), so that an answer is there when the tool
// looks for it.
#pragma once
#include "FuzzSupport.h"
#include "common/BoxConstants.h"

#include <QByteArray>
#include <functional>

namespace zt::fuzz {

// What the user picks as the image.
enum class HttpImageKind { File, Empty, Fifo, DevZero };

struct HttpScript {
    HttpImageKind image = HttpImageKind::File;
    QByteArray junk;      // after the dummy request (serial only)
    QByteArray answer;    // after the request header
    QByteArray report;    // after the body
    bool readsBody = true; // false: the box stops reading after the header
    bool hangsUp = false;  // the box closes the line after the answer
    int pieceSize = 64;    // bytes per pump
};

class HttpBoxPlayer {
public:
    // send: hands bytes to the tool, returns how many it took.  receive:
    // what the tool sent since the last call.  hangUp: closes the box's end
    // (TCP) or nothing (serial).
    HttpBoxPlayer(std::function<int(const QByteArray&)> send, std::function<QByteArray()> receive,
                  std::function<void()> hangUp);

    void start(const HttpScript& script, qint64 imageSize, bool serial);
    // One pump's worth of the box: the clock moves on, and a pump in
    // which the box had nothing to say counts as idle.
    void step();
    // The box's turn inside a wait of the tool: what step() does with the
    // bytes, without moving the clock; true when it wrote to the tool.
    bool turn();
    // After the job: takes in what is still on its way to the box.
    void collect()
    {
        for (int i = 0; i < 8; ++i)
            step();
    }

    // The body as the box received it, and whether it came whole.
    const QByteArray& body() const { return body_; }
    bool bodyWhole() const { return bodyDone_; }
    bool headerSeen() const { return headerSeen_; }
    // The box said its flash was done before it had the whole body: a box
    // that lies, which no tool can see through.
    bool claimedEarly() const { return early_.contains(BoxSuccessMark); }
    // Everything scripted has gone out.
    bool finished() const;
    int idleSteps() const { return idle_; }

private:
    void queue(const QByteArray& bytes) { out_ += bytes; }
    // Takes in, answers and sends; *quiet when there was nothing to send.
    bool act(bool* quiet);

    std::function<int(const QByteArray&)> send_;
    std::function<QByteArray()> receive_;
    std::function<void()> hangUp_;
    HttpScript script_;
    qint64 imageSize_ = 0;
    bool serial_ = false;
    QByteArray in_;
    QByteArray out_;
    QByteArray body_;
    QByteArray early_; // sent before the body was whole
    bool dummySeen_ = false, headerSeen_ = false, answered_ = false, bodyDone_ = false, reported_ = false;
    bool hungUp_ = false;
    int idle_ = 0;
};

} // namespace zt::fuzz

namespace zt::fuzz {
// The box's script from the input: flags, then the pieces with 16-bit
// lengths.
HttpScript ReadHttpScript(Input& in, bool serial);
// The image of that kind (a small pattern file, an empty file, a FIFO
// without a writer, /dev/zero) and its bytes (none for the last two).
QString HttpImage(HttpImageKind kind, QByteArray* bytes);
} // namespace zt::fuzz
