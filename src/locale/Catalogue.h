// The numbered message catalogue in six languages.
#pragma once
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

namespace zt {

// Rows (languages) of columns (message numbers 0 to LocaleColumns - 1), UTF-8 texts.
// Numbers 0 to 99 are the original catalogue; the tool's later texts follow.
// Column 0 holds the language code; an empty entry means "not present".
using TMyLocales = std::vector<std::vector<QByteArray>>;

inline constexpr int LocaleRows = 6;
inline constexpr int LocaleColumns = 200;
enum LanguageRow : std::uint8_t { LangENG = 0, LangGER, LangNOR, LangTUR, LangSPA, LangPOR };

extern TMyLocales Locales;
extern std::uint8_t LanguageIndex;

// Fills Locales (6 x LocaleColumns) with every row's code and texts.
void BuildLocales();

// The current language's text of message `number`, or defaultText when the
// row lacks it (empty, not valid UTF-8, or number outside 0..LocaleColumns - 1).
QString Translate(int number, const QString& defaultText);

// The row of a language by its English name as the system gives it
// ("German", "Norwegian Bokmal"); English for any other.
int LanguageFromSystemName(const QString& name);
// The row whose code (column 0) is `code`, or -1 (Locales must be built).
int LanguageRowOfCode(const QString& code);

} // namespace zt
