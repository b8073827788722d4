// The soak's monkey cycle: the real window against the simulated box, driven
// by random clicks on its buttons, check box and lists, triggers of its menu
// actions (the languages among them), attempts to close it, and power cycles
// of the box, while its dialogs are answered at random.  Monkey.cpp says
// which invariants it checks.
#pragma once
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>

namespace zt::test {

struct MonkeyReport {
    QStringList violations;
    std::map<QString, int> outcomes; // "monkey flash QX110: succeeded" and the like
};

// Whether the soak's cycle of this seed is a monkey cycle (about one in four).
bool IsMonkeySeed(std::uint32_t seed);
// What the cycle of this seed does, for the soak's "cycle SEED: ..." line.
QString DescribeMonkeyCycle(std::uint32_t seed, bool networkOk);
// Runs the cycle; its steps go to stdout as they happen.  Needs a QApplication.
MonkeyReport RunMonkeyCycle(std::uint32_t seed, bool networkOk);

} // namespace zt::test
