// The shared video memory file: the conference picture the renderer draws,
// published as packed 4:2:2 ("2vuy") frames in a mapped file that another
// process of the same user (a virtual camera) reads.
#include "AppLogicInternal.h"
#include "AppMediaControl.h"
#include "SDK/Qel/Video/Common/QelPlane.h"
#include "SDK/Qel/Video/Common/QelYuv420.h"
#include "SDK/Qel/Video/Common/QelYuv420Convert.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// 3840 x 2160 x 4: the mapping, the read-back buffer and the conversion
// buffer all have this size.
constexpr uint32_t kSharedBytes = 33177600;
const char kGetInstance[] = "ZeltoSharedMemGetInstance";
const char kControl[] = "AppLogicControlVideoSharedMemory";
const char kFrame[] = "LogicOnGlReadExtractedFrame";

// The conversion buffer is process-wide; only the frame callback uses it,
// under the logic's shared-memory lock.
uint8_t* g_conversion = nullptr;

class SharedLock
{
  public:
    explicit SharedLock(AppLogic* logic) : logic_(logic)
    {
        QelMutexLock(&logic_->sharedMemoryLock);
    }
    ~SharedLock() { QelMutexUnlock(&logic_->sharedMemoryLock); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

  private:
    AppLogic* logic_;
};

void CloseFile(AppLogic* logic)
{
    if (logic->sharedMemoryFd > 0)
        close(logic->sharedMemoryFd);
    logic->sharedMemoryFd = 0;
}

// Opens the frame file without following a link and accepts only a regular
// file of this user with one name: the folder is world-writable, and another
// local user must not be able to point the writes at a file of ours or read
// the frames. -1 when refused.
int OpenFrameFile(const char* path)
{
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kGetInstance,
                      "Failed to open shared memmory %s with error %s", path, strerror(errno));
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        info.st_nlink != 1)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kGetInstance,
                      "Refusing shared memmory %s: not a regular file of this user with one link",
                      path);
        close(fd);
        return -1;
    }
    return fd;
}

// Steps 2 to 5 of switching on: the file and its mapping.
bool CreateInstance(AppLogic* logic)
{
    char path[512];
    AppSharedVideoMemoryPath(path, sizeof(path));
    const int fd = OpenFrameFile(path);
    if (fd < 0)
    {
        logic->sharedMemoryFd = 0;
        return false;
    }
    logic->sharedMemoryFd = fd;
    if (fchmod(fd, 0600) != 0)
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kGetInstance,
                      "Failed to change mode of shared memmory %s with error %s", path,
                      strerror(errno));
    if (lseek(fd, kSharedBytes, SEEK_SET) < 0)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kGetInstance,
                      "Failed to set shared memmory %s size with error %s", path, strerror(errno));
        CloseFile(logic);
        return false;
    }
    const char zero = 0;
    if (write(fd, &zero, 1) != 1)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kGetInstance,
                      "Error writing last byte of the file in shared memmory %s with error %s",
                      path, strerror(errno));
        CloseFile(logic);
        return false;
    }
    void* mapping = mmap(nullptr, kSharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED)
    {
        CloseFile(logic);
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kGetInstance, "Failed to nmap shared memmory %s", path);
        return false;
    }
    // Punching the range out zeroes it without touching 33 MB of pages; a
    // file system without holes gets the plain fill.
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, kSharedBytes) != 0)
        std::memset(mapping, 0, kSharedBytes);
    logic->sharedMemoryMapping = static_cast<uint8_t*>(mapping);
    return true;
}

} // namespace

void AppSharedVideoMemoryPath(char* path, uint32_t size)
{
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || folder[0] == '\0')
        folder = "/tmp";
    const size_t length = std::strlen(folder);
    const char* separator = length > 0 && folder[length - 1] == '/' ? "" : "/";
    std::snprintf(path, size, "%s%szeltoshared", folder, separator);
}

void ZeltoSharedMemRemoveInstance(AppLogic* logic)
{
    SharedLock lock(logic);
    if (logic->sharedMemoryMapping)
        munmap(logic->sharedMemoryMapping, kSharedBytes);
    logic->sharedMemoryMapping = nullptr;
    CloseFile(logic);
}

