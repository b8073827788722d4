// The texts reworded so that they say plainly what happened and what to do
// next, and the texts added with them: every row renders each of them with
// its figures filled in, no row keeps the wording it had (nor the old
// English one), and each translation is in its own language.
#include "locale/Catalogue.h"

#include "common/Format.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QStringList>

#include <string>
#include <vector>

namespace {

using namespace zt;

const char* const Codes[LocaleRows] = {"ENG", "GER", "NOR", "TUR", "SPA", "POR"};
const QString Missing = QStringLiteral("<missing>");

std::string Str(const QString& s) { return s.toStdString(); }

// A reworded text: its number, what to render it with, and each row's text
// before it was reworded (nullptr where that row's text stayed as it was).
struct Reworded {
    int number;
    std::vector<const char*> args;
    const char* before[LocaleRows];
};

const Reworded RewordedTexts[] = {
    {7, {}, {"Update starts!!! Please switch the box on now, so that the connection can be made.",
             "Update startet!!! Bitte jetzt die Box einschalten, damit die Verbindung hergestellt werden kann.",
             "Oppdateringen starter!!! Slå på boksen nå, slik at tilkoblingen kan opprettes.",
             "Güncelleme başlıyor!!! Bağlantının kurulabilmesi için lütfen cihazı şimdi açın.",
             "Update starts!!! Please switch the box on now, so that the connection can be made.",
             "A atualização vai começar!!! Ligue agora a box para que a ligação possa ser estabelecida."}},
    {11, {}, {"Ping result: OK, box is alive and speaking to us ;-)", "Ping-Ergebnis: OK, die Box lebt und spricht mit uns ;-)",
              "Ping-resultat: OK, boksen lever og snakker med oss ;-)",
              "Ping sonucu: TAMAM, cihaz canlı ve bizimle konuşuyor ;-)",
              "Ping result: OK, box is alive and speaking to us ;-)",
              "Resultado do ping: OK, a box está viva e a falar connosco ;-)"}},
    // The rows that dropped the reason now show it.
    {19, {"REASON"}, {nullptr, nullptr, "FEIL. Opplasting avbrutt!", "HATA, yükleme durduruldu!", "ERROR, upload aborted!", nullptr}},
    {26, {"REASON"}, {"ERROR, flash-copy failed (RC=%d), box will be unusable now!!",
                      "FEHLER, Flash-Kopie fehlgeschlagen (RC=%d), die Box ist jetzt unbrauchbar!!",
                      "FEIL, flash-kopiering mislyktes (RC=%d), boksen er nå ubrukelig!!",
                      "HATA, flash kopyalama başarısız (RC=%d), cihaz artık kullanılamaz!!",
                      "ERROR, flash-copy failed (RC=%d), box will be unusable now!!",
                      "ERRO, falha na cópia para a flash (RC=%d), a box ficará inutilizável!!"}},
    {40, {}, {"select one:", "bitte wählen:", "velg en:", "birini seçin:", "select one:", "escolha um:"}},
    {42, {}, {"Act.:", "Akt.:", "Pågår:", "İşlem:", "Act.:", "Ação:"}},
    {48, {}, {"Unable to open COM-Port, Aborting", "COM-Port kann nicht geöffnet werden, Abbruch",
              "Kan ikke åpne COM-port, avbryter", "COM-Port açılamıyor, işlem durduruluyor", "Unable to open COM-Port, Aborting",
              "Não foi possível abrir a porta COM, a cancelar"}},
    {49, {}, {nullptr, nullptr, nullptr, nullptr, "Boxtype:", nullptr}},
    {56, {"42"}, {"uploading (%u kb/s)", "Upload läuft (%u kb/s)", "laster opp (%u kb/s)", "gönderiliyor (%u kb/s)",
                  "uploading (%u kb/s)", "a enviar (%u kb/s)"}},
    {57, {"3", "7"}, {nullptr, "Restzeit ca. %2.2u minuten und %2.2u sekunden", nullptr, nullptr,
                      "approx. %2.2u minutes and %2.2u seconds left", "Faltam approx. %2.2u minutos e %2.2u segundos"}},
    {103, {}, {"The boot monitor's blocks are intact (locked again before the flash): switch the box off, press Connect, "
               "switch the box on and flash again.",
               "Die Blöcke des Boot-Monitors sind unversehrt (vor dem Flashen wieder gesperrt): Box ausschalten, Verbinden "
               "drücken, Box einschalten und erneut flashen.",
               "Oppstartsmonitorens blokker er intakte (låst igjen før flashingen): slå av boksen, trykk Koble til, slå på "
               "boksen og flash på nytt.",
               "Önyükleme monitörünün blokları sağlam (flash öncesi yeniden kilitlendi): cihazı kapatın, Bağlan düğmesine "
               "basın, cihazı açın ve yeniden flash edin.",
               "Los bloques del monitor de arranque están intactos (bloqueados de nuevo antes de grabar): apague el "
               "receptor, pulse Connect, encienda el receptor y vuelva a grabar.",
               "Os blocos do monitor de arranque estão intactos (bloqueados de novo antes da gravação): desligue a box, "
               "carregue em Ligar, ligue a box e grave de novo."}},
    // Portuguese: the Connect button apart from switching the box on.
    {120, {}, {nullptr, nullptr, nullptr, nullptr, nullptr,
               "A ligação terminou. Volte a ligar o adaptador série e carregue em Ligar."}},
    {121, {}, {nullptr, nullptr, nullptr, nullptr, nullptr,
               "ERRO: a box reiniciou durante a gravação, a gravação não terminou. Carregue em Desligar, depois em Ligar, e "
               "desligue e volte a ligar a box para a gravar de novo."}},
};

// The texts added with them, and what to render them with.
struct Added {
    int number;
    std::vector<const char*> args;
};

const Added AddedTexts[] = {
    {116, {}},           // the erase failed, the boot monitor locked again
    {117, {"REASON"}},   // the copy failed, the same
    {118, {}},           // the box stopped answering
    {119, {}},           // the box refused the data
    {123, {}},           // the image could not be read
    {124, {"1280", "4096"}},
    {125, {"1835008", "2145386496"}}, // the final erase's second line
    {126, {}},           // the open dialog's recent images
    {127, {}},           // the dialogs' filters
    {128, {}},
    {129, {}},
    {193, {}},
    {194, {"2139226112", "131072"}}, // a verify that found a difference
    {195, {}},           // no serial port at all
    {196, {}},           // the box could not write its flash
};

// The words of a row for a box that is lost, which the texts for a box
// whose boot monitor is intact must not use.
const char* const Unusable[] = {"unusable", "unbrauchbar", "ubrukelig", "kullanılamaz", "inutilizable", "inutilizável"};

class ChangedWords : public ::testing::Test {
protected:
    void SetUp() override
    {
        BuildLocales();
        LanguageIndex = LangENG;
    }
    void TearDown() override { LanguageIndex = LangENG; }

