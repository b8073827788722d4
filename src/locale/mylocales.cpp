// The message catalogue: six rows (languages) of numbered texts.
#include "mylocales.h"

#include <QStringDecoder>

namespace zt {

TMyLocales Locales;
std::uint8_t LanguageIndex = LangENG;

namespace {

struct Entry {
    int number;
    const char* text; // UTF-8
};

// English: the base texts.
const Entry EngRow[] = {
    {1, "Connect"},
    {2, "断开连接"},
    {3, "probing box IP..."},
    {4, "There is something alive with the ip %s\r\nin your network which is not a Sylvaran.\r\nZentaro may not work properly."},
    {5, "&Norwegian"},
    // 6: not in this row
    {7, "开始更新!!! 请立即打开QX电源方便连接更新QX"},
    {8, "initiating flash-loader upload..."},
    {9, "uploading flash-loader..."},
    {10, "upload completed, waiting for acknowledge..."},
    {11, "Ping result: OK, box is alive and speaking to us ;-)"},
    {12, "Ping result: NOT OK!!!"},
    {13, "clearing lockbits..."},
    {14, "clearing lockbits failed..."},
    {15, "clearing lockbits done..."},
    {16, "setting lockbits failed..."},
    {17, "setting lockbits done..."},
    {18, "Uploading file to box..."},
    {19, "ERROR %s, upload aborted!"},
    {20, "ERROR while getting memCRC32 from box!!"},
    {21, "ERROR, memCRC32 from box not equal local CRC32!!"},
    {22, "ERROR resetting lock-bits!!"},
    {23, "erasing flash..."},
    {24, "ERROR, flash-erase failed, box will be unusable now!!"},
    {25, "box is flashing from its memory..."},
    {26, "ERROR, flash-copy failed (RC=%d), box will be unusable now!!"},
    {27, "calculating CRC32 on STB's flash..."},
    {28, "ERROR while getting flashCRC32 from box!!"},
    {29, "ERROR, CRC32 on flash from box not equal local CRC32!!"},
    {30, "OK, flash-copy succeeded"},
    {31, "Box was flashed successfully"},
    {32, "erasing complete flash (without bmon stage of course)..."},
    {33, "OK, flash erased"},
    {34, "attached box, wating for 2nd acknowledge"},
    {35, "Serial"},
    {36, "Port:"},
    {37, "Use Network"},
    {38, "Local IP (PC):"},
    {39, "Remote IP (Box):"},
    {40, "select one:"},
    {41, "Progress"},
    {42, "Act.:"},
    {43, "Status:"},
    {44, "Flash Erase"},
    {45, "Flash"},
    {46, "Exit"},
    {47, "Command"},
    {48, "Unable to open COM-Port, Aborting"},
    {49, "box type:"},
    {50, "&File"},
    {51, "E&xit"},
    {52, "&Language"},
    {53, "&English"},
    {54, "&German"},
    {55, "calculating CRC32 on STB..."},
    {56, "uploading (%u kb/s)"},
    {57, "approx. %2.2u minutes and %2.2u seconds left"},
    {58, "file to big!"},
    {59, "Really erase entire flash without Bmon?"},
    {60, "Box doesn't answer, attach aborted!"},
    {61, "Box attached and ready"},
    {62, "Aborted by User, Exiting"},
    {63, "Perform a flash-erase during the process?"},
    {64, "Invalid PC-IP, please select a valid one."},
    {65, "This restores the 2nd stage bootloader only. Afterwards"},
    {66, "you can flash the box via browser or CompactFlash."},
    {67, "Continue?"},
    {68, "ERROR while downloading image from box!!"},
    {69, "downloading image from box..."},
    // 70: not in this row
    {71, "Backup finished"},
    {72, "Error while creating Backup"},
    {73, "Found no valid jffs2 in image, flash-erase not supported"},
    {74, "&Turkish"},
    {75, "&Spanish"},
    {76, "initiating HTTP mode"},
    {77, "Unable to ping the box, using serial mode"},
    {78, "Box is in networked HTTP mode"},
    {79, "Box is in serial HTTP mode"},
    {80, "Flashing failed (%s), box will be unusable now!!"},
    {81, "Calculating checksum..."},
    {82, "Select Image to flash"},
    {83, "另存為"},
    {84, "&Portuguese"},
    {85, "E&xtras"},
    {86, "qx150pvr,qx110+,qx230,qx310,qx320"},
    {87, "recover bad sectors"},
    {88, "This option applies to qx150pvr, qx110+, qx230, qx310 and qx320 ONLY and has absolutely NO effect on other models!\r\n\r\nPlease use this option only if the support at Quastel told you so.\r\n\r\nDo you really want to recover bad sectors?"},
    {89, "Enabled recovery of bad sectors"},
    {90, "No CA found by 2nd stage loader, please contact support at Quastel!"},
};

// Rows of the other languages follow the same form.
const Entry GerRow[] = {
    {0, "GER"},
};
const Entry NorRow[] = {
    {0, "NOR"},
};
const Entry TurRow[] = {
    {0, "TUR"},
};
const Entry SpaRow[] = {
    {0, "SPA"},
};
const Entry PorRow[] = {
    {0, "POR"},
};

template <std::size_t N>
void Fill(std::vector<QByteArray>& row, const Entry (&entries)[N])
{
    for (const Entry& e : entries)
        row[static_cast<std::size_t>(e.number)] = QByteArray(e.text);
}

} // namespace

void BuildLocales()
{
    Locales.assign(LocaleRows, std::vector<QByteArray>(LocaleColumns));
    Locales[LangENG][0] = "ENG";
    Fill(Locales[LangENG], EngRow);
    Fill(Locales[LangGER], GerRow);
    Fill(Locales[LangNOR], NorRow);
    Fill(Locales[LangTUR], TurRow);
    Fill(Locales[LangSPA], SpaRow);
    Fill(Locales[LangPOR], PorRow);
}

QString Translate(int number, const QString& defaultText)
{
    if (LanguageIndex < Locales.size()) {
        const std::vector<QByteArray>& row = Locales[LanguageIndex];
        if (number >= 0 && static_cast<std::size_t>(number) < row.size() && !row[number].isEmpty()) {
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString text = utf8.decode(row[number]);
            if (!utf8.hasError() && !text.isEmpty())
                return text;
        }
    }
    return defaultText;
}

} // namespace zt
