#pragma once

#include <array>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>

/// A version as four numbers: major, minor, patch, build.
using FourPartVersion = std::array<quint32, 4>;

/// Reads SIZE bytes at OFFSET of a file; a short or failed read gives fewer bytes.
using FileReader = std::function<QByteArray(qint64 offset, qint64 size)>;

/// The product version of a Windows program's version resource (VS_FIXEDFILEINFO), found
/// by walking the PE file's resource directory to its first RT_VERSION entry. None when the
/// file is no PE file, has no version resource, or the resource is cut short or malformed;
/// ERROR then says which.
std::optional<FourPartVersion> peProductVersion(const FileReader& read, QString* error = nullptr);

/// The same over a file held in memory.
std::optional<FourPartVersion> peProductVersion(const QByteArray& file, QString* error = nullptr);

/// The leading numbers of TEXT ("1.4.22", "1.5.0-beta1" gives 1.5.0), missing parts as 0;
/// none without a leading number.
std::optional<FourPartVersion> parseVersion(const QString& text);

/// "1.4.22.0".
QString versionText(const FourPartVersion& version);
