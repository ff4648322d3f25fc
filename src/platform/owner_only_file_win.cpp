#include "owner_only_file.h"

#include <memory>
#include <string>

#include <QFileInfo>

#include <windows.h>
#include <sddl.h>

namespace platform {

namespace {

QString lastError(const char* what)
{
    const DWORD code = GetLastError();
    wchar_t* message = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    QString text = QString::fromLatin1(what) + QStringLiteral(": ") +
                   (message ? QString::fromWCharArray(message).trimmed() : QStringLiteral("error %1").arg(code));
    LocalFree(message);
    return text;
}

// "S-1-5-21-…" of the user this process runs as.
std::wstring currentUserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<BYTE[]> buffer(new BYTE[size ? size : 1]);
    std::wstring sid;
    if (size && GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
        wchar_t* text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) {
            sid = text;
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return sid;
}

}  // namespace

QString writeOwnerOnlyFile(const QString& path, const QByteArray& bytes)
{
    const std::wstring user = currentUserSid();
    if (user.empty()) {
        return lastError("cannot read this user's SID");
    }
    // Protected (not inherited from the folder): full control for this user, SYSTEM and
    // Administrators, nobody else.
    const std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + user + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        return lastError("cannot build the file's access list");
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor;

    const std::wstring target = QFileInfo(path).absoluteFilePath().replace('/', '\\').toStdWString();
    const std::wstring temporary = target + L".new";
    const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) {
        return lastError("cannot create the file");
    }
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes.constData(), DWORD(bytes.size()), &written, nullptr) &&
                    written == DWORD(bytes.size()) && FlushFileBuffers(file);
    QString error = ok ? QString() : lastError("cannot write the file");
    CloseHandle(file);
    // The renamed file keeps its own access list, not the old file's.
    if (ok && !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = lastError("cannot replace the file");
    }
    if (!error.isEmpty()) {
        DeleteFileW(temporary.c_str());
    }
    return error;
}

}  // namespace platform
