#pragma once
// The libraries' log lines: shown on stderr with -v, dropped otherwise. The
// MP4 writer reports a failed write only in its log, so its failures are
// kept here for the recording's error message.
#include <QString>

namespace clilog {

void install();
void setVerbose(bool on);

// Forgets the failures seen so far (a new recording starts).
void clearWriteFailure();
// The system's text for the writer's last failure; empty while there was none.
QString writeFailure();

} // namespace clilog
