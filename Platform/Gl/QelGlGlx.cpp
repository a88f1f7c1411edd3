// GLX on Mesa. Each context opens a display connection of its own: render
// threads then never share (and never need to lock) the connection that the
// window layer reads events from, and a context can be destroyed on any
// thread. Every context also has a 1x1 pbuffer, its drawable until a view is
// attached; off-screen users draw into a framebuffer object on top of it.
// The layer's header comes first: it asks GL/glext.h for the prototypes that
// its table of entry points is typed from.
#include "QelGl.h"
#include "Platform/Window/QelGlxDriver.h"

#include <GL/glu.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

struct QelGlNativeContext
{
    Display* display;
    GLXFBConfig config;
    GLXContext context;
    GLXPbuffer pbuffer;
    Window view;      // 0: none
    GLXWindow window; // 0 until the view is attached
    GLXDrawable drawable;
    int32_t swapInterval; // -1 until one is set
};

namespace
{

// Mesa's software rasterizer (llvmpipe) starts a thread per core and hands
// every frame to all of them. The endpoint composes pictures of at most the
// page's frame size that one thread draws in a few milliseconds; the
// hand-offs to eight threads cost more than they saved (about a tenth of a
// core in a three-party call). Set before main, while the process has one
// thread, and only where nobody set it already.
[[maybe_unused]] const bool g_rasterizerOnTheDrawingThread = []
{
    setenv("LP_NUM_THREADS", "0", 0);
    return true;
}();

bool HasWord(const char* list, const char* word)
{
    const size_t n = std::strlen(word);
    for (const char* p = list ? std::strstr(list, word) : nullptr; p; p = std::strstr(p + 1, word))
    {
        if ((p == list || p[-1] == ' ') && (p[n] == '\0' || p[n] == ' '))
            return true;
    }
    return false;
}

std::vector<int> Attributes(const QelGlContextConfig* c, bool view, bool multisample)
{
    std::vector<int> a = {GLX_X_RENDERABLE,  True,
                          GLX_RENDER_TYPE,   GLX_RGBA_BIT,
                          GLX_DRAWABLE_TYPE, GLX_PBUFFER_BIT | (view ? GLX_WINDOW_BIT : 0),
                          GLX_RED_SIZE,      8,
                          GLX_GREEN_SIZE,    8,
                          GLX_BLUE_SIZE,     8,
                          GLX_DOUBLEBUFFER,  c->doubleBuffered ? True : False};
    if (c->depthBits)
        a.insert(a.end(), {GLX_DEPTH_SIZE, c->depthBits});
    if (c->stencilBits)
        a.insert(a.end(), {GLX_STENCIL_SIZE, c->stencilBits});
    if (multisample)
        a.insert(a.end(), {GLX_SAMPLE_BUFFERS, 1, GLX_SAMPLES, 4});
    a.push_back(None);
    return a;
}

// The first matching configuration; for a view, one whose visual is the
// view's (a GLX window needs it). Without multisampled configurations the
// request falls back to a single sample rather than failing.
GLXFBConfig Choose(Display* d, const QelGlContextConfig* c, Window view)
{
    VisualID wanted = 0;
    if (view)
    {
        XWindowAttributes wa;
        if (!XGetWindowAttributes(d, view, &wa))
            return nullptr;
        wanted = XVisualIDFromVisual(wa.visual);
    }
    for (bool multisample : {c->multisample, false})
    {
        const std::vector<int> attributes = Attributes(c, view != 0, multisample);
        int count = 0;
        GLXFBConfig* configs = glXChooseFBConfig(d, DefaultScreen(d), attributes.data(), &count);
        // GLX lists deeper colour first; 8 bits a channel is what the
        // drawing code and its read-back expect, so it wins when offered;
        // for a view, with an alpha channel of 8 bits before without (the
        // BGRA read-back is then a plain copy). The view's visual is fixed,
        // so that choice never changes what the window's depth must be.
        GLXFBConfig chosen = nullptr;
        GLXFBConfig eightBits = nullptr;
        GLXFBConfig withAlpha = nullptr;
        for (int i = 0; i < count && !withAlpha; ++i)
        {
            int visual = 0;
            int red = 0;
            int alpha = 0;
            glXGetFBConfigAttrib(d, configs[i], GLX_VISUAL_ID, &visual);
            glXGetFBConfigAttrib(d, configs[i], GLX_RED_SIZE, &red);
            glXGetFBConfigAttrib(d, configs[i], GLX_ALPHA_SIZE, &alpha);
            if (view && static_cast<VisualID>(visual) != wanted)
                continue;
            if (!chosen)
                chosen = configs[i];
            if (red == 8 && !eightBits)
                eightBits = configs[i];
            if (red == 8 && alpha == 8 && view)
                withAlpha = configs[i];
        }
        if (eightBits)
            chosen = eightBits;
        if (withAlpha)
            chosen = withAlpha;
        if (configs)
            XFree(configs);
        if (chosen || !multisample)
            return chosen;
    }
    return nullptr;
}

QelGlNativeContext* Create(QelNativeView view, const QelGlContextConfig* config)
{
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return nullptr;
    const Window window = static_cast<Window>(reinterpret_cast<uintptr_t>(view));
    GLXFBConfig fb = Choose(d, config, window);
    // A legacy context: the drawing code relies on the fixed-function
    // pipeline and luminance textures, which core profiles dropped.
    GLXContext context = fb ? glXCreateNewContext(d, fb, GLX_RGBA_TYPE, nullptr, True) : nullptr;
    const int size[] = {GLX_PBUFFER_WIDTH, 1, GLX_PBUFFER_HEIGHT, 1, None};
    GLXPbuffer pbuffer = context ? glXCreatePbuffer(d, fb, size) : 0;
    if (!pbuffer)
    {
        if (context)
            glXDestroyContext(d, context);
        XCloseDisplay(d);
        return nullptr;
    }
    QelGlxKeepDriverLoaded();
    return new QelGlNativeContext{d, fb, context, pbuffer, window, 0, pbuffer, -1};
}

void Destroy(QelGlNativeContext* c)
{
    if (!c)
        return;
    if (glXGetCurrentContext() == c->context)
        glXMakeContextCurrent(c->display, None, None, nullptr);
    glXDestroyContext(c->display, c->context);
    if (c->window)
        glXDestroyWindow(c->display, c->window);
    glXDestroyPbuffer(c->display, c->pbuffer);
    XCloseDisplay(c->display);
    delete c;
}

bool MakeCurrent(QelGlNativeContext* c)
{
    return glXMakeContextCurrent(c->display, c->drawable, c->drawable, c->context) == True;
}

void ClearCurrent(QelGlNativeContext* c)
{
    glXMakeContextCurrent(c->display, None, None, nullptr);
}

// Both forms set the interval of a drawable (the EXT form names it, the MESA
// form takes the current one): set on the pbuffer, it is set again on the
// window when the view is attached.
void ApplySwapInterval(QelGlNativeContext* c)
{
    const char* extensions = glXQueryExtensionsString(c->display, DefaultScreen(c->display));
    if (HasWord(extensions, "GLX_EXT_swap_control"))
    {
        auto f = reinterpret_cast<PFNGLXSWAPINTERVALEXTPROC>(
            glXGetProcAddress(reinterpret_cast<const GLubyte*>("glXSwapIntervalEXT")));
        if (f)
            f(c->display, c->drawable, c->swapInterval);
    }
    else if (HasWord(extensions, "GLX_MESA_swap_control"))
    {
        using SwapIntervalMesa = int (*)(unsigned);
        auto f = reinterpret_cast<SwapIntervalMesa>(
            glXGetProcAddress(reinterpret_cast<const GLubyte*>("glXSwapIntervalMESA")));
        GLXContext previous = glXGetCurrentContext();
        if (f && MakeCurrent(c))
        {
            f(static_cast<unsigned>(c->swapInterval));
            if (previous != c->context)
                ClearCurrent(c);
        }
    }
}

bool AttachView(QelGlNativeContext* c)
{
    if (!c->view)
        return false;
    if (!c->window)
    {
        c->window = glXCreateWindow(c->display, c->config, c->view, nullptr);
        if (!c->window)
            return false;
        c->drawable = c->window;
        if (glXGetCurrentContext() == c->context)
            MakeCurrent(c);
        if (c->swapInterval >= 0)
            ApplySwapInterval(c);
    }
    return true;
}

void SwapBuffers(QelGlNativeContext* c)
{
    glXSwapBuffers(c->display, c->drawable);
}

void Update(QelGlNativeContext*)
{
    // X tells GLX of size changes itself; nothing to pass on.
}

void SetSwapInterval(QelGlNativeContext* c, int32_t interval)
{
    c->swapInterval = interval;
    ApplySwapInterval(c);
}

int32_t GetSamples(QelGlNativeContext* c)
{
    int samples = 0;
    glXGetFBConfigAttrib(c->display, c->config, GLX_SAMPLES, &samples);
    return samples;
}

void* GetProcAddress(const char* name)
{
    return reinterpret_cast<void*>(glXGetProcAddress(reinterpret_cast<const GLubyte*>(name)));
}

void Ortho2D(double left, double right, double bottom, double top)
{
    gluOrtho2D(left, right, bottom, top);
}

const char* ErrorString(uint32_t error)
{
    return reinterpret_cast<const char*>(gluErrorString(error));
}

} // namespace

const QelGlOps kQelGlGlxOps = {
    "glx",  Create,          Destroy,    MakeCurrent,    ClearCurrent, AttachView, SwapBuffers,
    Update, SetSwapInterval, GetSamples, GetProcAddress, Ortho2D,      ErrorString};
