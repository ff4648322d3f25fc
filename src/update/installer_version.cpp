#include "installer_version.h"

#include <algorithm>
#include <vector>

#include <QStringList>

namespace {

constexpr quint32 rtVersion = 16;
constexpr quint32 fixedFileInfoSignature = 0xFEEF04BDu;
// A version resource is a few KiB; anything far larger is not one.
constexpr quint32 maxVersionResource = 64 * 1024;

quint16 u16(const QByteArray& b, qint64 at)
{
    return quint16(quint8(b[at]) | (quint8(b[at + 1]) << 8));
}

quint32 u32(const QByteArray& b, qint64 at)
{
    return quint32(u16(b, at)) | (quint32(u16(b, at + 2)) << 16);
}

struct Section {
    quint32 virtualAddress;
    quint32 virtualSize;
    quint32 rawSize;
    quint32 rawPointer;
};

class PeReader {
public:
    explicit PeReader(const FileReader& read) : _read(read) {}

    std::optional<FourPartVersion> productVersion(QString& error)
    {
        const QByteArray dos = _read(0, 64);
        if (dos.size() < 64 || dos[0] != 'M' || dos[1] != 'Z') {
            error = QStringLiteral("the file is not a Windows program");
            return std::nullopt;
        }
        const quint32 pe = u32(dos, 0x3c);
        const QByteArray headers = _read(pe, 24);
        if (headers.size() < 24 || !headers.startsWith(QByteArray("PE\0\0", 4))) {
            error = QStringLiteral("the file is not a Windows program");
            return std::nullopt;
        }
        const quint16 sectionCount = u16(headers, 4 + 2);
        const quint16 optionalSize = u16(headers, 4 + 16);
        const qint64 optionalAt = qint64(pe) + 24;
        const QByteArray optional = _read(optionalAt, optionalSize);
        if (optional.size() < optionalSize || optionalSize < 2) {
            error = QStringLiteral("the program's headers are cut short");
            return std::nullopt;
        }
        // PE32 and PE32+ differ in where the data directories begin.
        const quint16 magic = u16(optional, 0);
        const qint64 countAt = magic == 0x20b ? 108 : magic == 0x10b ? 92 : -1;
        if (countAt < 0) {
            error = QStringLiteral("the program's headers are malformed");
            return std::nullopt;
        }
        const qint64 resourceEntry = countAt + 4 + 2 * 8;  // directory 2: resources
        if (optional.size() < resourceEntry + 8 || u32(optional, countAt) < 3 ||
            u32(optional, resourceEntry) == 0) {
            error = QStringLiteral("the program has no version resource");
            return std::nullopt;
        }
        const quint32 resourceRva = u32(optional, resourceEntry);
        const QByteArray table = _read(optionalAt + optionalSize, qint64(sectionCount) * 40);
        if (table.size() < qint64(sectionCount) * 40) {
            error = QStringLiteral("the program's headers are cut short");
            return std::nullopt;
        }
        for (int i = 0; i < sectionCount; ++i) {
            const qint64 at = qint64(i) * 40;
            _sections.push_back({u32(table, at + 12), u32(table, at + 8), u32(table, at + 16),
                                 u32(table, at + 20)});
        }

        // Three levels: type (RT_VERSION), name (the first), language (the first).
        std::optional<quint32> entry = _findEntry(resourceRva, 0, rtVersion, true);
        if (!entry) {
            error = _error.isEmpty() ? QStringLiteral("the program has no version resource") : _error;
            return std::nullopt;
        }
        for (int level = 0; level < 2 && entry; ++level) {
            entry = _findEntry(resourceRva, *entry, std::nullopt, level == 0);
        }
        if (!entry) {
            error = _error.isEmpty() ? QStringLiteral("the version resource is malformed") : _error;
            return std::nullopt;
        }
        const QByteArray dataEntry = _readRva(resourceRva + *entry, 16);
        if (dataEntry.size() < 16) {
            error = QStringLiteral("the version resource is cut short");
            return std::nullopt;
        }
        const quint32 size = u32(dataEntry, 4);
        if (size > maxVersionResource) {
            error = QStringLiteral("the version resource is malformed");
            return std::nullopt;
        }
        const QByteArray info = _readRva(u32(dataEntry, 0), size);
        return _fixedInfo(info, size, error);
    }

private:
    // Offset into the resource section of the entry with ID below the directory at
    // DIRECTORY (the first entry when ID is none); it must be a subdirectory when
    // SUBDIRECTORY is set, a data entry otherwise.
    std::optional<quint32> _findEntry(quint32 resourceRva, quint32 directory,
                                      std::optional<quint32> id, bool subdirectory)
    {
        const QByteArray head = _readRva(resourceRva + directory, 16);
        if (head.size() < 16) {
            _error = QStringLiteral("the resource directory is cut short");
            return std::nullopt;
        }
        const int named = u16(head, 12);
        const int total = named + u16(head, 14);
        const QByteArray entries = _readRva(resourceRva + directory + 16, qint64(total) * 8);
        if (entries.size() < qint64(total) * 8) {
            _error = QStringLiteral("the resource directory is cut short");
            return std::nullopt;
        }
        for (int i = 0; i < total; ++i) {
            const quint32 name = u32(entries, qint64(i) * 8);
            const quint32 target = u32(entries, qint64(i) * 8 + 4);
            if (id && ((name & 0x80000000u) || name != *id)) {
                continue;
            }
            if (bool(target & 0x80000000u) != subdirectory) {
                _error = QStringLiteral("the version resource is malformed");
                return std::nullopt;
            }
            return target & 0x7fffffffu;
        }
        return std::nullopt;
    }

