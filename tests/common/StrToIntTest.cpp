/*
 * Pins StrToInt to decimal digits with an optional sign: other input, even a blank at either end,
 * must throw EConvertError with the text quoted in its message.
 */
#include "common/Convert.h"
#include "common/Exceptions.h"

#include <gtest/gtest.h>

using namespace zt;

TEST(StrToInt, DecimalNumbers)
{
    EXPECT_EQ(StrToInt("0"), 0);
    EXPECT_EQ(StrToInt("192"), 192);
    EXPECT_EQ(StrToInt("300"), 300);
    EXPECT_EQ(StrToInt("-1"), -1);
    EXPECT_EQ(StrToInt("+7"), 7);
    EXPECT_EQ(StrToInt("007"), 7);
}

TEST(StrToInt, AnythingElseIsAConversionError)
{
    // 99999999999 has digits only but exceeds 2147483647, the 32-bit maximum.
    for (const char* text : {"", " 1", "1 ", "a", "1a", "0x10", "-", "+", "99999999999", "1.5"}) {
        try {
            StrToInt(QString::fromUtf8(text));
            ADD_FAILURE() << "no error for '" << text << "'";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("'%1' is not a valid integer value").arg(QString::fromUtf8(text)));
        }
    }
}
