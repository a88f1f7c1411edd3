// The stub back end: GLX underneath, so pictures are real, with a recording
// layer that also answers what Mesa will not (fewer texture units, an
// incomplete framebuffer, errors).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "QelGlTesting.h"

namespace
{

// Guards the call log and the scripted answers below. It is not recursive and Record takes it, so
// a wrapper must call Record before it locks, never while it holds the lock.
std::mutex g_mutex;
std::vector<std::string> g_calls;
int32_t g_textureUnits = 0;
uint32_t g_framebufferStatus = 0;
// Served from the front, one per glGetError call.
std::deque<uint32_t> g_errors;
// Written once, inside GetProcAddress, before that function hands out the first wrapper. The
// wrappers can therefore read it without taking g_mutex.
QelGlApi g_real; // the GLX entry points behind the wrappers

// The attribute lets the compiler check the arguments against the format: the format is parameter
// 1 and the values start at 2.
void Record(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a local buffer first and locks only to append, so threads drawing at once hold each
// other up briefly. A line longer than 159 characters is cut, not overrun.
void Record(const char* format, ...)
{
    char line[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.emplace_back(line);
}

const QelGlOps& Glx()
{
    return kQelGlGlxOps;
}

// Recorded before the attempt, so a creation that fails is in the log too. The context returned is
// the GLX back end's own, not a wrapped one, which is why the operations below can pass theirs
// straight on.
QelGlNativeContext* Create(QelNativeView view, const QelGlContextConfig* config)
{
    Record("create %s", view ? "view" : "offscreen");
    return Glx().create(view, config);
}
void Destroy(QelGlNativeContext* c)
{
    Record("destroy");
    Glx().destroy(c);
}
bool MakeCurrent(QelGlNativeContext* c)
{
    Record("makeCurrent");
    return Glx().makeCurrent(c);
}
void ClearCurrent(QelGlNativeContext* c)
{
    Record("clearCurrent");
    Glx().clearCurrent(c);
}
bool AttachView(QelGlNativeContext* c)
{
    Record("attachView");
    return Glx().attachView(c);
}
void SwapBuffers(QelGlNativeContext* c)
{
    Record("swap");
    Glx().swapBuffers(c);
}
void Update(QelGlNativeContext* c)
{
    Record("update");
    Glx().update(c);
}
void SetSwapInterval(QelGlNativeContext* c, int32_t interval)
{
    Record("swapInterval %d", interval);
    Glx().setSwapInterval(c, interval);
}
// Forwards without a record, so asking for the sample count leaves no line in the log.
int32_t GetSamples(QelGlNativeContext* c)
{
    return Glx().getSamples(c);
}

// ---------------------------------------------------------------- wrappers

void APIENTRY GetIntegerv(GLenum name, GLint* value)
{
    g_real.GetIntegerv(name, value);
    std::lock_guard<std::mutex> lock(g_mutex);
    // The real query has already filled the value; only these two names are then replaced. With 2
    // units scripted, GL_MAX_TEXTURE_UNITS reads 2 while GL_MAX_TEXTURE_SIZE keeps the
    // implementation's answer.
    if (g_textureUnits && (name == GL_MAX_TEXTURE_UNITS || name == GL_MAX_TEXTURE_IMAGE_UNITS))
        *value = g_textureUnits;
}
// Scripted errors come out first, in the order they were injected: after injecting 0x502 and
// 0x505, two calls return those and the third asks the implementation. Real errors stay pending
// meanwhile. The inner block drops the lock before the real call.
GLenum APIENTRY GetError()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_errors.empty())
        {
            const GLenum e = g_errors.front();
            g_errors.pop_front();
            return e;
        }
    }
    return g_real.GetError();
}
// The implementation is asked even when a status is scripted; the script only replaces what the
// caller sees. The lock comes after Record, which needs it itself.
GLenum APIENTRY CheckFramebufferStatus(GLenum target)
{
    Record("CheckFramebufferStatus");
    const GLenum real = g_real.CheckFramebufferStatus(target);
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_framebufferStatus ? g_framebufferStatus : real;
}
void APIENTRY RenderbufferStorage(GLenum target, GLenum format, GLsizei w, GLsizei h)
{
    Record("RenderbufferStorage 0x%x %dx%d", format, w, h);
    g_real.RenderbufferStorage(target, format, w, h);
}
void APIENTRY FramebufferRenderbuffer(GLenum target, GLenum attachment, GLenum rt, GLuint rb)
{
    // Only the attachment point is logged, so detaching (renderbuffer 0) leaves the same line as
    // attaching.
    Record("FramebufferRenderbuffer 0x%x", attachment);
    g_real.FramebufferRenderbuffer(target, attachment, rt, rb);
}
void APIENTRY TexImage2D(GLenum target, GLint level, GLint internal, GLsizei w, GLsizei h,
                         GLint border, GLenum format, GLenum type, const void* data)
{
    // The hexadecimal number is the internal format, not the format of the pixels passed in: a
    // 1024x512 GL_RGBA texture gives "TexImage2D 1024x512 0x1908". The mipmap level is not logged.
    Record("TexImage2D %dx%d 0x%x", w, h, internal);
    g_real.TexImage2D(target, level, internal, w, h, border, format, type, data);
}
void APIENTRY TexSubImage2D(GLenum target, GLint level, GLint x, GLint y, GLsizei w, GLsizei h,
                            GLenum format, GLenum type, const void* data)
{
    // The offset is left out, so updates of equal size at different places look alike.
    Record("TexSubImage2D %dx%d", w, h);
    g_real.TexSubImage2D(target, level, x, y, w, h, format, type, data);
}
void APIENTRY PixelStorei(GLenum name, GLint value)
{
    Record("PixelStorei 0x%x %d", name, value);
    g_real.PixelStorei(name, value);
}
void APIENTRY BindBuffer(GLenum target, GLuint buffer)
{
    Record("BindBuffer 0x%x %u", target, buffer);
    g_real.BindBuffer(target, buffer);
}
void* APIENTRY MapBuffer(GLenum target, GLenum access)
{
    Record("MapBuffer");
    return g_real.MapBuffer(target, access);
}
void APIENTRY DeleteTextures(GLsizei n, const GLuint* names)
{
    // Logs how many names were passed, not which ones.
    Record("DeleteTextures %d", n);
    g_real.DeleteTextures(n, names);
}
void APIENTRY DeleteBuffers(GLsizei n, const GLuint* names)
{
    Record("DeleteBuffers %d", n);
    g_real.DeleteBuffers(n, names);
}
void APIENTRY TexParameteri(GLenum target, GLenum name, GLint value)
{
    Record("TexParameteri 0x%x 0x%x", name, value);
    g_real.TexParameteri(target, name, value);
}
void APIENTRY UseProgram(GLuint program)
{
    Record("UseProgram %u", program);
    g_real.UseProgram(program);
}
void APIENTRY Uniform1f(GLint location, GLfloat value)
{
    // %g keeps six significant digits: 0.125 is logged as "0.125", but a third as "0.333333".
    // Tests that compare lines must expect the shortened text.
    Record("Uniform1f %d %g", location, static_cast<double>(value));
    g_real.Uniform1f(location, value);
}

