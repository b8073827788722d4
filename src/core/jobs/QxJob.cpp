#include "jobs/QxJob.h"

#include "session/JobSession.h"
#include "common/Exceptions.h"
#include "session/RunningJob.h"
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

QxAnswer JobRequest(JobSession& session, std::uint8_t* packet, int size, int timeoutS,
                    const std::function<void()>& whileWaiting)
{
    // The user stopped the job (Cancel or Disconnect): it ends as his stop,
    // not as a failed step.
    const RunningJob* job = session.runningJob();
    if (job && job->aborted())
        throw EAbortError();
    const QxAnswer answer = qxtest_ask(session.qx(), packet, size, QxCurrent, timeoutS, whileWaiting);
    if (!answer.answered() && job && job->aborted())
        throw EAbortError();
    // The adapter was pulled: the job cannot go on, and its step's own
    // message would hide why.
    if (!answer.answered() && !session.qx().udp_on && session.comPort().Lost())
        throw EFlashError(QStringLiteral("ERROR: serial port %1 lost").arg(session.comPort().Port));
    return answer;
}

std::int32_t JobRequest(JobSession& session, std::uint8_t* packet, int size)
{
    return JobRequest(session, packet, size, session.qx().timeout_s).orMinusOne();
}

std::int32_t BoxCrc32(JobSession& session, std::uint32_t address, std::uint32_t size)
{
    return BoxCrc32(session, address, size, session.qx().timeout_s).orMinusOne();
}

QxAnswer BoxCrc32(JobSession& session, std::uint32_t address, std::uint32_t size, int timeoutS)
{
    std::uint8_t packet[QxLenCalcCrc32];
    qxtest_build_calccrc32(session.qx(), packet, int(sizeof packet), address, size);
    return JobRequest(session, packet, int(sizeof packet), timeoutS);
}

QxAnswer DownloadRange(JobSession& session, std::uint32_t address, std::uint32_t size, int timeoutS)
{
    qx_context& c = session.qx();
    c.dl_base = std::int32_t(address);
    c.dl_size = std::int32_t(size);
    c.dl_buffer.assign(size, 0);
    std::uint8_t packet[QxLenDownload];
    qxtest_build_download(c, packet, int(sizeof packet), address, size);
    return JobRequest(session, packet, int(sizeof packet), timeoutS);
}

TransportFallback::TransportFallback(JobSession& session)
    : session_(session), generation_(session.connectionGeneration()), saved_(session.qx().try_other_device)
{
    session_.qx().try_other_device = true;
}

TransportFallback::~TransportFallback()
{
    // After a Disconnect the record belongs to the next connection.
    if (session_.connectionGeneration() == generation_)
        session_.qx().try_other_device = saved_;
}

} // namespace zt
