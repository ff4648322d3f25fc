// A stand-in for a downloaded installer. It records how it was started and ends as told:
//   KORVA_FAKE_INSTALLER_RECORD  file that receives one argument per line
//   KORVA_FAKE_INSTALLER_EXIT    exit code (default 0)
//   KORVA_FAKE_INSTALLER_STDERR  text written to the error output
// The first argument is the installer file; like Windows, it refuses one that is not a PE.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (const char* record = std::getenv("KORVA_FAKE_INSTALLER_RECORD")) {
        std::ofstream out(record, std::ios::binary | std::ios::trunc);
        for (int i = 1; i < argc; ++i) {
            out << argv[i] << '\n';
        }
    }
    if (argc < 2) {
        std::fputs("no installer file given\n", stderr);
        return 98;
    }
    std::ifstream file(argv[1], std::ios::binary);
    char magic[2] = {};
    if (!file.read(magic, 2) || magic[0] != 'M' || magic[1] != 'Z') {
        std::fputs("not a PE file\n", stderr);
        return 97;
    }
    if (const char* text = std::getenv("KORVA_FAKE_INSTALLER_STDERR")) {
        std::fputs(text, stderr);
    }
    const char* code = std::getenv("KORVA_FAKE_INSTALLER_EXIT");
    return code ? std::atoi(code) : 0;
}
