#include "channels.h"

Q_LOGGING_CATEGORY(lcDiag, "korva.diag", QtInfoMsg)
Q_LOGGING_CATEGORY(lcConsole, "korva.console", QtInfoMsg)
