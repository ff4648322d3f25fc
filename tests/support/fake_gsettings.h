#pragma once

// Stands in for gsettings on PATH: records each argument vector ("arg|arg|…|" per line) in
// $KORVA_FAKE_GSETTINGS_CALLS, keeps values in the folder $KORVA_FAKE_GSETTINGS_STATE, and
// fails with the message $KORVA_FAKE_GSETTINGS_FAIL when that is set; each call first sleeps
// $KORVA_FAKE_GSETTINGS_DELAY seconds when that is set (a slow settings daemon); while it
// sleeps, the file $KORVA_FAKE_GSETTINGS_BUSY (when set) holds the call's number.
inline const char* const fakeGsettings =
    "#!/bin/sh\n"
    "for a in \"$@\"; do printf '%s|' \"$a\"; done >> \"$KORVA_FAKE_GSETTINGS_CALLS\"\n"
    "printf '\\n' >> \"$KORVA_FAKE_GSETTINGS_CALLS\"\n"
    "if [ -n \"$KORVA_FAKE_GSETTINGS_DELAY\" ]; then\n"
    "  [ -z \"$KORVA_FAKE_GSETTINGS_BUSY\" ] || "
    "wc -l < \"$KORVA_FAKE_GSETTINGS_CALLS\" > \"$KORVA_FAKE_GSETTINGS_BUSY\"\n"
    "  sleep \"$KORVA_FAKE_GSETTINGS_DELAY\"\n"
    "  [ -z \"$KORVA_FAKE_GSETTINGS_BUSY\" ] || rm -f \"$KORVA_FAKE_GSETTINGS_BUSY\"\n"
    "fi\n"
    "if [ -n \"$KORVA_FAKE_GSETTINGS_FAIL\" ]; then\n"
    "  printf '%s\\n' \"$KORVA_FAKE_GSETTINGS_FAIL\" >&2; exit 1\n"
    "fi\n"
    "f=\"$KORVA_FAKE_GSETTINGS_STATE/$2.$3\"\n"
    "case \"$1\" in\n"
    "  get) if [ -f \"$f\" ]; then cat \"$f\"; else echo \"''\"; fi ;;\n"
    "  set) printf '%s\\n' \"$4\" > \"$f\" ;;\n"
    "esac\n";
