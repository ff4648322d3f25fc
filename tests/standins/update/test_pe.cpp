#include "test_pe.h"

#include <cstring>

#include <QString>

namespace {

constexpr int fileAlignment = 0x200;
constexpr int sectionAlignment = 0x1000;

void put16(QByteArray& b, int at, quint16 v)
{
    b[at] = char(v & 0xff);
    b[at + 1] = char(v >> 8);
}

void put32(QByteArray& b, int at, quint32 v)
{
    for (int i = 0; i < 4; ++i) {
        b[at + i] = char((v >> (8 * i)) & 0xff);
    }
}

void put64(QByteArray& b, int at, quint64 v)
{
    for (int i = 0; i < 8; ++i) {
        b[at + i] = char((v >> (8 * i)) & 0xff);
    }
}

}  // namespace

QByteArray versionResource(quint16 major, quint16 minor, quint16 patch, quint16 build)
{
    // wLength, wValueLength, wType, L"VS_VERSION_INFO\0", padding to 4, VS_FIXEDFILEINFO.
    QByteArray info(92, '\0');
    put16(info, 0, 92);
    put16(info, 2, 52);
    const QString key = QStringLiteral("VS_VERSION_INFO");
    for (int i = 0; i < key.size(); ++i) {
        put16(info, 6 + 2 * i, key[i].unicode());
    }
    const int fixed = 40;
    const quint32 high = (quint32(major) << 16) | minor;
    const quint32 low = (quint32(patch) << 16) | build;
    put32(info, fixed + 0, 0xFEEF04BDu);   // signature
    put32(info, fixed + 4, 0x00010000u);   // structure version 1.0
    put32(info, fixed + 8, high);          // file version
    put32(info, fixed + 12, low);
    put32(info, fixed + 16, high);         // product version
    put32(info, fixed + 20, low);
    put32(info, fixed + 24, 0x3f);         // flags mask
    put32(info, fixed + 32, 0x00040004u);  // VOS_NT_WINDOWS32
    put32(info, fixed + 36, 1);            // VFT_APP
    return info;
}

QByteArray minimalPeFile(const QByteArray& payload, int overlayBytes, const QByteArray& versionResource)
{
    // Layout: DOS header (64) | "PE\0\0" | COFF header (20) | optional header (240) |
    // section headers (40 each) | padding to 0x200 | code section (0x200) | resource
    // section (0x200, only with a version resource).
    const bool withResources = !versionResource.isEmpty();
    QByteArray file((withResources ? 3 : 2) * fileAlignment, '\0');
    file[0] = 'M';
    file[1] = 'Z';
    const int pe = 64;
    put32(file, 0x3c, pe);
    std::memcpy(file.data() + pe, "PE\0\0", 4);

    const int coff = pe + 4;
    put16(file, coff + 0, 0x8664);  // machine: x86-64
    put16(file, coff + 2, withResources ? 2 : 1);  // sections
    put16(file, coff + 16, 240);    // size of the optional header
    put16(file, coff + 18, 0x0022); // executable, large-address aware

    const int opt = coff + 20;
    put16(file, opt + 0, 0x20b);               // PE32+
    file[opt + 2] = 14;                        // linker version
    put32(file, opt + 4, fileAlignment);       // size of code
    put32(file, opt + 16, 0x1000);             // entry point
    put32(file, opt + 20, 0x1000);             // base of code
    put64(file, opt + 24, 0x140000000ULL);     // image base
    put32(file, opt + 32, sectionAlignment);
    put32(file, opt + 36, fileAlignment);
    put16(file, opt + 40, 6);                  // OS version 6.0
    put16(file, opt + 48, 6);                  // subsystem version 6.0
    put32(file, opt + 56, withResources ? 0x3000 : 0x2000);  // size of image
    put32(file, opt + 60, fileAlignment);      // size of headers
    put16(file, opt + 68, 3);                  // console subsystem
    put16(file, opt + 70, 0x8160);             // NX, dynamic base, high entropy, TS aware
    put64(file, opt + 72, 0x100000);           // stack reserve
    put64(file, opt + 80, 0x1000);             // stack commit
    put64(file, opt + 88, 0x100000);           // heap reserve
    put64(file, opt + 96, 0x1000);             // heap commit
    put32(file, opt + 108, 16);                // number of data directories

    const int section = opt + 240;
    std::memcpy(file.data() + section, ".text", 5);
    put32(file, section + 8, 0x1000);          // virtual size
    put32(file, section + 12, 0x1000);         // virtual address
    put32(file, section + 16, fileAlignment);  // size of raw data
    put32(file, section + 20, fileAlignment);  // pointer to raw data
    put32(file, section + 36, 0x60000020);     // code, execute, read

    if (withResources) {
        // The resource directory: type 16 (RT_VERSION) -> name 1 -> language 0x409 -> data.
        const QByteArray resource = versionResource.left(400);
        const int rsrc = 2 * fileAlignment;
        const quint32 rva = 0x2000;
        const int dataAt = 0x60;
        put32(file, opt + 112 + 2 * 8, rva);  // data directory 2: resources
        put32(file, opt + 112 + 2 * 8 + 4, quint32(dataAt + resource.size()));
        put32(file, opt + 8, fileAlignment);  // size of initialized data

        const int header = section + 40;
        std::memcpy(file.data() + header, ".rsrc", 5);
        put32(file, header + 8, quint32(dataAt + resource.size()));  // virtual size
        put32(file, header + 12, rva);
        put32(file, header + 16, fileAlignment);
        put32(file, header + 20, quint32(rsrc));
        put32(file, header + 36, 0x40000040);  // initialised data, read

        const auto directory = [&](int at, quint32 id, quint32 target) {
            put16(file, rsrc + at + 14, 1);  // one entry with an id
            put32(file, rsrc + at + 16, id);
            put32(file, rsrc + at + 20, target);
        };
        directory(0x00, 16, 0x80000000u | 0x18);
        directory(0x18, 1, 0x80000000u | 0x30);
        directory(0x30, 0x409, 0x48);
        put32(file, rsrc + 0x48, rva + dataAt);  // data entry: RVA, size, code page
        put32(file, rsrc + 0x4c, quint32(resource.size()));
        std::memcpy(file.data() + rsrc + dataAt, resource.constData(), size_t(resource.size()));
    }

    const char code[] = {'\x31', '\xc0', '\xc3'};  // xor eax, eax; ret
    std::memcpy(file.data() + fileAlignment, code, sizeof(code));
    const QByteArray tail = payload.left(500);
    std::memcpy(file.data() + fileAlignment + 16, tail.constData(), size_t(tail.size()));

    // The overlay, 8-byte aligned as Authenticode expects of what precedes the signature.
    QByteArray overlay((overlayBytes + 7) / 8 * 8, '\0');
    quint32 state = 0x12345678u;
    for (char& byte : overlay) {
        state = state * 1664525u + 1013904223u;
        byte = char(state >> 24);
    }
    return file + overlay;
}
