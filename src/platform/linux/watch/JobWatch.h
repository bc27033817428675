// Linux: who watches the job. A terminal on standard error gets the line of
// progress and the closing lines; the systemd journal on standard error gets
// the closing lines; anything else gets nothing.
#pragma once

#include <string>

namespace velkutra::platform {

// Whether JOURNAL_STREAM ("device:inode", as systemd sets it for a service
// whose output goes to the journal) names the file open on the descriptor.
bool IsJournalStream(const char* journalStream, int descriptor);

// The character set of the user's locale (LC_ALL, LC_CTYPE, LANG), such as
// "UTF-8", "EUC-JP" or "ANSI_X3.4-1968"; empty when the locale is unknown.
std::string LocaleCodeset();

// The line with its arrows and minus signs in ASCII, for a terminal whose
// locale is not UTF-8.
std::string InAscii(std::string line);

// The progress line as it fits in a terminal's columns without wrapping
// (the last column left free): whole, without the program's name, the share
// alone, or nothing. Columns 0 (not known) take it whole.
std::string FitToWidth(const std::string& progress, unsigned columns);

// Whether a terminal of this TERM can redraw a line in place.
bool CanRedrawLine(const char* term);

}  // namespace velkutra::platform
