// Test main: a QCoreApplication (with ZT_TEST_GUI a QApplication, for tests
// that need widgets) around GoogleTest, so that tests can pump events.
// Every test process runs headless with its own settings folder.
#include "TestSupport.h"

#ifdef ZT_TEST_GUI
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif
#include <cstdlib>
#include <gtest/gtest.h>

// Sanitizer defaults for every test binary (the environment can still add).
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
    TestApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
