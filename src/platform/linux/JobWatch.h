// Linux: who watches the job. A terminal on standard error gets the line of
// progress and the closing lines; the systemd journal on standard error gets
// the closing lines; anything else gets nothing.
#pragma once

#include <string>

namespace velkutra::platform {

// Whether JOURNAL_STREAM ("device:inode", as systemd sets it for a service
// whose output goes to the journal) names the file open on the descriptor.
bool IsJournalStream(const char* journalStream, int descriptor);

// The line with its arrows and minus signs in ASCII, for a terminal whose
// locale is not UTF-8.
std::string InAscii(std::string line);

}  // namespace velkutra::platform
