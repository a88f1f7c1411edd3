#pragma once
// Drawing tests run against Mesa's software renderer on an X server of their
// own: XvfbForGl starts Xvfb (GLX on) and points $DISPLAY at it. llvmpipe
// gets a fixed number of threads so that timings and pictures do not depend
// on the machine. GlEnvironment overrides what Mesa reports (version, extensions)
// for the contexts created while it lives, to reach the older drawing paths.
#include <cstdlib>
#include <string>

#include "Platform/Window/Tests/QelXvfbTestSupport.h"

class XvfbForGl
{
  public:
    static bool Installed() { return XvfbServer::HaveProgram("Xvfb"); }

    bool Start()
    {
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("LP_NUM_THREADS", "2", 1);
        // llvmpipe's fast path filters 8-bit textures in 8-bit arithmetic,
        // rounding every interpolated sample to a whole level; graphics
        // hardware interpolates at full precision, and so does this path.
        setenv("GALLIVM_PERF", "no_aos_sampling", 1);
        if (!server_.Start("1280x800x24", true))
            return false;
        setenv("DISPLAY", server_.display().c_str(), 1);
        return true;
    }

    const std::string& display() const { return server_.display(); }

  private:
    XvfbServer server_;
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
