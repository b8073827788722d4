// Request header parser of the second-stage loader.
#include "sim/HttpParser.h"

#include <gtest/gtest.h>
#include <string>

using namespace boxsim;

namespace {

std::size_t Feed(HttpRequestParser& p, const std::string& text)
{
    return p.feed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// What the tool writes, in its five pieces, then the first body bytes.
const std::string ToolHeader = "PUT /FLASH HTTP/1.1\r\n"
                               "Content-Length: 3000\r\n"
                               "Content-Type: application/x-flash-image\r\n"
                               "X-Content-CRC: 4294967295\r\n"
                               "\n";

} // namespace

TEST(HttpParser, ToolRequestByteByByteStopsRightAfterTheBareLf)
{
    HttpRequestParser p;
    const std::string stream = ToolHeader + "BODY";
    std::size_t used = 0;
    for (std::size_t i = 0; i < stream.size() && p.state() == HttpRequestParser::State::Incomplete; ++i)
        used += Feed(p, stream.substr(i, 1));
    ASSERT_EQ(p.state(), HttpRequestParser::State::Complete);
    EXPECT_EQ(used, ToolHeader.size());
    EXPECT_EQ(p.request().method, "PUT");
    EXPECT_EQ(p.request().target, "/FLASH");
    EXPECT_EQ(p.request().version, "HTTP/1.1");
    EXPECT_EQ(p.request().header("content-length").value_or("?"), "3000");
    EXPECT_EQ(p.request().header("X-CONTENT-CRC").value_or("?"), "4294967295");
    EXPECT_EQ(p.request().header("Content-Type").value_or("?"), "application/x-flash-image");
    EXPECT_FALSE(p.request().header("Host").has_value());
}

TEST(HttpParser, WholeBlockReturnsOnlyTheHeaderBytes)
{
    HttpRequestParser p;
    const std::string stream = ToolHeader + "\nBODY\r\n";
    EXPECT_EQ(Feed(p, stream), ToolHeader.size());
    EXPECT_EQ(p.state(), HttpRequestParser::State::Complete);
}

TEST(HttpParser, DummyRequestAndLeadingBlankLines)
{
    HttpRequestParser p;
    const std::string text = "\r\n\nPUT /FAKE HTTP/1.1\r\n\n";
    EXPECT_EQ(Feed(p, text), text.size());
    ASSERT_EQ(p.state(), HttpRequestParser::State::Complete);
    EXPECT_EQ(p.request().target, "/FAKE");
    EXPECT_TRUE(p.request().headers.empty());
}

TEST(HttpParser, HeaderValuesAreTrimmed)
{
    HttpRequestParser p;
    Feed(p, "PUT /FLASH HTTP/1.0\nContent-Length:\t 12  \n\n");
    ASSERT_EQ(p.state(), HttpRequestParser::State::Complete);
    EXPECT_EQ(p.request().header("Content-Length").value_or("?"), "12");
}

TEST(HttpParser, MalformedRequestsAreRefused)
{
    struct Case {
        const char* text;
        int status;
    } cases[] = {
        {"T\r\n", 400},
        {"PUT /FLASH\r\n", 400},
        {"PUT  /FLASH HTTP/1.1\r\n", 400},
        {"PUT /FLASH HTTP/2.0\r\n", 400},
        {"PUT /FLASH HTTP/1.1 extra\r\n", 400},
        {"PU(T /FLASH HTTP/1.1\r\n", 400},
        {"PUT /FLASH HTTP/1.1\r\nContent-Length 5\r\n", 400},
        {"PUT /FLASH HTTP/1.1\r\n: 5\r\n", 400},
        {"PUT /FLASH HTTP/1.1\r\nA: 1\r\n  folded\r\n", 400},
        {"PUT /FLASH HTTP/1.1\r\nBad Name: 1\r\n", 400},
    };
    for (const Case& c : cases) {
        HttpRequestParser p;
        Feed(p, c.text);
        EXPECT_EQ(p.state(), HttpRequestParser::State::Error) << c.text;
        EXPECT_EQ(p.errorStatus(), c.status) << c.text;
    }
}

TEST(HttpParser, OversizedHeaderIsRefusedWithoutReadingOn)
{
    HttpRequestParser p;
    const std::string huge = "PUT /FLASH HTTP/1.1\r\nX-Pad: " + std::string(HttpRequestParser::MaxHeaderBytes, 'a');
    const std::size_t used = Feed(p, huge);
    EXPECT_EQ(p.state(), HttpRequestParser::State::Error);
    EXPECT_EQ(p.errorStatus(), 431);
    EXPECT_EQ(used, HttpRequestParser::MaxHeaderBytes + 1);
}

TEST(HttpParser, ResetStartsOver)
{
    HttpRequestParser p;
    Feed(p, "garbage\n");
    ASSERT_EQ(p.state(), HttpRequestParser::State::Error);
    p.reset();
    Feed(p, "PUT /FAKE HTTP/1.1\r\n\n");
    EXPECT_EQ(p.state(), HttpRequestParser::State::Complete);
}

TEST(HttpParser, StrictDecimals)
{
    EXPECT_EQ(ParseDecimal("0", 0xFFFFFFFFull), 0u);
    EXPECT_EQ(ParseDecimal("4294967295", 0xFFFFFFFFull), 4294967295u);
    EXPECT_FALSE(ParseDecimal("4294967296", 0xFFFFFFFFull));
    EXPECT_FALSE(ParseDecimal("", 100));
    EXPECT_FALSE(ParseDecimal("-1", 100));
    EXPECT_FALSE(ParseDecimal("+5", 100));
    EXPECT_FALSE(ParseDecimal("12a", 100));
    EXPECT_FALSE(ParseDecimal("0x10", 100));
    EXPECT_FALSE(ParseDecimal("99999999999999999999999", UINT64_MAX));
}
