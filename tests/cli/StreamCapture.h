// A stream a display writes to, read back as text (a temporary file).
#pragma once
#include <QByteArray>
#include <QString>
#include <cstdio>

namespace zt::test {

class Capture {
public:
    Capture() : file_(std::tmpfile()) {}
    ~Capture() { std::fclose(file_); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    FILE* file() { return file_; }
    QString text()
    {
        std::fflush(file_);
        std::rewind(file_);
        QByteArray bytes;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
            bytes.append(buffer, qsizetype(n));
        std::fseek(file_, 0, SEEK_END);
        return QString::fromUtf8(bytes);
    }

private:
    FILE* file_;
};

} // namespace zt::test
