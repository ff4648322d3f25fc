#include "installer_signature.h"

#include <iterator>
#include <memory>
#include <string>

#include <QThread>
#include <qcoro/qcorothread.h>

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

namespace {

// WinVerifyTrust on FILE; on success SIGNER receives the common name (CN) of the primary
// signer's certificate, and stays none without one. The simple display name is not used: it
// falls back to the organisation or unit, which another certificate could carry.
SignatureVerdict verifyFile(const std::wstring& file, HANDLE handle,
                            std::optional<QString>& signer)
{
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof(fileInfo);
    fileInfo.pcwszFilePath = file.c_str();
    fileInfo.hFile = handle;  // read through the caller's handle when there is one

    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    SignatureVerdict verdict;
    if (status != ERROR_SUCCESS) {
        verdict.description = QStringLiteral("signature verification failed: WinVerifyTrust error 0x%1")
                                  .arg(quint32(status), 8, 16, QLatin1Char('0'));
    } else if (CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData)) {
        CRYPT_PROVIDER_SGNR* signerInfo = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
        CRYPT_PROVIDER_CERT* certificate =
            signerInfo ? WTHelperGetProvCertFromChain(signerInfo, 0) : nullptr;
        if (certificate && certificate->pCert) {
            wchar_t name[512] = {};
            const DWORD length = CertGetNameStringW(
                certificate->pCert, CERT_NAME_ATTR_TYPE, 0,
                const_cast<char*>(szOID_COMMON_NAME), name, DWORD(std::size(name)));
            if (length > 1) {
                signer = QString::fromWCharArray(name, int(length - 1));
            }
        }
        verdict.valid = true;
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return verdict;
}

}  // namespace

QString InstallerSignature::systemCaBundle()
{
    return QString();  // WinVerifyTrust uses the system's certificate stores
}

QCoro::Task<SignatureVerdict> InstallerSignature::check(QString path, qintptr handle) const
{
    // WinVerifyTrust may fetch revocation lists; it runs on its own short-lived thread so the
    // event loop keeps turning.
    const InstallerSignature self = *this;  // this object may be gone when the thread ends
    const std::wstring file = path.toStdWString();
    SignatureVerdict verdict;
    std::optional<QString> signer;
    // The thread works on a duplicate of the caller's handle (the same open file, so the
    // same sharing), which stays valid even when the caller releases its own meanwhile.
    HANDLE own = nullptr;
    if (handle != -1 &&
        !DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(handle),
                         GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        co_return SignatureVerdict{false, QStringLiteral("the installer's handle cannot be used")};
    }
    std::unique_ptr<QThread> thread(
        QThread::create([&] { verdict = verifyFile(file, own, signer); }));
    thread->start();
    co_await qCoro(thread.get()).waitForFinished();
    if (own) {
        CloseHandle(own);
    }
    if (!verdict.valid) {
        co_return verdict;
    }
    co_return self.verdictForSigner(signer);
}
