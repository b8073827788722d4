// The message catalogue: lookup rules, each row's coverage, and the form of
// every translation (placeholders, line breaks, accelerators).
#include "locale/Catalogue.h"

#include "common/Format.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace zt;

const char* const Codes[LocaleRows] = {"ENG", "GER", "NOR", "TUR", "SPA", "POR"};
const std::uint8_t TranslatedRows[] = {LangGER, LangNOR, LangTUR, LangPOR};

// Menu captions: the main menu entries, the File items and the Language items.
const std::set<int> MenuCaptions = {5, 50, 51, 52, 53, 54, 74, 75, 84, 85};

std::string Str(const QString& s) { return s.toStdString(); }

class LocalesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BuildLocales();
        LanguageIndex = LangENG;
    }
    void TearDown() override
    {
        // Some cases plant entries; leave a clean catalogue behind.
        BuildLocales();
        LanguageIndex = LangENG;
    }

    static bool Present(std::uint8_t row, int number)
    {
        return !Locales[row][static_cast<std::size_t>(number)].isEmpty();
    }

    // The text of a message in a row, looked up the way callers do.
    static QString In(std::uint8_t row, int number, const QString& def = QStringLiteral("<default>"))
    {
        LanguageIndex = row;
        const QString text = Translate(number, def);
        LanguageIndex = LangENG;
        return text;
    }

    // What callers pass as default: the ENG text, or the caller's text for
    // message 70 that the ENG row lacks.
    static QString Base(int number)
    {
        if (number == 70)
            return QStringLiteral("Backup saved");
        return QString::fromUtf8(Locales[LangENG][static_cast<std::size_t>(number)]);
    }
};

// ---------------------------------------------------------------- Translate

TEST_F(LocalesTest, TranslateLooksUpTheCurrentRow)
{
    struct Case {
        std::uint8_t row;
        int number;
        const char* def;
        const char* expected;
    };
    const Case cases[] = {
        {LangGER, 1, "Connect", "Verbinden"},
        {LangENG, 1, "x", "Connect"},
        {LangTUR, 80, "Flashing failed (%s), box will be unusable now!!",
         "Flashing failed (%s), box will be unusable now!!"},
        {LangTUR, 76, "caller's own", "caller's own"},
        {LangENG, 70, "Backup saved", "Backup saved"},
        {LangGER, 70, "Backup saved", "Sicherung gespeichert"},
        {LangENG, 6, "d", "d"},
        {LangGER, 6, "d", "VOID"},
        {LangNOR, 88, "caller's text", "caller's text"},
        {LangSPA, 19, "d", "ERROR %s, se interrumpió la carga."},
        {LangSPA, 49, "Boxtype:", "Tipo de receptor:"},
        {LangPOR, 49, "box type:", "Tipo de box:"},
        {LangGER, 94, "d", "d"},
        {LangGER, 99, "d", "Mit Image vergleichen..."},
        {LangSPA, 98, "d", "OK, la flash del receptor coincide con la imagen"},
        {LangGER, 101, "d", "Vor dem Flashen sichern"},
        {LangGER, 102, "d", "Protokoll"},
        {LangGER, 105, "d", "Aufzeichnungen..."},
        {LangGER, 115, "d", "Schließen"},
        {LangGER, 116, "d", "FEHLER, Löschen des Flash fehlgeschlagen"},
        {LangGER, 140, "d", "Nur geänderte Blöcke flashen"},
        {LangSPA, 143, "d", "el receptor ya contiene esta imagen"},
        {LangGER, 146, "d", "Die Aufzeichnungen gehen in die Datei %s."},
        {LangPOR, 158, "d", "ranhura"},
        {LangGER, 159, "d", "d"},
        {LangGER, 177, "d", "Station"},
        {LangNOR, 189, "d", "Stasjonen kjører. Låse opp innstillingene likevel?"},
        {LangGER, 193, "d", "Textdateien"},
    };
    for (const Case& c : cases) {
        LanguageIndex = c.row;
        EXPECT_EQ(Str(Translate(c.number, QString::fromUtf8(c.def))), c.expected)
            << Codes[c.row] << " message " << c.number;
    }
}

TEST_F(LocalesTest, NumberZeroGivesTheLanguageCode)
{
    for (std::uint8_t row = 0; row < LocaleRows; ++row) {
        LanguageIndex = row;
        EXPECT_EQ(Str(Translate(0, QString())), Codes[row]);
        EXPECT_EQ(Locales[row][0], QByteArray(Codes[row]));
    }
}

