// The trusted certificate export: the anchors of the system store, each as
// one PEM block, expired ones skipped, into the file the TLS code reads.
#include "AppCertificateStore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "AppCertificateStoreInternal.h"
#include "AppLogInternal.h"
#include "Platform/Keychain/QelKeychain.h"
#include "SDK/Qel/Utils/QelBase64.h"

namespace
{

const char kFileName[] = "ca-certificates.crt";

std::mutex g_pathMutex;
std::string g_path;

std::string Path()
{
    std::lock_guard<std::mutex> lock(g_pathMutex);
    return g_path;
}

} // namespace

bool AppUtilBase64EncodeToFile(FILE* file, const void* data, size_t length, size_t lineLength)
{
    if (file == nullptr || lineLength == 0)
        return false;
    std::vector<char> text(4 * ((length + 2) / 3) + 1);
    const size_t size = size_t(QelBase64Encode(data, length, text.data()) - text.data());
    for (size_t at = 0; at < size; at += lineLength)
    {
        const size_t n = size - at < lineLength ? size - at : lineLength;
        if (std::fwrite(text.data() + at, 1, n, file) != n || std::fputc('\n', file) == EOF)
            return false;
    }
    return true;
}

bool AppCertificateStoreSetPathToCertificateFile_(const char* logFolder,
                                                  const char* certificateFolder)
{
    const char* folder = certificateFolder != nullptr && std::strlen(certificateFolder) >= 2
                             ? certificateFolder
                             : (logFolder != nullptr ? logFolder : "");
    std::string path = folder;
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += kFileName;
    const bool fits = path.size() <= APP_CERTIFICATE_STORE_PATH_MAX;
    std::lock_guard<std::mutex> lock(g_pathMutex);
    g_path = fits ? path : "";
    return fits;
}

const char* AppCertificateStoreGetPath_()
{
    // The path only changes at a start, which the caller serialises.
    std::lock_guard<std::mutex> lock(g_pathMutex);
    return g_path.c_str();
}

bool AppCertificateStoreGetBaseCertificateFile_(const char*)
{
    return false;
}

bool DoWeCheck()
{
    return QelKeychainGetOps()->supportsInvalidityDate();
}

bool IsDateInFuture(const char* text)
{
    if (text == nullptr)
        return false;
    const char* end = std::strchr(text, ' ');
    const std::string first = end != nullptr ? std::string(text, end) : std::string(text);
    int year = 0, month = 0, day = 0, used = 0;
    if (first.size() != 10 ||
        std::sscanf(first.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3 ||
        used != 10 || month < 1 || month > 12 || day < 1 || day > 31)
        return false;
    struct tm midnight = {};
    midnight.tm_year = year - 1900;
    midnight.tm_mon = month - 1;
    midnight.tm_mday = day;
    midnight.tm_isdst = -1;
    const time_t instant = std::mktime(&midnight);
    // mktime moves 31 April to 1 May: such a date does not parse.
    if (instant == time_t(-1) || midnight.tm_mday != day || midnight.tm_mon != month - 1)
        return false;
    return std::time(nullptr) <= instant;
}

bool IsCertificateExpired(const uint8_t* der, size_t length)
{
    if (!DoWeCheck())
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Defines are missing in this OS. So we continue");
        return false;
    }
    char date[QEL_KEYCHAIN_DATE_TEXT_SIZE];
    // A certificate without the date formats as nothing, which never parses.
    if (!QelKeychainGetOps()->getInvalidityDate(der, length, date, sizeof(date)))
        std::snprintf(date, sizeof(date), "(null)");
    return !IsDateInFuture(date);
}

bool AppCertificateStoreGenerate_(bool append)
{
    const std::string path = Path();
    FILE* file = std::fopen(path.c_str(), append ? "a" : "w");
    if (file == nullptr)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "fopen() returned error: %s! for path %s.",
                     std::strerror(errno), path.c_str());
        return false;
    }
    const QelKeychainOps* ops = QelKeychainGetOps();
    QelKeychainAnchorList anchors;
    const int32_t status = ops->copyAnchors(&anchors);
    if (status != 0)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "error copying anchor certificates: %s (err %ld)",
                     QelKeychainStatusText(status), long(status));
        std::fclose(file);
        return false;
    }
    bool ok = true;
    for (size_t i = 0; i < anchors.count && ok; ++i)
    {
        const uint8_t* der = nullptr;
        size_t length = 0;
        const int32_t dataStatus = ops->getData(&anchors, i, &der, &length);
        if (dataStatus != 0)
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "error getting certificate data: %s (err %ld)",
                         QelKeychainStatusText(dataStatus), long(dataStatus));
            ok = false;
            break;
        }
        if (IsCertificateExpired(der, length))
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                         "One of the certificates in keychain is expired. Skipping it");
            continue;
        }
        ok = std::fputs("-----BEGIN CERTIFICATE-----\n", file) != EOF &&
             AppUtilBase64EncodeToFile(file, der, length, 64) &&
             std::fputs("-----END CERTIFICATE-----\n", file) != EOF;
    }
    ops->releaseAnchors(&anchors);
    // A full disk shows only when the buffered text is written out: a file
    // cut short must not pass for a complete export.
    const bool written = !std::ferror(file);
    if (std::fclose(file) != 0 || !written)
    {
        if (ok)
            APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "fclose() returned error: %s! for path %s.",
                         std::strerror(errno), path.c_str());
        ok = false;
    }
    return ok;
}

bool AppCertificateStoreInitialize(const char* logFolder, const char* certificateFolder,
                                   const char* installationFolder)
{
    if (!AppCertificateStoreSetPathToCertificateFile_(logFolder, certificateFolder))
        return false;
    APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "trusted certificate store file path is %s", Path().c_str());
    const bool append = AppCertificateStoreGetBaseCertificateFile_(installationFolder);
    return AppCertificateStoreGenerate_(append);
}
