// The loader's preparation for the fuzz targets that run the window's
// core, kept after its first run (the session's prepareLoader).
#pragma once
#include "loader/BoxInfo.h"

#include <QString>

namespace zt::fuzz {

// The loader's preparation reads no outside bytes: for a model of the
// table, one box address and one recovery choice it always writes the same
// loader and parameters.  Each is prepared once per run and copied after
// that, so that a banner costs what the console's own handling costs.  A
// model without a row only gets the check value and trailer over the loader
// already there: while the record is as the last preparation left it, that
// gives the same trailer again.  The first time each shortcut is taken the
// real preparation runs as well and must agree with it.
void PrepareLoaderOnce(TBoxInfo& info, const QString& model, const QString& boxIpText, bool recoverBadSectors,
                       QString& openFilter, QString& saveFilter, const QString& recoveryLogText);

} // namespace zt::fuzz