TEST_F(LocalesTest, NumbersBeyondTheRowGiveTheDefault)
{
    const int numbers[] = {9999, LocaleColumns + 1, LocaleColumns, -1, -100, INT_MAX, INT_MIN};
    for (std::uint8_t row = 0; row < LocaleRows; ++row) {
        LanguageIndex = row;
        for (int n : numbers)
            EXPECT_EQ(Str(Translate(n, QStringLiteral("fallback"))), "fallback")
                << Codes[row] << " number " << n;
    }
}

TEST_F(LocalesTest, LanguageIndexSelectsTheRow)
{
    const char* const connect[LocaleRows] = {"Connect", "Verbinden", "Koble til",
                                              "Bağlan", "Connect", "Ligar"};
    for (std::uint8_t row = 0; row < LocaleRows; ++row) {
        LanguageIndex = row;
        EXPECT_EQ(Str(Translate(1, QStringLiteral("d"))), connect[row]) << Codes[row];
    }
    // An index past the last row selects nothing.
    LanguageIndex = LocaleRows;
    EXPECT_EQ(Str(Translate(1, QStringLiteral("d"))), "d");
    LanguageIndex = 255;
    EXPECT_EQ(Str(Translate(0, QStringLiteral("d"))), "d");
}

TEST_F(LocalesTest, MessageNineteenShowsItsDetailInEveryRow)
{
    const QString def = QStringLiteral("ERROR %s, upload aborted!");
    for (std::uint8_t row = 0; row < LocaleRows; ++row)
        EXPECT_TRUE(Format(In(row, 19, def), {QStringLiteral("timeout")}).contains(QStringLiteral("timeout"))) << Codes[row];
    EXPECT_EQ(Str(Format(In(LangNOR, 19, def), {"timeout"})), "FEIL timeout, opplasting avbrutt!");
    EXPECT_EQ(Str(Format(In(LangTUR, 19, def), {"timeout"})), "HATA timeout, yükleme durduruldu!");
    EXPECT_EQ(Str(Format(In(LangGER, 19, def), {"timeout"})), "FEHLER timeout, Upload abgebrochen!");
    EXPECT_EQ(Str(Format(In(LangPOR, 19, def), {"timeout"})), "ERRO timeout, carregamento falhou!");
}

TEST_F(LocalesTest, EntryThatIsNotUtf8GivesTheDefault)
{
    const QByteArray bad[] = {
        QByteArray("\xff\xfe"),             // bytes that never occur in UTF-8
        QByteArray("Verbinde\xc3"),         // truncated sequence at the end
        QByteArray("\xc0\xaf"),             // overlong encoding
        QByteArray("ab\xed\xa0\x80" "cd"),  // encoded surrogate
        QByteArray("\x80" "abc"),           // stray continuation byte
    };
    for (const QByteArray& entry : bad) {
        Locales[LangGER][1] = entry;
        LanguageIndex = LangGER;
        EXPECT_EQ(Str(Translate(1, QStringLiteral("Connect"))), "Connect") << entry.toHex().toStdString();
        // Its neighbours are unaffected.
        EXPECT_EQ(Str(Translate(2, QStringLiteral("d"))), "Trennen");
    }
    // A valid multi-byte entry planted the same way decodes.
    Locales[LangGER][1] = QByteArray("\xc3\xbc");
    EXPECT_EQ(Translate(1, QStringLiteral("d")), QString(QChar(0x00FC)));
}

// ---------------------------------------------------------------- coverage

