// Stand-in for the certificate export: records the folders it was given.
#include "Products/Client/ClientLib/AppCertificateStore.h"

#include "AppStandInInternal.h"

bool AppCertificateStoreInitialize(const char* logFolder, const char* certificateFolder,
                                   const char* installationFolder)
{
    AppStandInCount(APP_STANDIN_COUNT_CERTIFICATE_STORE);
    {
        AppStandInLock lock;
        AppStandInGetState().certArgs[0] = logFolder ? logFolder : "";
        AppStandInGetState().certArgs[1] = certificateFolder ? certificateFolder : "";
        AppStandInGetState().certArgs[2] = installationFolder ? installationFolder : "";
    }
    return !AppStandInShouldFail(APP_STANDIN_STEP_CERTIFICATE_STORE);
}
