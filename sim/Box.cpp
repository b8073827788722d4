#include "sim/Box.h"

#include "sim/EventLog.h"

#include <cstring>

namespace boxsim {

Box::Box(EventLoop& loop, const Options& options)
    : loop_(loop), options_(options), faults_(options.faults, options.seed),
      serial_(loop, options.ptyLink, options.pace), net_(options.netIf), ping_(loop, options.ping, options.pingSkip),
      ram_(options.model->ramBase, options.model->ramSize),
      flash_(options.model->flashBase, options.model->flashSize, options.model->eraseBlock),
      boot_(loop, serial_, options), qx_(loop, serial_, options, faults_, flash_, ram_, net_),
      http_(loop, serial_, options, faults_, net_)
{
    boot_.setLoaderStarter([this](const LoaderVerdict& v) { startLoader(v); });
    qx_.setPowerFail([this] { requestPowerCycle(); });
    http_.setPowerFail([this] { requestPowerCycle(); });
}

Box::~Box()
{
    shutdown();
}

bool Box::init(std::string* error)
{
    if (!serial_.open(error))
        return false;
    const ModelInfo& m = *options_.model;
    if (m.family == Family::ServiceLoader) {
        flash_.fill(options_.flashErased ? NorFlash::Fill::Erased : NorFlash::Fill::Pattern, m.firmwareSize);
        if (!options_.flashFile.empty() && !flash_.attachFile(options_.flashFile, error))
            return false;
    }
    if (options_.faults.foreignMac && !net_.setForeignMac(error))
        return false;
    if (!ping_.setup(error))
        return false;
    serial_.setReceiver([this](const std::uint8_t* d, std::size_t n) { onSerialBytes(d, n); });
    serial_.setPortListener([this](bool open) { onPort(open); });
    Event("listening")
        .kv("pty", options_.ptyLink)
        .kv("slave", serial_.slaveName())
        .kv("model", m.name)
        .kv("flash", options_.flashFile);
    return true;
}

void Box::onPort(bool open)
{
    if (!open || everOpened_)
        return;
    everOpened_ = true;
    // The user switches the box on once the tool is listening.
    powerTimer_ = loop_.after(options_.powerDelayMs, [this] {
        powerTimer_ = 0;
        if (stage_ == Stage::Off)
            powerOn();
    });
}

void Box::powerOn()
{
    loop_.cancel(powerTimer_);
    ++epoch_;
    flash_.powerOn(options_.model->bootBlocks);
    ram_.clear();
    stage_ = Stage::Boot;
    Event("powered-on").kv("model", options_.model->name);
    boot_.powerOn();
}

void Box::powerOff(const char* reason)
{
    loop_.cancel(powerTimer_);
    if (stage_ == Stage::Off)
        return;
    ++epoch_;
    qx_.stop();
    http_.stop();
    boot_.powerOff();
    ping_.loaderStopped();
    net_.dropTemporaryAddresses();
    ram_.clear();
    stage_ = Stage::Off;
    Event("powered-off").kv("reason", reason);
}

void Box::requestPowerCycle()
{
    cyclePending_ = true;
    loop_.interrupt();
}

void Box::powerCycle()
{
    cyclePending_ = false;
    powerOff("cycle");
    everOpened_ = true;
    powerTimer_ = loop_.after(PowerOffMs, [this] {
        powerTimer_ = 0;
        powerOn();
    });
}

void Box::shutdown()
{
    powerOff("exit");
}

void Box::onSerialBytes(const std::uint8_t* data, std::size_t length)
{
    switch (stage_) {
    case Stage::Boot: boot_.onSerialBytes(data, length); break;
    case Stage::Qx: qx_.onSerialBytes(data, length); break;
    case Stage::Http: http_.onSerialBytes(data, length); break;
    case Stage::Off:
    case Stage::Starting: break;
    }
}

void Box::startLoader(const LoaderVerdict& v)
{
    const ModelInfo& m = *options_.model;
    std::uint8_t ip[4];
    std::memcpy(ip, v.hasConfig ? v.ip : options_.boxIp, 4);
    Event("loader-accepted").kv("model", m.boxType).kv("ip", IpText(ip)).kv("recover", v.recover);
    stage_ = Stage::Starting;
    ping_.loaderStarted();
    const unsigned epoch = epoch_;
    loop_.after(LoaderStartMs, [this, epoch, ip0 = ip[0], ip1 = ip[1], ip2 = ip[2], ip3 = ip[3]] {
        if (epoch != epoch_ || stage_ != Stage::Starting)
            return;
        const std::uint8_t address[4] = {ip0, ip1, ip2, ip3};
        if (options_.model->family == Family::SecondStage) {
            stage_ = Stage::Http;
            http_.start(address);
        } else {
            stage_ = Stage::Qx;
            qx_.start();
        }
    });
}

} // namespace boxsim