TEST_F(LocalesTest, EachRowHoldsExactlyItsMessages)
{
    auto range = [](int from, int to) {
        std::vector<int> v;
        for (int n = from; n <= to; ++n)
            v.push_back(n);
        return v;
    };
    auto join = [](std::initializer_list<std::vector<int>> parts) {
        std::set<int> s;
        for (const auto& p : parts)
            s.insert(p.begin(), p.end());
        return s;
    };
    struct Row {
        std::uint8_t row;
        int count;
        std::set<int> missing;
    };
    // 91 (the question before closing during a job), 92 (Save log), 93
    // (Save log failed) and 95 to 99 (the verify job) are in every row; 94
    // in none; so are 100 (no backup, no flash), 101 (Back up before
    // flashing), 102 (the log's frame), 103 and 104 (what to do after a
    // failed flash), 105 (File > Records...), 106 (the Flash dialog's
    // question about another model's backup), 107 to 115 (the Records
    // view), 120 (a lost port ended the connection), 121 (the box restarted
    // during the flash), 122 (only the final erase failed), 130 (an image
    // changed while it was read), 131 (a job that ended after the flash
    // was changed), 140 to 145 (flashing only changed blocks), 146 to 158
    // (the Records view's lines and hints) and 160 to OwnLast (Cancel, the
    // closing summary, the image checks, an image the program was opened
    // with), StationFirst to StationLast (the Station view), 116 to 119, 123
    // to 129 and 193 to 196 (the plain words of failures, the dialogs'
    // texts and a verify's difference) and LoaderFirst to LoaderLast (a
    // loader the box does not start).  The other numbers from 132 on are
    // free for later texts.
    constexpr int OwnFirst = 160, OwnLast = 176, StationFirst = 177, StationLast = 192;
    constexpr int LoaderFirst = 198, LoaderLast = 199;
    const std::vector<int> words = {116, 117, 118, 119, 123, 124, 125, 126, 127, 128, 129, 193, 194, 195, 196};
    std::vector<int> unusedAfter = range(132, 139);
    for (int n : range(159, OwnFirst - 1))
        unusedAfter.push_back(n);
    for (int n : range(197, LoaderFirst - 1))
        unusedAfter.push_back(n);
    for (int n : range(LoaderLast + 1, LocaleColumns - 1))
        unusedAfter.push_back(n);
    const int own = OwnLast - OwnFirst + 1 + StationLast - StationFirst + 1 + int(words.size()) + LoaderLast - LoaderFirst + 1;
    const Row rows[] = {
        {LangENG, 136 + own, join({{6, 70, 94}, unusedAfter})},
        {LangGER, 138 + own, join({{94}, unusedAfter})},
        {LangNOR, 130 + own, join({{6, 70, 94}, range(85, 90), unusedAfter})},
        {LangTUR, 122 + own, join({{6, 70, 94}, range(76, 83), range(85, 90), unusedAfter})},
        {LangSPA, 122 + own, join({{6, 70, 94}, range(76, 83), range(85, 90), unusedAfter})},
        {LangPOR, 130 + own, join({{6, 70, 94}, range(85, 90), unusedAfter})},
    };
    ASSERT_EQ(Locales.size(), static_cast<std::size_t>(LocaleRows));
    for (const Row& r : rows) {
        ASSERT_EQ(Locales[r.row].size(), static_cast<std::size_t>(LocaleColumns));
        int count = 0;
        for (int n = 1; n < LocaleColumns; ++n) {
            const bool expected = r.missing.count(n) == 0;
            EXPECT_EQ(Present(r.row, n), expected) << Codes[r.row] << " message " << n;
            // A present entry is valid UTF-8 and comes back as it is stored.
            if (Present(r.row, n)) {
                ++count;
                EXPECT_EQ(In(r.row, n), QString::fromUtf8(Locales[r.row][static_cast<std::size_t>(n)]))
                    << Codes[r.row] << " message " << n;
            }
        }
        EXPECT_EQ(count, r.count) << Codes[r.row];
    }
}