bool AppLogicControlVideoSharedMemory(AppLogic* logic, bool on)
{
    SharedLock lock(logic);
    if (!on)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kControl, "Shared memory for video frame is disabled");
        if (logic->sharedVideoMemoryOn)
        {
            logic->sharedVideoMemoryOn = false;
            ZeltoSharedMemRemoveInstance(logic);
            QelAllocatorDeallocate(logic->allocator, logic->sharedVideoMemory, kSharedBytes);
            logic->sharedVideoMemory = nullptr;
        }
        logic->sharedMemoryFd = 0;
        logic->sharedMemoryMapping = nullptr;
        return true;
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kControl, "Shared memory for video frame is enabled");
    if (logic->sharedVideoMemoryOn)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kControl,
                      "Shared memory for video frame is already created");
        return true;
    }
    if (!CreateInstance(logic))
        return false;
    if (g_conversion == nullptr)
        g_conversion = static_cast<uint8_t*>(std::malloc(kSharedBytes));
    logic->sharedVideoMemory = QelAllocatorAllocate(logic->allocator, kSharedBytes);
    if (logic->sharedVideoMemory == nullptr || g_conversion == nullptr)
    {
        QelAllocatorDeallocate(logic->allocator, logic->sharedVideoMemory, kSharedBytes);
        logic->sharedVideoMemory = nullptr;
        ZeltoSharedMemRemoveInstance(logic);
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kControl,
                      "Shared memory for video frame is failed to allocate memmory");
        return false;
    }
    logic->sharedVideoMemoryOn = true;
    LogicAdjustLayoutRectForVirtualCamera(logic);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kControl,
                  "Shared memory for video frame is created successfully");
    return true;
}

void LogicAdjustLayoutRectForVirtualCamera(AppLogic* logic)
{
    SharedLock lock(logic);
    if (!logic->sharedVideoMemoryOn)
        return;
    AppLogicRect& rect = logic->videoRect;
    const int32_t width = rect.right - rect.left;
    const int32_t height = rect.bottom - rect.top;
    rect.right = rect.left + static_cast<int32_t>(logic->virtualCameraWidth);
    rect.bottom = rect.top + static_cast<int32_t>(logic->virtualCameraHeight);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "LogicAdjustLayoutRectForVirtualCamera",
                  "Final selected Virtual Camera resolution for video rect %d x %d is a resolution "
                  "of %d x %d",
                  width, height, static_cast<int>(logic->virtualCameraWidth),
                  static_cast<int>(logic->virtualCameraHeight));
}

void AppLogicBlankSharedVideoFrame(AppLogic* logic)
{
    SharedLock lock(logic);
    if (logic->sharedVideoMemoryOn && logic->sharedMemoryMapping)
        std::memset(logic->sharedMemoryMapping, 0, kSharedBytes);
}

// Runs on the renderer's read-back thread; takes only the shared-memory lock.
void LogicOnGlReadExtractedFrame(const void* buffer, uint32_t bytes, uint32_t width,
                                 uint32_t height, void* user)
{
    auto* logic = static_cast<AppLogic*>(user);
    SharedLock lock(logic);
    if (!logic->sharedVideoMemoryOn || buffer == nullptr || logic->sharedMemoryMapping == nullptr)
        return;
    const int32_t state = logic->state;
    if (!(state == APP_STATE_JOINED || (state == APP_STATE_IDLE && logic->cameraTestRunning)))
        return;
    // Both the BGRA input and the packed output must fit the buffers; an
    // oversized frame would run past the mapping.
    const uint64_t pixels = uint64_t{width} * height;
    if (width == 0 || height == 0 || pixels * 4 > kSharedBytes || pixels * 4 > bytes)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, kFrame,
                      "Skipping video frame of %u x %u (%u bytes) that does not fit shared memory",
                      width, height, bytes);
        return;
    }
    const uint32_t size = static_cast<uint32_t>(pixels * 2);
    // The read-back rows run from the bottom up: the negative height reads
    // them upside down, so the image comes out flipped in the same pass.
    // Even sizes (every size a virtual camera takes) go straight into the
    // mapping two rows at a time, with the bytes of the planar road below.
    if (QelYuv420ConvertBGRATo2VUY(static_cast<const uint8_t*>(buffer),
                                   static_cast<int32_t>(width * 4), static_cast<int32_t>(width),
                                   -static_cast<int32_t>(height), logic->sharedMemoryMapping,
                                   width * 2, g_conversion))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, kFrame,
                      "Resolution of video send to shared memory %d x %d with size %d",
                      static_cast<int>(width), static_cast<int>(height), static_cast<int>(size));
        return;
    }
    QelYuv420Image image;
    if (!QelYuv420ImageConstructFromBGRA(&image, static_cast<const uint8_t*>(buffer),
                                         static_cast<int32_t>(width * 4),
                                         static_cast<int32_t>(width), -static_cast<int32_t>(height),
                                         QelPlanarAllocatorGetDefault(), logic->allocator))
        return;
    if (QelYuv420ImageTo2VUY(&image, g_conversion, width * 2, 0))
    {
        std::memcpy(logic->sharedMemoryMapping, g_conversion, size);
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, kFrame,
                      "Resolution of video send to shared memory %d x %d with size %d",
                      static_cast<int>(width), static_cast<int>(height), static_cast<int>(size));
    }
    QelYuv420ImageDestruct(&image);
}
