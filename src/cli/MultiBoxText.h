// The display's text helpers, for its parts (events, table, summary).
#pragma once
#include <QString>
#include <cstdio>

namespace zt::cli::display {

void Write(FILE* stream, const QString& text);
// The columns a text takes on a terminal.
int Columns(const QString& text);
// The text cut to at most `columns` columns.
QString Cut(const QString& text, int columns);
// Cut or filled with spaces to exactly `columns` columns.
QString Fit(const QString& text, int columns, bool right = false);
// "42%" ("" before anything moved).
QString Percent(int position, int maximum);

} // namespace zt::cli::display
