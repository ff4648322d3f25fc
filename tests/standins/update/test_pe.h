#pragma once

#include <QByteArray>

/// A minimal valid PE32+ (x86-64 console) file of 1 KiB whose one section holds
/// "xor eax, eax; ret" followed by PAYLOAD (at most 500 bytes), so that files differ, and
/// then OVERLAY_BYTES of filler data after the image (installers carry their archive there).
/// osslsigncode accepts it for signing; Windows would run it and get exit code 0.
QByteArray minimalPeFile(const QByteArray& payload = QByteArray(), int overlayBytes = 0);
