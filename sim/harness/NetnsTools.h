// What the namespace helpers of the end-to-end tests (NetnsPair and
// NetnsBridge) share: the `ip` runner, their namespace names and the removal
// of the namespaces that test processes which have ended left behind.
//
// Every namespace they make is named zt-<pid>-<n>-<role>, with the process
// id of its maker, a number unique in that process and one of the roles
// tool, box (a pair), pc, box<i> (a bridge).
#pragma once
#include <QString>
#include <QStringList>

namespace zt::test::netns {

// The path of `ip` (iproute2), also where PATH lacks the sbin folders; empty
// when it is not installed.
QString FindIp();

// Runs a program to its end while the event loop keeps running; *output
// gets its standard output and error.  True on exit code 0.
bool RunPumping(const QString& program, const QStringList& args, QString* output, int timeoutMs);

// The n for a new set of namespaces of this process: no namespace
// zt-<pid>-<n>-<role> exists for any of roles.
int FreeNumber(const QStringList& roles);

// The name zt-<pid>-<n>-<role> of this process.
QString Name(int n, const QString& role);

// The process id in the name of a namespace these helpers made (the first
// word of a line of `ip netns list`); 0 for any other name.
qint64 OwnerOf(const QString& name);

// Deletes the namespaces of these helpers whose process no longer runs;
// those of running processes (this one's too) stay.
void RemoveStale(const QString& ip);

// Moves the calling thread into the namespace of that name (in
// /run/netns).  True on success; else *error says why.
bool Enter(const QString& name, QString* error = nullptr);

} // namespace zt::test::netns
