// Collecting what the box sends without trusting it: every buffer here has
// a bound, so a box that never sends the awaited bytes cannot make the tool
// grow without end.
#pragma once
#include <QByteArray>
#include <QString>

namespace zt {

// The box's answer to the request header, collected until the empty line
// that ends it.
class AnswerCollector {
public:
    // An answer is a status line and perhaps a few header lines; one that
    // has not ended within this many bytes is not an answer.
    static constexpr int MaxAnswer = 4096;

    enum class State { Incomplete, Complete, TooLarge };

    // Appends received bytes (at most up to MaxAnswer in all).
    State add(const QByteArray& bytes);
    State state() const { return state_; }
    // Everything kept so far, bytes behind the empty line included.
    const QByteArray& text() const { return text_; }
    // The box agreed to take the body: its answer (up to the empty line,
    // nothing behind it) says so.
    bool accepted() const;
    // What came behind the empty line in the same pieces: the first bytes
    // of the box's report.
    QByteArray remainder() const;
    void clear();

private:
    QByteArray text_;
    State state_ = State::Incomplete;
};

// What of a box's answer goes into a failure's text (the error box, the
// job's detail): its first line without its CR, as Latin-1, cut to at most
// MaxDetail characters ("..." at the end when cut).  The log keeps the
// whole answer.
QString AnswerDetail(const QByteArray& answer);
inline constexpr int MaxDetail = 200;

// Splits a byte stream into lines ended by LF.  A CR is part of the line.
// A line longer than MaxLine keeps its first MaxLine bytes; the rest up to
// its LF is dropped, and overlong() tells that the line went past it.
class LineSplitter {
public:
    static constexpr int MaxLine = 4096;

    // Takes bytes of data from *pos on up to and including the next LF.
    // True with the completed line in *line and *pos behind the LF; false
    // when data ran out first (*pos is then data.size() and the bytes wait
    // in the current line).
    bool next(const QByteArray& data, int* pos, QByteArray* line);
    // Bytes since the last LF (at most MaxLine).
    const QByteArray& current() const { return current_; }
    // The current line has gone past MaxLine without its LF.
    bool overlong() const { return overlong_; }
    void clear()
    {
        current_.clear();
        overlong_ = false;
    }

private:
    QByteArray current_;
    bool overlong_ = false;
};

// Watches a byte stream for a marker that may arrive split over several
// pieces; keeps only as much of the stream as a split marker needs.
class MarkerWatch {
public:
    explicit MarkerWatch(QByteArray marker) : marker_(std::move(marker)) {}

    // True once the marker has been seen (in this piece or before).
    bool add(const QByteArray& bytes);
    bool seen() const { return seen_; }
    void clear();

private:
    QByteArray marker_;
    QByteArray tail_;
    bool seen_ = false;
};

} // namespace zt