TEST_F(LocalesTest, GivenTextsStandAsTheyAre)
{
    struct Given {
        int number;
        const char* text[4]; // GER, NOR, TUR, POR
    };
    const Given given[] = {
        {1, {"Verbinden", "Koble til", "Bağlan", "Ligar"}},
        {5, {"&Norwegisch", "&Norsk", "&Norwegian", "&Norwegian"}},
        {19, {"FEHLER %s, Upload abgebrochen!", "FEIL %s, opplasting avbrutt!", "HATA %s, yükleme durduruldu!",
              "ERRO %s, carregamento falhou!"}},
        {34, {"Box verbunden, warte auf zweite Bestätigung", "boksen er tilkoblet, venter på andre bekreftelse",
              "cihaza bağlanıldı, ikinci onay bekleniyor", "box ligada, a aguardar a segunda confirmação"}},
        {49, {"Boxtyp:", "Sylvaran modell:", "Cihaz tipi:", "Tipo de box:"}},
        {54, {"&Deutsch", "&Tysk", "&German", "&German"}},
        {57, {"Restzeit ca. %2.2u Minuten und %2.2u Sekunden", "Omtrent %2.2u minutter og %2.2u sekunder igjen",
              "tahminen %2.2u dakika ve %2.2u saniye kaldı...", "Faltam aprox. %2.2u minutos e %2.2u segundos"}},
        {62, {"Abbruch durch Benutzer, Programm wird beendet.", "Avbrutt av bruker. Avslutter",
              "Kullanıcı tarafından durduruldu, çıkış!", "User Abortou, Saindo"}},
        {84, {"&Portugisisch", "&Portuguese", "&Portuguese", "&Portuguese"}},
    };
    for (const Given& g : given)
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(Locales[TranslatedRows[i]][static_cast<std::size_t>(g.number)], QByteArray(g.text[i]))
                << Codes[TranslatedRows[i]] << " message " << g.number;

    EXPECT_EQ(Locales[LangGER][6], QByteArray("VOID"));
    // The English text (and the Spanish row, which holds it) spelt right.
    for (std::uint8_t row : {LangENG, LangSPA})
        EXPECT_EQ(Locales[row][34], QByteArray("attached box, waiting for 2nd acknowledge")) << Codes[row];

    // The Language menu names that the GER row translates and the others keep.
    EXPECT_EQ(Locales[LangGER][74], QByteArray("&Türkisch"));
    EXPECT_EQ(Locales[LangGER][75], QByteArray("&Spanisch"));
    EXPECT_EQ(Locales[LangGER][53], QByteArray("&Englisch"));
    for (std::uint8_t row : {LangNOR, LangTUR, LangPOR}) {
        EXPECT_EQ(Locales[row][74], QByteArray("&Turkish")) << Codes[row];
        EXPECT_EQ(Locales[row][75], QByteArray("&Spanish")) << Codes[row];
    }
    EXPECT_EQ(Locales[LangGER][86], QByteArray("qx150pvr,qx110+,qx230,qx310,qx320"));
}

TEST_F(LocalesTest, SpanishRowHoldsTheEnglishTextsButForTheReworded)
{
    // The texts reworded to say plainly what happened hold Spanish.
    const std::set<int> spanish = {7, 11, 19, 26, 40, 42, 48, 49, 56, 57};
    for (int n = 1; n <= 90; ++n) {
        if (!Present(LangSPA, n))
            continue;
        const QByteArray& spa = Locales[LangSPA][static_cast<std::size_t>(n)];
        if (spanish.count(n))
            EXPECT_NE(spa, Locales[LangENG][static_cast<std::size_t>(n)]) << "message " << n;
        else
            EXPECT_EQ(spa, Locales[LangENG][static_cast<std::size_t>(n)]) << "message " << n;
    }
}

// ---------------------------------------------------------------- form

QStringList Placeholders(const QString& text)
{
    static const QRegularExpression re(QStringLiteral("%[0-9.]*[A-Za-z%]"));
    QStringList found;
    for (auto it = re.globalMatch(text); it.hasNext();)
        found << it.next().captured(0);
    return found;
}

TEST_F(LocalesTest, TranslationsKeepPlaceholdersLineBreaksAndAccelerators)
{
    for (std::uint8_t row = 0; row < LocaleRows; ++row) {
        for (int n = 1; n < LocaleColumns; ++n) {
            // 91 to 94 have tests of their own; 95 to 99 are the verify job's.
            if (!Present(row, n) || n == 6 || (n > 90 && n < 95))
                continue;
            const QString text = In(row, n);
            const QString base = Base(n);
            SCOPED_TRACE(std::string(Codes[row]) + " message " + std::to_string(n) + ": " + Str(text));

            EXPECT_EQ(Placeholders(text), Placeholders(base));

            EXPECT_EQ(text.count(QStringLiteral("\r\n")), base.count(QStringLiteral("\r\n")));
            // No CR or LF outside a pair.
            EXPECT_EQ(text.count(QLatin1Char('\n')), text.count(QStringLiteral("\r\n")));
            EXPECT_EQ(text.count(QLatin1Char('\r')), text.count(QStringLiteral("\r\n")));

            if (MenuCaptions.count(n)) {
                ASSERT_EQ(text.count(QLatin1Char('&')), 1);
                const int at = text.indexOf(QLatin1Char('&'));
                ASSERT_LT(at + 1, text.size());
                EXPECT_TRUE(text.at(at + 1).isLetter());
            } else {
                EXPECT_EQ(text.count(QLatin1Char('&')), 0);
            }
            EXPECT_EQ(text.trimmed(), text);
        }
    }
}

