#include "sim/HttpParser.h"

#include <cctype>

namespace boxsim {

namespace {

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s)
{
    std::size_t a = 0;
    std::size_t b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t'))
        ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t'))
        --b;
    return s.substr(a, b - a);
}

bool IsTokenChar(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u))
        return true;
    for (char t : std::string("!#$%&'*+-.^_`|~")) {
        if (c == t)
            return true;
    }
    return false;
}

} // namespace

std::optional<std::string> HttpRequest::header(const std::string& name) const
{
    const std::string want = Lower(name);
    for (const auto& [n, v] : headers) {
        if (Lower(n) == want)
            return v;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> ParseDecimal(const std::string& text, std::uint64_t max)
{
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const std::uint64_t digit = std::uint64_t(c - '0');
        if (v > (max - digit) / 10)
            return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

void HttpRequestParser::reset()
{
    *this = HttpRequestParser();
}

void HttpRequestParser::fail(int status, const std::string& reason)
{
    state_ = State::Error;
    errorStatus_ = status;
    error_ = reason;
}

std::size_t HttpRequestParser::feed(const std::uint8_t* data, std::size_t length)
{
    std::size_t used = 0;
    while (used < length && state_ == State::Incomplete) {
        const char c = static_cast<char>(data[used++]);
        ++consumed_;
        if (consumed_ > MaxHeaderBytes) {
            fail(431, "header too large");
            break;
        }
        if (c != '\n') {
            line_ += c;
            continue;
        }
        if (!line_.empty() && line_.back() == '\r')
            line_.pop_back();
        std::string line;
        line.swap(line_);
        takeLine(line);
    }
    return used;
}

void HttpRequestParser::takeLine(const std::string& line)
{
    if (!haveRequestLine_) {
        if (line.empty())
            return; // blank lines in front of a request are allowed
        const std::size_t a = line.find(' ');
        const std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (a == std::string::npos || b == std::string::npos || line.find(' ', b + 1) != std::string::npos ||
            a == 0 || b == a + 1 || b + 1 == line.size()) {
            fail(400, "malformed request line");
            return;
        }
        request_.method = line.substr(0, a);
        request_.target = line.substr(a + 1, b - a - 1);
        request_.version = line.substr(b + 1);
        for (char c : request_.method) {
            if (!IsTokenChar(c)) {
                fail(400, "malformed method");
                return;
            }
        }
        if (request_.version.rfind("HTTP/1.", 0) != 0 || request_.version.size() != 8 ||
            !std::isdigit(static_cast<unsigned char>(request_.version[7]))) {
            fail(400, "unsupported version " + request_.version);
            return;
        }
        haveRequestLine_ = true;
        return;
    }
    if (line.empty()) {
        state_ = State::Complete;
        return;
    }
    if (line[0] == ' ' || line[0] == '\t') {
        fail(400, "folded header line");
        return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
        fail(400, "malformed header line");
        return;
    }
    const std::string name = line.substr(0, colon);
    for (char c : name) {
        if (!IsTokenChar(c)) {
            fail(400, "malformed header name");
            return;
        }
    }
    request_.headers.emplace_back(name, Trim(line.substr(colon + 1)));
}

} // namespace boxsim
