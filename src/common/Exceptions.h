// Exception kinds that cross module boundaries.
#pragma once
#include <QByteArray>
#include <QString>
#include <exception>

namespace zt {

// Base of every exception the program raises itself; carries a readable text.
class Exception : public std::exception {
public:
    explicit Exception(QString message = QString())
        : message_(std::move(message)), utf8_(message_.toUtf8()) {}
    const QString& message() const noexcept { return message_; }
    const char* what() const noexcept override { return utf8_.constData(); }

private:
    QString message_;
    QByteArray utf8_;
};

// A text that should have been a number ("'%s' is not a valid integer value").
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// The silent abort: unwinds the running operation; whoever catches it at the
// top shows nothing.
class EAbort : public Exception {
public:
    EAbort() : Exception(QStringLiteral("Operation aborted")) {}
};

// A job failed; the text, when not empty, is the reason.
class EFlashError : public Exception {
public:
    using Exception::Exception;
};

// The user pressed the Connect button during a job.
class EAbortError : public Exception {
public:
    using Exception::Exception;
};

} // namespace zt
