// Helpers of the packaging tests: running the tools a desktop and Debian
// check files with, and reading what the install and the package hold.
#pragma once
#include <QSet>
#include <QSize>
#include <QString>
#include <QStringList>
#include <ostream>

// Readable strings and sizes in failure messages (found by argument lookup).
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QSize& size, std::ostream* os)
{
    *os << size.width() << 'x' << size.height();
}

namespace zt::test {

// The outcome of one tool run.
struct ToolRun {
    QString command;
    bool finished = false; // started and ended by itself (not crashed, not timed out)
    int exitCode = -1;
    QString out;
    QString err;

    bool ok() const { return finished && exitCode == 0; }
    // Command, exit code and output, for failure messages.
    QString describe() const;
};

// Runs program with args in the test's environment, without DESTDIR and
// with the NAME=VALUE entries of env added; waits up to timeoutMs.
ToolRun RunTool(const QString& program, const QStringList& args, const QStringList& env = {},
                int timeoutMs = 60000);

// The same in the folder dir (debhelper's programs work in the folder that
// holds debian/).
ToolRun RunToolIn(const QString& dir, const QString& program, const QStringList& args,
                  const QStringList& env = {}, int timeoutMs = 60000);

// Width and height from a PNG file's header; invalid when it is no PNG.
QSize PngSize(const QString& path);

// What groff (all warnings) and mandoc (-Tlint, warnings and worse) report
// for a manual page; empty when the page is clean.
QString ManPageProblems(const QString& path);

// The long options ("--name") that occur in a text.
QSet<QString> LongOptions(const QString& text);

// The long options a manual page documents: those in the tags of the
// paragraphs of its OPTIONS section (and its subsections).
QSet<QString> DocumentedOptions(const QString& manPagePath);

// The regular files under root, as paths relative to it.
QSet<QString> FilesUnder(const QString& root);

// "a, b, c" of a set, sorted, for messages.
QString Listed(const QSet<QString>& items);

} // namespace zt::test