// QelGlGetApi calls this for each entry point when it fills its table. A name with a wrapper gets
// the wrapper, any other the GLX address, so those calls reach the implementation directly and are
// not recorded.
void* GetProcAddress(const char* name)
{
    // Runs once per process. QelGlVirtualReset makes the layer load its table again, but the real
    // addresses found here are kept.
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
#define QEL_GL_STUB_LOAD(n)                                                                        \
    g_real.n = reinterpret_cast<decltype(g_real.n)>(Glx().getProcAddress("gl" #n));
                       // For each listed name, such as BindBuffer, this looks up "glBindBuffer"
                       // and stores it with the type of the prototype.
                       QEL_GL_ENTRY_POINTS(QEL_GL_STUB_LOAD)
#undef QEL_GL_STUB_LOAD
                   });
    struct Wrapper
    {
        const char* name;
        void* function;
    };
    // A wrapper takes effect only when it is listed here. The casts to void* drop its signature,
    // so the compiler will not notice one that differs from the GL prototype.
    static const Wrapper wrappers[] = {
        {"glGetIntegerv", reinterpret_cast<void*>(&GetIntegerv)},
        {"glGetError", reinterpret_cast<void*>(&GetError)},
        {"glCheckFramebufferStatus", reinterpret_cast<void*>(&CheckFramebufferStatus)},
        {"glRenderbufferStorage", reinterpret_cast<void*>(&RenderbufferStorage)},
        {"glFramebufferRenderbuffer", reinterpret_cast<void*>(&FramebufferRenderbuffer)},
        {"glTexImage2D", reinterpret_cast<void*>(&TexImage2D)},
        {"glTexSubImage2D", reinterpret_cast<void*>(&TexSubImage2D)},
        {"glPixelStorei", reinterpret_cast<void*>(&PixelStorei)},
        {"glBindBuffer", reinterpret_cast<void*>(&BindBuffer)},
        {"glMapBuffer", reinterpret_cast<void*>(&MapBuffer)},
        {"glTexParameteri", reinterpret_cast<void*>(&TexParameteri)},
        {"glDeleteTextures", reinterpret_cast<void*>(&DeleteTextures)},
        {"glDeleteBuffers", reinterpret_cast<void*>(&DeleteBuffers)},
        {"glUseProgram", reinterpret_cast<void*>(&UseProgram)},
        {"glUniform1f", reinterpret_cast<void*>(&Uniform1f)},
    };
    for (const Wrapper& w : wrappers)
    {
        if (std::strcmp(w.name, name) == 0)
            return w.function;
    }
    return Glx().getProcAddress(name);
}

void Ortho2D(double left, double right, double bottom, double top)
{
    Glx().ortho2D(left, right, bottom, top);
}
const char* ErrorString(uint32_t error)
{
    return Glx().errorString(error);
}

} // namespace

// Filled by position: the order must follow the members of QelGlOps.
const QelGlOps kQelGlVirtualOps = {
    "virtual", Create,          Destroy,    MakeCurrent,    ClearCurrent, AttachView, SwapBuffers,
    Update,    SetSwapInterval, GetSamples, GetProcAddress, Ortho2D,      ErrorString};

// The inner block releases g_mutex before the layer is called, so this lock and the layer's own
// are never held together here. Choosing the back end again also drops the loaded table, so the
// next QelGlGetApi picks up the wrappers.
void QelGlVirtualReset()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_calls.clear();
        g_textureUnits = 0;
        g_framebufferStatus = 0;
        g_errors.clear();
    }
    QelGlPlatformInitialize(&kQelGlVirtualOps);
}

// Returns a copy made under the lock, so a test can walk it while other threads go on recording.
std::vector<std::string> QelGlVirtualCalls()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

// Clears only the log; scripted answers, queued errors and the chosen back end stay as they are.
void QelGlVirtualClearCalls()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
}

void QelGlVirtualSetTextureUnits(int32_t units)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_textureUnits = units;
}

void QelGlVirtualSetFramebufferStatus(uint32_t status)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_framebufferStatus = status;
}

void QelGlVirtualInjectError(uint32_t error)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_errors.push_back(error);
}
