// Request header parser of the second-stage loader's HTTP server.
//
// Lines end with LF; a CR in front of it is dropped.  Empty lines before the
// request line are skipped, the header ends with the first empty line (the
// tool ends it with a bare LF).  The parser stops right behind that line, so
// the caller takes the body from the bytes that follow.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boxsim {

struct HttpRequest {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers; // in order, names as sent

    // Value of the first header of that name (case-insensitive), trimmed.
    std::optional<std::string> header(const std::string& name) const;
};

class HttpRequestParser {
public:
    static constexpr std::size_t MaxHeaderBytes = 8192;

    enum class State { Incomplete, Complete, Error };

    // Feeds bytes; returns how many were used (fewer than length once the
    // header is complete or an error was found).
    std::size_t feed(const std::uint8_t* data, std::size_t length);
    void reset();

    State state() const { return state_; }
    const HttpRequest& request() const { return request_; }
    // For State::Error: the status to answer (400, 431) and a reason.
    int errorStatus() const { return errorStatus_; }
    const std::string& error() const { return error_; }
    std::size_t headerBytes() const { return consumed_; }

private:
    State state_ = State::Incomplete;
    HttpRequest request_;
    std::string line_;
    bool haveRequestLine_ = false;
    std::size_t consumed_ = 0;
    int errorStatus_ = 0;
    std::string error_;

    void fail(int status, const std::string& reason);
    void takeLine(const std::string& line);
};

// Strict decimal: digits only, no sign, at most max.
std::optional<std::uint64_t> ParseDecimal(const std::string& text, std::uint64_t max);

} // namespace boxsim
