#pragma once
// Drawing tests run against Mesa's software renderer on an X server of their
// own: XvfbForGl points $DISPLAY at an Xvfb (GLX on) that no other test uses
// while it lives. llvmpipe gets a fixed number of threads so that timings and
// pictures do not depend on the machine. GlEnvironment overrides what Mesa
// reports (version, extensions) for the contexts created while it lives, to
// reach the older drawing paths.
//
// Starting Xvfb with GLX costs about two seconds of CPU, more than most
// drawing tests themselves, and CTest runs every case in a process of its
// own. Under CTest the servers are started once for the run
// (Tests/Support/xvfb-pool.sh, named by $QEL_TEST_XVFB_POOL) and each process
// takes one that is free, holding a lock on it for its life: no two tests
// ever share a server at the same time, and a server taken is as empty as a
// new one, since X frees a client's windows when its connection ends. When
// every server of the pool is taken, or without a pool, the process starts
// its own.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "Platform/Window/Tests/QelXvfbTestSupport.h"

class XvfbForGl
{
  public:
    static bool Installed() { return XvfbServer::HaveProgram("Xvfb"); }

    bool Start()
    {
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        // llvmpipe's fast path filters 8-bit textures in 8-bit arithmetic,
        // rounding every interpolated sample to a whole level; graphics
        // hardware interpolates at full precision, and so does this path.
        setenv("GALLIVM_PERF", "no_aos_sampling", 1);
        if (const char* pool = getenv("QEL_TEST_XVFB_POOL"); pool && *pool && TakeFromPool(pool))
        {
            setenv("DISPLAY", display_.c_str(), 1);
            return true;
        }
        if (!server_.Start("1280x800x24", true))
            return false;
        display_ = server_.display();
        setenv("DISPLAY", display_.c_str(), 1);
        return true;
    }

    ~XvfbForGl()
    {
        if (lock_ >= 0)
            close(lock_);
    }

    const std::string& display() const { return display_; }

  private:
    // The pool's folder lists its displays, one number a line; a display is
    // taken by an exclusive lock on its lock file, which ends with the
    // process however it ends.
    bool TakeFromPool(const std::string& pool)
    {
        std::ifstream list(pool + "/displays");
        std::string number;
        while (std::getline(list, number))
        {
            if (number.empty())
                continue;
            const std::string path = pool + "/" + number + ".lock";
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                continue;
            if (flock(fd, LOCK_EX | LOCK_NB) != 0)
            {
                close(fd);
                continue;
            }
            const std::string display = ":" + number;
            if (Display* d = XOpenDisplay(display.c_str()))
            {
                XCloseDisplay(d);
                lock_ = fd;
                display_ = display;
                return true;
            }
            close(fd);
        }
        return false;
    }

    XvfbServer server_;
    std::string display_;
    int lock_ = -1;
};

// Mesa reads its overrides when a display connection's screen is set up; every
// context has its own connection, so the overrides reach the contexts made
// while this lives.
class GlEnvironment
{
  public:
    explicit GlEnvironment(const char* version, const char* extensions = nullptr)
    {
        if (version)
            setenv("MESA_GL_VERSION_OVERRIDE", version, 1);
        if (extensions)
            setenv("MESA_EXTENSION_OVERRIDE", extensions, 1);
    }
    ~GlEnvironment()
    {
        unsetenv("MESA_GL_VERSION_OVERRIDE");
        unsetenv("MESA_EXTENSION_OVERRIDE");
    }
    GlEnvironment(const GlEnvironment&) = delete;
    GlEnvironment& operator=(const GlEnvironment&) = delete;
};
