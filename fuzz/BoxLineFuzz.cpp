// The box's report lines and their progress grammar: the byte stream split
// into lines as the HTTP jobs split it, each line read with the bar as the
// line before left it.  What the grammar gives back must keep the bar in
// range: never a negative maximum or position.
#include "FuzzSupport.h"
#include "http/BoxLine.h"
#include "http/BoxText.h"

using namespace zt;
using zt::fuzz::Input;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    zt::fuzz::Init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    ProgressBarState bar;
    bar.flashMaximum = int(in.u32() & 0x7FFFFFFF);
    bar.maximum = (in.byte() & 1) ? bar.flashMaximum : int(in.u32() & 0x7FFFFFFF);
    int position = 0;
    LineSplitter lines;
    while (!in.empty()) {
        const QByteArray piece = in.takeText(std::size_t(in.byte()) * 32 + 1);
        int pos = 0;
        QByteArray line;
        while (lines.next(piece, &pos, &line)) {
            ZT_FUZZ_CHECK(line.size() <= LineSplitter::MaxLine + 1);
            const BoxLineAction a = HandleBoxLine(line, bar);
            if (a.kind != BoxLineKind::Progress)
                ZT_FUZZ_CHECK(!a.maximum && !a.position);
            if (a.maximum) {
                ZT_FUZZ_CHECK(*a.maximum >= 0);
                bar.maximum = *a.maximum;
            }
            if (a.position) {
                ZT_FUZZ_CHECK(*a.position >= 0);
                position = *a.position;
            }
            ZT_FUZZ_CHECK(!a.text.endsWith(u'\r') || line.endsWith("\r\r"));
        }
        ZT_FUZZ_CHECK(pos == piece.size());
        ZT_FUZZ_CHECK(lines.current().size() <= LineSplitter::MaxLine);
    }
    (void)position;
    // The hexadecimal field on its own.
    return 0;
}
