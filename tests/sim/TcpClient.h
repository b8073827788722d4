// The tool's side of a TCP connection to the second stage's port 80, for
// the exchange tests and the benchmark.
#pragma once
#include <QString>
#include <cstdint>
#include <string>

namespace simtest {

// A TCP connection from the tool's address to the box's port 80.
class TcpClient {
public:
    TcpClient() = default;
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool connect(const QString& localIp, const QString& boxIp, std::string* error);
    bool send(const std::string& bytes);
    // Reads what arrives within waitMs into received(); false once the box
    // has closed the connection.
    bool read(int waitMs);
    // Reads until `text` has arrived, the box closed, or timeoutMs passed.
    bool readUntil(const std::string& text, int timeoutMs);
    std::string& received() { return received_; }
    bool closedByBox() const { return closedByBox_; }
    void close();

private:
    int fd_ = -1;
    std::string received_;
    bool closedByBox_ = false;
};

// The request header of the tool's HTTP upload.
std::string PutHeader(std::size_t length, std::uint32_t crc);

} // namespace simtest
