#pragma once

#include <QString>

// The key list that tst_settings_kill and its writer agree on.

inline constexpr const char* killTrialApplicationName = "korva-kill-trials";

/// The stored text of COUNT keys of three endpoints each, every key titled
/// "generation GENERATION key I".
QString killTrialKeyList(long generation, int count);
