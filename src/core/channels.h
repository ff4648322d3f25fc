#pragma once

#include <QLoggingCategory>

// The two developer channels beside the log file: the diagnostic log (request traces,
// caught errors) and the debug console (plain printed lines). Both reach standard error
// through Qt's message handler; tests capture them by category.
Q_DECLARE_LOGGING_CATEGORY(lcDiag)
Q_DECLARE_LOGGING_CATEGORY(lcConsole)

#define KORVA_DIAG() qCInfo(lcDiag).noquote()
#define KORVA_CONSOLE() qCInfo(lcConsole).noquote()
