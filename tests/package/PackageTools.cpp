#include "PackageTools.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <algorithm>

namespace zt::test {

QString ToolRun::describe() const
{
    QString text = command + QStringLiteral("\n  ");
    text += finished ? QStringLiteral("exit code %1").arg(exitCode) : QStringLiteral("crashed or timed out");
    if (!out.isEmpty())
        text += QStringLiteral("\n  stdout: ") + out.trimmed();
    if (!err.isEmpty())
        text += QStringLiteral("\n  stderr: ") + err.trimmed();
    return text;
}

ToolRun RunTool(const QString& program, const QStringList& args, const QStringList& env, int timeoutMs)
{
    return RunToolIn(QString(), program, args, env, timeoutMs);
}

ToolRun RunToolIn(const QString& dir, const QString& program, const QStringList& args, const QStringList& env,
                  int timeoutMs)
{
    ToolRun run;
    run.command = (QStringList{program} + args).join(u' ');
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DESTDIR"));
    for (const QString& entry : env) {
        const qsizetype eq = entry.indexOf(u'=');
        environment.insert(entry.left(eq), entry.mid(eq + 1));
    }
    QProcess process;
    process.setProcessEnvironment(environment);
    if (!dir.isEmpty())
        process.setWorkingDirectory(dir);
    process.start(program, args);
    if (!process.waitForStarted(10000)) {
        run.err = process.errorString() + QStringLiteral(" (scripts/deps installs the tools the tests use)");
        return run;
    }
    process.closeWriteChannel();
    run.finished = process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit;
    if (!run.finished)
        process.kill();
    process.waitForFinished(1000);
    run.exitCode = run.finished ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

QSize PngSize(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Signature, then the IHDR chunk: length, type, width, height (big-endian).
    const QByteArray head = file.read(24);
    static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    if (head.size() < 24 || !head.startsWith(signature) || head.mid(12, 4) != "IHDR")
        return {};
    const auto be32 = [&](int at) {
        int value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | static_cast<unsigned char>(head[at + i]);
        return value;
    };
    return QSize(be32(16), be32(20));
}

QString ManPageProblems(const QString& path)
{
    QString problems;
    const ToolRun groff = RunTool(QStringLiteral("groff"),
                                  {QStringLiteral("-man"), QStringLiteral("-Tutf8"), QStringLiteral("-ww"),
                                   QStringLiteral("-z"), path});
    if (!groff.ok() || !groff.err.isEmpty())
        problems += groff.describe() + u'\n';
    const ToolRun mandoc = RunTool(QStringLiteral("mandoc"),
                                   {QStringLiteral("-Tlint"), QStringLiteral("-W"), QStringLiteral("warning"), path});
    if (!mandoc.ok() || !mandoc.out.isEmpty() || !mandoc.err.isEmpty())
        problems += mandoc.describe() + u'\n';
    return problems;
}

QSet<QString> LongOptions(const QString& text)
{
    static const QRegularExpression option(QStringLiteral("(?<![A-Za-z0-9-])--[a-z][a-z0-9-]*[a-z0-9]"));
    QSet<QString> options;
    for (const QRegularExpressionMatch& match : option.globalMatch(text))
        options.insert(match.captured(0));
    return options;
}

QSet<QString> DocumentedOptions(const QString& manPagePath)
{
    QFile file(manPagePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    QSet<QString> options;
    bool inOptions = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (line.startsWith(QLatin1String(".SH ")))
            inOptions = line.mid(4).trimmed() == QLatin1String("OPTIONS");
        // The line after .TP is the paragraph's tag.
        if (inOptions && line.trimmed() == QLatin1String(".TP") && i + 1 < lines.size()) {
            QString tag = lines[i + 1];
            tag.replace(QLatin1String("\\-"), QLatin1String("-"));
            options.unite(LongOptions(tag));
        }
    }
    return options;
}

QSet<QString> FilesUnder(const QString& root)
{
    QSet<QString> files;
    const QDir base(root);
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.insert(base.relativeFilePath(it.next()));
    return files;
}

QString Listed(const QSet<QString>& items)
{
    QStringList sorted(items.begin(), items.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted.isEmpty() ? QStringLiteral("(none)") : sorted.join(QStringLiteral(", "));
}

} // namespace zt::test