TEST_F(LocalesTest, TranslatedRowsLeaveNothingInEnglish)
{
    // Texts these rows keep as the English base text.
    const std::set<std::pair<int, int>> keptEnglish = {
        {LangNOR, 84},
        {LangTUR, 5}, {LangTUR, 54}, {LangTUR, 84},
        {LangPOR, 5}, {LangPOR, 54}, {LangPOR, 84},
        {LangNOR, 74}, {LangNOR, 75}, {LangTUR, 74}, {LangTUR, 75}, {LangPOR, 74}, {LangPOR, 75},
        {LangGER, 86},
        // The same word in these languages.
        {LangGER, 177}, {LangNOR, 185}, {LangTUR, 178},
    };
    auto isCjk = [](QChar c) {
        const ushort u = c.unicode();
        return (u >= 0x3000 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF);
    };
    for (std::uint8_t row : TranslatedRows) {
        for (int n = 1; n < LocaleColumns; ++n) {
            if (!Present(row, n) || n == 6 || (n > 90 && n < 95))
                continue;
            const QString text = In(row, n);
            SCOPED_TRACE(std::string(Codes[row]) + " message " + std::to_string(n) + ": " + Str(text));
            if (keptEnglish.count({row, n}))
                EXPECT_EQ(text, Base(n));
            else
                EXPECT_NE(text, Base(n));
            // The Chinese base texts (2, 7, 83) are translated too.
            EXPECT_TRUE(std::none_of(text.begin(), text.end(), isCjk));
        }
    }
}

// Every row shows its own language or the English base text: no entry of
// any row (English and Spanish included) is in a script of a language the
// tool does not speak, and the English row is plain English.
TEST_F(LocalesTest, EveryRowShowsItsLanguageOrEnglish)
{
    auto foreign = [](QChar c) {
        const ushort u = c.unicode();
        // CJK punctuation, kana and ideographs, Hangul, full-width forms.
        return (u >= 0x2E80 && u <= 0x9FFF) || (u >= 0xAC00 && u <= 0xD7AF) || (u >= 0xF900 && u <= 0xFAFF)
               || (u >= 0xFF00 && u <= 0xFFEF);
    };
    for (std::uint8_t row = 0; row < LocaleRows; ++row) {
        for (int n = 0; n < LocaleColumns; ++n) {
            if (!Present(row, n))
                continue;
            const QString text = In(row, n);
            SCOPED_TRACE(std::string(Codes[row]) + " message " + std::to_string(n) + ": " + Str(text));
            EXPECT_TRUE(std::none_of(text.begin(), text.end(), foreign));
            if (row == LangENG)
                EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](QChar c) {
                    return c == u'\r' || c == u'\n' || (c.unicode() >= 0x20 && c.unicode() < 0x7F);
                }));
        }
    }
    // The entries that held Chinese in the English row, and so in the
    // Spanish row that copies it.
    for (std::uint8_t row : {LangENG, LangSPA}) {
        EXPECT_EQ(In(row, 2), QStringLiteral("Disconnect"));
        // (The Spanish row lacks 83: the caller's base text shows.)
        EXPECT_EQ(In(row, 83, QStringLiteral("Save as")), QStringLiteral("Save as"));
    }
    EXPECT_EQ(In(LangENG, 7), QStringLiteral("Switch the box on now..."));
    EXPECT_EQ(In(LangENG, 102), QStringLiteral("Log"));
}

TEST_F(LocalesTest, AcceleratorsDoNotClashWithinAMenu)
{
    // The main menu and the visible Language items, each with the default
    // a caller passes when the row lacks a caption.
    const std::vector<std::vector<int>> menus = {{50, 52, 85}, {53, 54, 5, 84}};
    for (std::uint8_t row = 0; row < LocaleRows; ++row) {
        for (const auto& menu : menus) {
            QSet<QChar> keys;
            for (int n : menu) {
                const QString caption = In(row, n, Base(n));
                const int at = caption.indexOf(QLatin1Char('&'));
                ASSERT_GE(at, 0) << Codes[row] << " message " << n;
                const QChar key = caption.at(at + 1).toLower();
                EXPECT_FALSE(keys.contains(key)) << Codes[row] << " message " << n << ": " << Str(caption);
                keys.insert(key);
            }
        }
    }
}

} // namespace