    static QString In(std::uint8_t row, int number)
    {
        LanguageIndex = row;
        const QString text = Translate(number, Missing);
        LanguageIndex = LangENG;
        return text;
    }
};

QString Render(const QString& text, const std::vector<const char*>& args)
{
    switch (args.size()) {
    case 0:
        return Format(text, {});
    case 1:
        return Format(text, {args[0]});
    default:
        return Format(text, {args[0], args[1]});
    }
}

// Every placeholder filled and every word given shown.
void ExpectRendered(const QString& text, const std::vector<const char*>& args)
{
    static const QRegularExpression placeholder(QStringLiteral("%[0-9.]*[sdux]"));
    const QString shown = Render(text, args);
    EXPECT_FALSE(placeholder.match(shown).hasMatch()) << Str(shown);
    for (const char* a : args) {
        const QString arg = QString::fromLatin1(a);
        if (!arg.front().isDigit())
            EXPECT_TRUE(shown.contains(arg)) << Str(shown);
    }
}

// Every row holds message `number` and renders it with args; each row but
// the English one has its own words; no row holds its text of before (nor
// the old English one) where `before` gives them.
void ExpectInEveryRow(int number, const std::vector<const char*>& args, const char* const* before = nullptr)
{
    const auto in = [number](std::uint8_t row) {
        LanguageIndex = row;
        const QString text = Translate(number, Missing);
        LanguageIndex = LangENG;
        return text;
    };
    const QString english = in(LangENG);
    for (std::uint8_t row = 0; row < LocaleRows; ++row) {
        const QString text = in(row);
        SCOPED_TRACE(std::string(Codes[row]) + " message " + std::to_string(number) + ": " + Str(text));
        ASSERT_NE(text, Missing);
        ExpectRendered(text, args);
        if (before && before[row])
            EXPECT_NE(text, QString::fromUtf8(before[row]));
        if (before && before[LangENG])
            EXPECT_NE(text, QString::fromUtf8(before[LangENG]));
        if (row != LangENG)
            EXPECT_NE(text, english);
    }
}

TEST_F(ChangedWords, EveryRowRendersTheRewordedTextsAndKeepsNoneOfTheOldWording)
{
    for (const Reworded& r : RewordedTexts)
        ExpectInEveryRow(r.number, r.args, r.before);
}

TEST_F(ChangedWords, AddedTextsAreInEveryRowEachInItsOwnLanguage)
{
    for (const Added& a : AddedTexts)
        ExpectInEveryRow(a.number, a.args);
}

TEST_F(ChangedWords, TheOldWordsAreGoneInEveryRow)
{
    struct Gone {
        int number;
        const char* words; // one of them is enough to fail, "|" between
    };
    const Gone gone[] = {
        {7, "!!!"},            // nothing is being updated yet
        {11, ";-)"},
        {26, "RC="},           // the box's figure says what it means now
        {48, "COM"},           // a serial port, whatever the system calls it
        {56, "kb/s"},
        {40, "select|wählen|velg|seçin|escolha"},
        {42, "Act.|Akt.|Pågår|İşlem|Ação"},
    };
    for (const Gone& g : gone) {
        const QStringList words = QString::fromUtf8(g.words).split(u'|');
        for (std::uint8_t row = 0; row < LocaleRows; ++row) {
            const QString text = In(row, g.number);
            for (const QString& w : words)
                EXPECT_FALSE(text.contains(w)) << Codes[row] << " message " << g.number << ": " << Str(text);
        }
    }
    for (std::uint8_t row = 0; row < LocaleRows; ++row) {
        SCOPED_TRACE(Codes[row]);
        EXPECT_TRUE(In(row, 56).contains(QStringLiteral("KiB/s"))) << Str(In(row, 56));
        // Message 19 always shows its reason.
        EXPECT_TRUE(Format(In(row, 19), {QStringLiteral("the box stopped answering")})
                        .contains(QStringLiteral("the box stopped answering")))
            << Str(In(row, 19));
        // A box whose boot monitor is intact is not called lost, and the
        // advice names the buttons as they read while the box is connected
        // (Disconnect, then Connect).
        for (int n : {103, 116, 117})
            for (const char* w : Unusable)
                EXPECT_FALSE(In(row, n).contains(QString::fromUtf8(w), Qt::CaseInsensitive)) << n << ": " << Str(In(row, n));
        const QString advice = In(row, 103);
        // The captions as they read (without an accelerator's "&").
        const QString disconnect = In(row, 2).remove(u'&'), connect = In(row, 1).remove(u'&');
        ASSERT_NE(disconnect, Missing);
        EXPECT_TRUE(advice.contains(disconnect)) << Str(advice);
        EXPECT_GT(advice.indexOf(connect, advice.indexOf(disconnect) + disconnect.size()), 0) << Str(advice);
    }
    // German nouns are capitalised.
    EXPECT_TRUE(In(LangGER, 57).contains(QStringLiteral("Minuten"))) << Str(In(LangGER, 57));
    EXPECT_TRUE(In(LangGER, 57).contains(QStringLiteral("Sekunden"))) << Str(In(LangGER, 57));
    EXPECT_FALSE(In(LangPOR, 57).contains(QStringLiteral("approx."))) << Str(In(LangPOR, 57));
}

TEST_F(ChangedWords, PortugueseTellsTheConnectButtonFromSwitchingTheBoxOn)
{
    ASSERT_EQ(In(LangPOR, 1), QStringLiteral("Ligar"));
    // "Ligar" is the button; switching the box on is said otherwise.
    static const QRegularExpression switchOn(QStringLiteral("\\b(ligue|ligá|ligar a box)"),
                                             QRegularExpression::CaseInsensitiveOption);
    for (int n : {7, 103, 120, 121, 164, 176}) {
        const QString text = In(LangPOR, n);
        EXPECT_FALSE(switchOn.match(text).hasMatch()) << n << ": " << Str(text);
    }
    // The button is named as a button.
    for (int n : {103, 120, 121, 164, 176}) {
        const QString text = In(LangPOR, n);
        EXPECT_TRUE(text.contains(QStringLiteral("botão Ligar"))) << n << ": " << Str(text);
    }
}

} // namespace
