#pragma once

#include <QByteArray>

/// A minimal valid PE32+ (x86-64 console) file of 1 KiB whose code section holds
/// "xor eax, eax; ret" followed by PAYLOAD (at most 500 bytes), so that files differ, and
/// then OVERLAY_BYTES of filler data after the image (installers carry their archive there).
/// With a VERSION_RESOURCE (at most 400 bytes) a second section, ".rsrc", holds a resource
/// directory whose one RT_VERSION entry (name 1, language 0x409) is those bytes.
/// osslsigncode accepts it for signing; Windows would run it and get exit code 0.
QByteArray minimalPeFile(const QByteArray& payload = QByteArray(), int overlayBytes = 0,
                         const QByteArray& versionResource = QByteArray());

/// A VS_VERSIONINFO whose VS_FIXEDFILEINFO gives MAJOR.MINOR.PATCH.BUILD as both the file
/// and the product version (no string tables).
QByteArray versionResource(quint16 major, quint16 minor, quint16 patch, quint16 build = 0);
