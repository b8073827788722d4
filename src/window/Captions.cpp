// The captions of the window in the current language, and the Language
// menu.
#include "Form1.h"

#include "locale/Catalogue.h"

namespace zt {

// ---------------------------------------------------------------------------
// Languages

void TForm1::SetCaptions()
{
    TMenuItem* items[] = {&English1, &German1, &Norwegian1, &Turkish1, &Spanish1, &Portugese1};
    for (int i = 0; i < 6; ++i)
        items[i]->checked = i == LanguageIndex;

    // While a connection is open the button is the one that ends it.
    Bt_StartStop.caption = connected() ? Translate(2, QStringLiteral("Disconnect")) : Translate(1, QStringLiteral("Connect"));
    GB_Serial.caption = u' ' + Translate(35, QStringLiteral("Serial")) + u' ';
    Label3.caption = u' ' + Translate(36, QStringLiteral("Port:"));
    CB_UseNet.caption = Translate(37, QStringLiteral("Use Network"));
    Label1.caption = Translate(38, QStringLiteral("Local IP (PC):"));
    Label2.caption = Translate(39, QStringLiteral("Remote IP (Box):"));
    Label6.caption = Translate(40, QStringLiteral("PC addresses:"));
    GroupBox3.caption = u' ' + Translate(41, QStringLiteral("Progress")) + u' ';
    Label4.caption = Translate(42, QStringLiteral("Done:"));
    Label5.caption = Translate(43, QStringLiteral("Status:"));
    Bt_FlashErase.caption = Translate(44, QStringLiteral("Flash Erase"));
    Bt_Flash.caption = Translate(45, QStringLiteral("Flash"));
    Bt_Exit.caption = Translate(46, QStringLiteral("Exit"));
    Bt_Cancel.caption = Translate(163, QStringLiteral("Cancel"));
    GroupBox2.caption = u' ' + Translate(47, QStringLiteral("Command")) + u' ';
    GroupBox4.caption = Translate(102, QStringLiteral("Log"));
    WithSession([image = Translate(82, QStringLiteral("Select Image to flash")),
                 backup = Translate(83, QStringLiteral("Save as"))](BoxSession& s) {
        s.imageDialog().title = image;
        s.backupDialog().title = backup;
    });
    Datei1.caption = Translate(50, QStringLiteral("&File"));
    SaveLog1.caption = Translate(92, QStringLiteral("&Save log..."));
    Records1.caption = Translate(105, QStringLiteral("Records..."));
    // The dialog's title is the menu entry's text without its accelerator
    // and dots.
    Dl_SaveLog.title = SaveLog1.caption;
    Dl_SaveLog.title.remove(u'&');
    while (Dl_SaveLog.title.endsWith(u'.') || Dl_SaveLog.title.endsWith(QChar(0x2026)))
        Dl_SaveLog.title.chop(1);
    Exit1.caption = Translate(51, QStringLiteral("E&xit"));
    Language1.caption = Translate(52, QStringLiteral("&Language"));
    Extras1.caption = Translate(85, QStringLiteral("E&xtras"));
    English1.caption = Translate(53, QStringLiteral("&English"));
    German1.caption = Translate(54, QStringLiteral("&German"));
    Norwegian1.caption = Translate(5, QStringLiteral("&Norwegian"));
    Turkish1.caption = Translate(74, QStringLiteral("&Turkish"));
    Spanish1.caption = Translate(75, QStringLiteral("&Spanish"));
    Portugese1.caption = Translate(84, QStringLiteral("&Portuguese"));
    QX230.caption = Translate(86, QStringLiteral("qx150pvr,qx110+,qx230,qx310,qx320"));
    QXRecoverbadsectors.caption = Translate(87, QStringLiteral("recover bad sectors"));
    Verify1.caption = Translate(99, QStringLiteral("Verify against image..."));
    BackupFirst1.caption = Translate(101, QStringLiteral("Back up before flashing"));
    ChangedOnly1.caption = Translate(140, QStringLiteral("Flash only changed blocks"));
    Changed(FormPart::Controls);
}

void TForm1::SetLanguage(int index)
{
    LanguageIndex = static_cast<std::uint8_t>(index);
    SetCaptions();
}

void TForm1::English1Click()
{
    HandlerRan("English1Click");
    SetLanguage(LangENG);
}
void TForm1::German1Click()
{
    HandlerRan("German1Click");
    SetLanguage(LangGER);
}
void TForm1::Norwegian1Click()
{
    HandlerRan("Norwegian1Click");
    SetLanguage(LangNOR);
}
void TForm1::Turkish1Click()
{
    HandlerRan("Turkish1Click");
    SetLanguage(LangTUR);
}
void TForm1::Spanish1Click()
{
    HandlerRan("Spanish1Click");
    SetLanguage(LangSPA);
}
void TForm1::Portugese1Click()
{
    HandlerRan("Portugese1Click");
    SetLanguage(LangPOR);
}

} // namespace zt
