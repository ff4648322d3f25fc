#include "test_pe.h"

#include <cstring>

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

QByteArray minimalPeFile(const QByteArray& payload, int overlayBytes)
{
    // Layout: DOS header (64) | "PE\0\0" | COFF header (20) | optional header (240) |
    // one section header (40) | padding to 0x200 | section data (0x200).
    QByteArray file(2 * fileAlignment, '\0');
    file[0] = 'M';
    file[1] = 'Z';
    const int pe = 64;
    put32(file, 0x3c, pe);
    std::memcpy(file.data() + pe, "PE\0\0", 4);

    const int coff = pe + 4;
    put16(file, coff + 0, 0x8664);  // machine: x86-64
    put16(file, coff + 2, 1);       // one section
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
    put32(file, opt + 56, 0x2000);             // size of image
    put32(file, opt + 60, fileAlignment);      // size of headers
    put16(file, opt + 68, 3);                  // console subsystem
    put16(file, opt + 70, 0x8160);             // NX, dynamic base, high entropy, TS aware
    put64(file, opt + 72, 0x100000);           // stack reserve
    put64(file, opt + 80, 0x1000);             // stack commit
    put64(file, opt + 88, 0x100000);           // heap reserve
    put64(file, opt + 96, 0x1000);             // heap commit
    put32(file, opt + 108, 16);                // number of data directories (all empty)

    const int section = opt + 240;
    std::memcpy(file.data() + section, ".text", 5);
    put32(file, section + 8, 0x1000);          // virtual size
    put32(file, section + 12, 0x1000);         // virtual address
    put32(file, section + 16, fileAlignment);  // size of raw data
    put32(file, section + 20, fileAlignment);  // pointer to raw data
    put32(file, section + 36, 0x60000020);     // code, execute, read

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
