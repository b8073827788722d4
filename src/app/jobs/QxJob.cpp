#include "jobs/QxJob.h"

#include "session/BoxSession.h"
#include "common/Exceptions.h"
#include "jobs/JobFrame.h"
#include "loader/BoxInfo.h"
#include "qxtest/qxtest.h"
#include "serial/ComPort.h"

namespace zt {

FlashLayout FlashLayout::Of(const TBoxInfo& info)
{
    FlashLayout l;
    l.loadAddr = static_cast<std::uint32_t>(info.QX_LOADADDR);
    l.flashBase = static_cast<std::uint32_t>(info.QX_FLASHBASE);
    l.osSize = static_cast<std::uint32_t>(info.QX_FLASHOSSIZE);
    l.flashSize = static_cast<std::uint32_t>(info.QX_FLASHSIZE);
    l.eraseBlock = static_cast<std::uint32_t>(info.QX_ERASEBLOCK);
    l.progressMax = static_cast<std::uint32_t>(info.QX_PROGRESSMAX);
    l.lockBits = info.QX_LOCKBITS != 0;
    l.erase = info.QX_ERASE != 0;
    l.verify = info.QX_VERIFY != 0;
    return l;
}

std::int32_t JobRequest(BoxSession& session, std::uint8_t* packet, int size)
{
    return JobRequest(session, packet, size, {});
}

std::int32_t JobRequest(BoxSession& session, std::uint8_t* packet, int size, const std::function<void()>& whileWaiting)
{
    // The user stopped the job (Cancel or Disconnect): it ends as his stop,
    // not as a failed step.
    const JobFrame* job = session.runningJob();
    if (job && job->aborted())
        throw EAbortError();
    const std::int32_t result = qxtest_request(session.qx(), packet, size, QxCurrent, whileWaiting);
    if (result == -1 && job && job->aborted())
        throw EAbortError();
    // The adapter was pulled: the job cannot go on, and its step's own
    // message would hide why.
    if (result == -1 && !session.qx().udp_on && session.comPort().Lost())
        throw EFlashError(QStringLiteral("ERROR: serial port %1 lost").arg(session.comPort().Port));
    return result;
}

std::int32_t BoxCrc32(BoxSession& session, std::uint32_t address, std::uint32_t size)
{
    std::uint8_t packet[QxLenCalcCrc32];
    qxtest_build_calccrc32(session.qx(), packet, int(sizeof packet), address, size);
    // The register comes back signed: 0xFFFFFFFE arrives as -2, so a negative result alone does
    // not mean failure.
    return JobRequest(session, packet, int(sizeof packet));
}

std::int32_t DownloadRange(BoxSession& session, std::uint32_t address, std::uint32_t size)
{
    qx_context& c = session.qx();
    c.dl_base = std::int32_t(address);
    c.dl_size = std::int32_t(size);
    // Filled before the request, so an earlier download is gone even when JobRequest refuses to
    // send.
    c.dl_buffer.assign(size, 0);
    std::uint8_t packet[QxLenDownload];
    qxtest_build_download(c, packet, int(sizeof packet), address, size);
    return JobRequest(session, packet, int(sizeof packet));
}

TransportFallback::TransportFallback(BoxSession& session)
    : session_(session), generation_(session.connectionGeneration()), saved_(session.qx().try_other_device)
{
    // The initialisers have saved the old value by now. Nested guards unwind correctly: the inner
    // one restores true, the outer one the original.
    session_.qx().try_other_device = true;
}

TransportFallback::~TransportFallback()
{
    // After a Disconnect the record belongs to the next connection.
    if (session_.connectionGeneration() == generation_)
        session_.qx().try_other_device = saved_;
}

} // namespace zt