    // The bytes at relative virtual address RVA, as far as one section's file data holds them.
    QByteArray _readRva(quint32 rva, quint32 size) const
    {
        for (const Section& s : _sections) {
            const quint32 extent = std::max(s.virtualSize, s.rawSize);
            if (rva < s.virtualAddress || rva - s.virtualAddress >= extent) {
                continue;
            }
            const quint32 inSection = rva - s.virtualAddress;
            if (inSection >= s.rawSize) {
                return {};
            }
            const quint32 available = std::min(size, s.rawSize - inSection);
            return _read(qint64(s.rawPointer) + inSection, available);
        }
        return {};
    }

    // VS_VERSIONINFO: length, value length, type, "VS_VERSION_INFO" in UTF-16 with its
    // terminator, padding to 4 bytes, then VS_FIXEDFILEINFO.
    static std::optional<FourPartVersion> _fixedInfo(const QByteArray& info, quint32 size,
                                                     QString& error)
    {
        constexpr qint64 keyAt = 6;
        const QString key = QStringLiteral("VS_VERSION_INFO");
        constexpr qint64 valueAt = (keyAt + 16 * 2 + 3) / 4 * 4;
        if (info.size() < qint64(size) || info.size() < valueAt + 52) {
            error = QStringLiteral("the version resource is cut short");
            return std::nullopt;
        }
        const QString readKey = QString::fromUtf16(
            reinterpret_cast<const char16_t*>(info.constData() + keyAt), key.size());
        if (u16(info, 0) > info.size() || u16(info, 2) < 52 || readKey != key ||
            u16(info, keyAt + 2 * key.size()) != 0 || u32(info, valueAt) != fixedFileInfoSignature) {
            error = QStringLiteral("the version resource is malformed");
            return std::nullopt;
        }
        const quint32 high = u32(info, valueAt + 16);
        const quint32 low = u32(info, valueAt + 20);
        return FourPartVersion{high >> 16, high & 0xffff, low >> 16, low & 0xffff};
    }

    const FileReader& _read;
    std::vector<Section> _sections;
    QString _error;
};

}  // namespace

std::optional<FourPartVersion> peProductVersion(const FileReader& read, QString* error)
{
    QString reason;
    PeReader reader(read);
    std::optional<FourPartVersion> version = reader.productVersion(reason);
    if (error) {
        *error = reason;
    }
    return version;
}

std::optional<FourPartVersion> peProductVersion(const QByteArray& file, QString* error)
{
    return peProductVersion(
        [&file](qint64 offset, qint64 size) {
            return offset < 0 || size < 0 ? QByteArray() : file.mid(offset, size);
        },
        error);
}

std::optional<FourPartVersion> parseVersion(const QString& text)
{
    FourPartVersion version{};
    int parts = 0;
    qsizetype at = 0;
    while (parts < 4) {
        qsizetype end = at;
        while (end < text.size() && text[end].isDigit()) {
            ++end;
        }
        if (end == at) {
            break;
        }
        bool ok = false;
        const uint value = text.mid(at, end - at).toUInt(&ok);
        if (!ok) {
            break;
        }
        version[parts++] = value;
        if (end >= text.size() || text[end] != QLatin1Char('.')) {
            break;
        }
        at = end + 1;
    }
    return parts == 0 ? std::nullopt : std::optional(version);
}

QString versionText(const FourPartVersion& version)
{
    return QStringLiteral("%1.%2.%3.%4").arg(version[0]).arg(version[1]).arg(version[2]).arg(version[3]);
}
