#pragma once
// The fixture of the drawing tests: one Xvfb for the whole process (taken on
// first use from the run's pool, or started), the OpenGL stub back end over
// GLX for every test, and read-back of what the bound framebuffer holds.
#include <dlfcn.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Platform/Gl/QelGlTesting.h"
#include "Platform/Gl/Tests/QelGlTestSupport.h"
#include "SDK/Qel/Ui/QelWindow.h"

namespace qelui
{

class GlTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelUiInitialize());
        if (!XvfbForGl::Installed())
            GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(Server()) << "no Xvfb with GLX could be started";
        QelGlVirtualReset();
    }
    void TearDown() override
    {
        QelGlPlatformInitialize(nullptr);
        QelUiUninitialize();
    }

    static bool Server()
    {
        // Mesa's driver keeps memory for the process's life and is unloaded
        // before the leak check, which then cannot name it: kept loaded, its
        // allocations are named and suppressed (QelOpenGlContextTest.cpp).
        static void* driver = dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
                                     RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
        (void)driver;
        static XvfbForGl xvfb;
        static const bool started = xvfb.Start();
        return started;
    }

    // Mesa reads its overrides (GlEnvironment) once per process: a body that
    // needs them runs in a fresh process (the death-test machinery
    // re-executes the program up to this point). Its failures go to its
    // standard error, which the death test shows.
    template <typename Body> void InFreshProcess(Body body)
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                ::testing::TestPartResultArray results;
                {
                    ::testing::ScopedFakeTestPartResultReporter reporter(
                        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS,
                        &results);
                    body();
                }
                bool failed = false;
                for (int i = 0; i < results.size(); ++i)
                {
                    const ::testing::TestPartResult& r = results.GetTestPartResult(i);
                    if (r.failed())
                        std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "",
                                     r.line_number(), r.message());
                    failed |= r.failed();
                }
                // Ends this process's own Xvfb too, or frees its pool's.
                std::exit(failed ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "");
    }

    static bool Has(const std::vector<std::string>& calls, const std::string& line)
    {
        for (const std::string& c : calls)
        {
            if (c == line)
                return true;
        }
        return false;
    }
    static size_t CountPrefix(const std::vector<std::string>& calls, const std::string& prefix)
    {
        size_t n = 0;
        for (const std::string& c : calls)
            n += c.rfind(prefix, 0) == 0;
        return n;
    }
};

// RGBA bytes of the bound framebuffer, top row first. The context is current.
inline std::vector<uint8_t> ReadRgba(int32_t width, int32_t height)
{
    std::vector<uint8_t> bottomUp(static_cast<size_t>(width) * height * 4);
    const QelGlApi* gl = QelGlGetApi();
    gl->Finish();
    gl->PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl->ReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
    std::vector<uint8_t> topDown(bottomUp.size());
    const size_t row = static_cast<size_t>(width) * 4;
    for (int32_t y = 0; y < height; ++y)
        std::copy_n(&bottomUp[(height - 1 - y) * row], row, &topDown[y * row]);
    return topDown;
}

} // namespace qelui
