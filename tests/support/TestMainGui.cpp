// Test main for tests that need widgets: a QApplication on the offscreen
// platform, otherwise like the plain test main.
#include "TestSupport.h"

#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1";
}
extern "C" const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    zt::test::UsePrivateSettingsFolder();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
