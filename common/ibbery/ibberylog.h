#pragma once
// Sends libav's own error messages into Qt logging instead of stderr.
void ibberyInstallLog();
