#include "http/BoxText.h"

#include "common/BoxConstants.h"

#include <algorithm>

namespace zt {

AnswerCollector::State AnswerCollector::add(const QByteArray& bytes)
{
    if (state_ != State::Incomplete)
        return state_;
    const int room = MaxAnswer - static_cast<int>(text_.size());
    text_.append(bytes.constData(), std::min(room, static_cast<int>(bytes.size())));
    if (text_.contains(HttpAnswerEnd))
        state_ = State::Complete;
    else if (text_.size() >= MaxAnswer)
        state_ = State::TooLarge;
    return state_;
}

bool AnswerCollector::accepted() const
{
    const qsizetype end = text_.indexOf(HttpAnswerEnd);
    const QByteArray answer = end < 0 ? text_ : text_.left(end + qsizetype(sizeof HttpAnswerEnd - 1));
    return answer.contains(HttpAnswerOk);
}

QByteArray AnswerCollector::remainder() const
{
    const qsizetype end = text_.indexOf(HttpAnswerEnd);
    return end < 0 ? QByteArray() : text_.mid(end + qsizetype(sizeof HttpAnswerEnd - 1));
}

void AnswerCollector::clear()
{
    text_.clear();
    state_ = State::Incomplete;
}

bool LineSplitter::next(const QByteArray& data, int* pos, QByteArray* line)
{
    const int start = *pos;
    const int lf = static_cast<int>(data.indexOf('\n', start));
    const int end = lf < 0 ? static_cast<int>(data.size()) : lf;
    const int room = MaxLine - static_cast<int>(current_.size());
    current_.append(data.constData() + start, std::clamp(end - start, 0, room));
    if (end - start > room)
        overlong_ = true;
    if (lf < 0) {
        *pos = static_cast<int>(data.size());
        return false;
    }
    *pos = lf + 1;
    *line = current_;
    current_.clear();
    overlong_ = false;
    return true;
}

QString AnswerDetail(const QByteArray& answer)
{
    qsizetype end = answer.indexOf('\n');
    if (end < 0)
        end = answer.size();
    if (end > 0 && answer.at(end - 1) == '\r')
        --end;
    // Latin-1 maps every byte to one character.
    QString line = QString::fromLatin1(answer.constData(), std::min<qsizetype>(end, MaxDetail + 1));
    // A stray CR or other control character inside would break the line.
    for (QChar& ch : line) {
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7F)
            ch = u' ';
    }
    if (line.size() > MaxDetail)
        line = line.left(MaxDetail - 3) + QStringLiteral("...");
    return line;
}

bool MarkerWatch::add(const QByteArray& bytes)
{
    if (seen_)
        return true;
    // The end of the earlier pieces in front of this one: enough for a
    // marker that began there.
    tail_.append(bytes);
    seen_ = tail_.contains(marker_);
    const int keep = static_cast<int>(marker_.size()) - 1;
    if (tail_.size() > keep)
        tail_.remove(0, tail_.size() - keep);
    return seen_;
}

void MarkerWatch::clear()
{
    tail_.clear();
    seen_ = false;
}

} // namespace zt
