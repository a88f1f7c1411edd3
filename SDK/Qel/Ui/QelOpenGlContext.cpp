// OpenGL contexts over the platform's OpenGL layer.
#include "QelOpenGlContext.h"

#include <cstdlib>
#include <cstring>

#include "QelUiInternal.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

// Creates OpenGL contexts for a view or off screen, finds out what they support and passes GL
// calls on to the platform's function table. ConstructEx obtains the platform context, and
// Identify makes it current just long enough to read versions and extensions. The off-screen route
// then adds a framebuffer with its renderbuffers. Constructors leave no context current, so
// callers need MakeCurrent before any GL call. The forwarding functions ignore their context
// argument and act on whichever context is current.
const QelGlApi* Gl()
{
    return QelGlGetApi();
}

// Parses one unsigned decimal number at text, the way strtoul does: leading
// blanks skipped, no digits gives 0 and leaves the position where it was.
uint32_t ParseNumber(const char*& text)
{
    char* end = nullptr;
    // The base is fixed at 10, so a leading zero does not mean octal: "08" gives 8.
    const unsigned long value = std::strtoul(text, &end, 10);
    text = end;
    return static_cast<uint32_t>(value);
}

// Needs a current context. The result is null when the table has no GetString or GL gives no
// string, so callers must allow for that.
const char* GlText(GLenum name)
{
    const GLubyte* s = Gl()->GetString ? Gl()->GetString(name) : nullptr;
    return reinterpret_cast<const char*>(s);
}

// Fills in the versions and the extension list and logs a description. The samples field must be
// set beforehand, since it is logged here.
void Identify(QelOpenGlContext* c, bool doubleBuffered)
{
    QelOpenGlContextMakeCurrent(c);
    QelOpenGlVersionConstructFromString(&c->version, GlText(GL_VERSION));
    QelOpenGlVersionConstruct(&c->shadingLanguageVersion);
    const char* shading = nullptr;
    // The shading language query came with OpenGL 2.0, so it is not made on older contexts, which
    // keep 0.0.0.
    if (c->version.major >= 2)
    {
        shading = GlText(GL_SHADING_LANGUAGE_VERSION);
        if (shading)
            QelOpenGlVersionConstructFromString(&c->shadingLanguageVersion, shading);
    }
    c->extensions = GlText(GL_EXTENSIONS);
    // The list is never left null. An empty one makes QelOpenGlContextHasExtension answer false
    // for every name. Otherwise the field keeps GL's own pointer, not a copy.
    if (!c->extensions)
        c->extensions = "";
    const QelLogCategory category = QelUiLogCategory_();
    // Without a listener at this level the remaining queries would be wasted.
    if (QelLogHasListener(QEL_LOG_LEVEL_INFO, category))
    {
        // Formatting a null pointer with %s is undefined, so missing strings are logged as empty.
        auto text = [](const char* s) { return s ? s : ""; };
        QEL_LOG_INFO(category, "Created OpenGL context:");
        QEL_LOG_INFO(category, "Vendor: %s", text(GlText(GL_VENDOR)));
        QEL_LOG_INFO(category, "Renderer: %s", text(GlText(GL_RENDERER)));
        QEL_LOG_INFO(category, "Version: %s", text(GlText(GL_VERSION)));
        if (shading)
            QEL_LOG_INFO(category, "Shading Language Version: %s", shading);
        QEL_LOG_INFO(category, "Extensions:");
        QEL_LOG_TEXT(QEL_LOG_LEVEL_INFO, category, c->extensions);
        QEL_LOG_INFO(category, "%s buffered", doubleBuffered ? "Double" : "Single");
        GLint bits[5] = {};
        const GLenum names[5] = {GL_RED_BITS, GL_GREEN_BITS, GL_BLUE_BITS, GL_DEPTH_BITS,
                                 GL_STENCIL_BITS};
        for (int i = 0; i < 5; ++i)
            Gl()->GetIntegerv(names[i], &bits[i]);
        QEL_LOG_INFO(category, "Color bits: Red = %d, Green = %d, Blue = %d", bits[0], bits[1],
                     bits[2]);
        QEL_LOG_INFO(category, "Depth bits = %d, Stencil bits = %d", bits[3], bits[4]);
        if (QelOpenGlVersionSupports(&c->version, 1, 3))
            QEL_LOG_INFO(category, "Samples = %u", static_cast<unsigned>(c->samples));
    }
    // Whoever uses the context next has to make it current again, as the off-screen constructor
    // does.
    QelOpenGlContextClearCurrent(c);
}

// Adds a renderbuffer of the format at the attachment of the bound
// framebuffer.
void AddRenderbuffer(QelOpenGlContext* c, GLenum format, GLenum attachment, uint32_t width,
                     uint32_t height)
{
    GLuint renderbuffer = 0;
    QelOpenGlContextGenRenderbuffers(c, 1, &renderbuffer);
    // The storage call works on the bound renderbuffer, so the binding has to come first. The
    // attach call names the renderbuffer itself but relies on the framebuffer bound by the caller.
    QelOpenGlContextBindRenderbuffer(c, GL_RENDERBUFFER, renderbuffer);
    QelOpenGlContextRenderbufferStorage(c, GL_RENDERBUFFER, format, static_cast<GLsizei>(width),
                                        static_cast<GLsizei>(height));
    QelOpenGlContextFramebufferRenderbuffer(c, GL_FRAMEBUFFER, attachment, GL_RENDERBUFFER,
                                            renderbuffer);
}

// Gives the log a readable reason; a status without a case of its own ends as "unknown error".
const char* FramebufferProblem(GLenum status)
{
    switch (status)
    {
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT:
        return "bad attachment";
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT:
        return "no attachments";
    case GL_FRAMEBUFFER_UNSUPPORTED:
        return "unsupported combination of formats";
    default:
        return "unknown error";
    }
}

} // namespace

// ---------------------------------------------------------------- version

QelOpenGlVersion* QelOpenGlVersionConstruct(QelOpenGlVersion* version)
{
    *version = {0, 0, 0};
    return version;
}

// Reads up to three numbers: "3.1.2" gives 3, 1 and 2, while "4.1" leaves release at 0. The text
// has to begin with the major number, because no search is made for the first digit: "v2.1" gives
// 0, 2 and 1. Null gives 0.0.0.
QelOpenGlVersion* QelOpenGlVersionConstructFromString(QelOpenGlVersion* version, const char* text)
{
    QelOpenGlVersionConstruct(version);
    if (!text)
        return version;
    // Each number starts one character after the previous one stopped: the
    // separator is skipped whatever it is, so "2.1 Mesa" ends with release 0.
    const char* p = text;
    uint32_t* parts[3] = {&version->major, &version->minor, &version->release};
    for (int i = 0; i < 3; ++i)
    {
        *parts[i] = ParseNumber(p);
        // Stops at the terminator; stepping over it would read past the end of the string. Parts
        // not reached keep the 0 set above.
        if (*p == '\0')
            break;
        ++p;
    }
    return version;
}

// A version is only three numbers, so there is nothing to release.
void QelOpenGlVersionDestruct(QelOpenGlVersion*) {}

uint32_t QelOpenGlVersionGetMajor(const QelOpenGlVersion* version)
{
    return version->major;
}

uint32_t QelOpenGlVersionGetMinor(const QelOpenGlVersion* version)
{
    return version->minor;
}

uint32_t QelOpenGlVersionGetRelease(const QelOpenGlVersion* version)
{
    return version->release;
}

// The minor number counts only when the majors are equal: 2.1 supports 1.3 although 1 is below 3,
// while 1.2 does not. The release is ignored.
bool QelOpenGlVersionSupports(const QelOpenGlVersion* version, uint32_t major, uint32_t minor)
{
    return version->major > major || (version->major == major && version->minor >= minor);
}

// ---------------------------------------------------------------- capabilities

QelOpenGlContextCapabilities* QelOpenGlContextCapabilitiesConstruct(QelOpenGlContextCapabilities* c)
{
    *c = {1, 0, 0, 0};
    return c;
}

QelOpenGlContextCapabilities*
QelOpenGlContextCapabilitiesConstructCopy(QelOpenGlContextCapabilities* c,
                                          const QelOpenGlContextCapabilities* other)
{
    *c = *other;
    return c;
}

QelOpenGlContextCapabilities*
QelOpenGlContextCapabilitiesAssign(QelOpenGlContextCapabilities* c,
                                   const QelOpenGlContextCapabilities* other)
{
    *c = *other;
    return c;
}

void QelOpenGlContextCapabilitiesDestruct(QelOpenGlContextCapabilities*) {}

void QelOpenGlContextCapabilitiesSetDoubleBuffered(QelOpenGlContextCapabilities* c, uint8_t value)
{
    c->doubleBuffered = value;
}

uint8_t QelOpenGlContextCapabilitiesGetDoubleBuffered(const QelOpenGlContextCapabilities* c)
{
    return c->doubleBuffered;
}

void QelOpenGlContextCapabilitiesSetDepthBits(QelOpenGlContextCapabilities* c, int32_t value)
{
    c->depthBits = value;
}

int32_t QelOpenGlContextCapabilitiesGetDepthBits(const QelOpenGlContextCapabilities* c)
{
    return c->depthBits;
}

void QelOpenGlContextCapabilitiesSetStencilBits(QelOpenGlContextCapabilities* c, int32_t value)
{
    c->stencilBits = value;
}

int32_t QelOpenGlContextCapabilitiesGetStencilBits(const QelOpenGlContextCapabilities* c)
{
    return c->stencilBits;
}

void QelOpenGlContextCapabilitiesSetMultisample(QelOpenGlContextCapabilities* c, uint8_t value)
{
    c->multisample = value;
}

uint8_t QelOpenGlContextCapabilitiesGetMultisample(const QelOpenGlContextCapabilities* c)
{
    return c->multisample;
}

// ---------------------------------------------------------------- context

QelOpenGlContext* QelOpenGlContextConstruct(QelOpenGlContext* c, const QelNativeView* view,
                                            QelAllocator* allocator)
{
    QelOpenGlContextCapabilities capabilities;
    // The defaults are read only during the call below, so a local record is enough.
    QelOpenGlContextCapabilitiesConstruct(&capabilities);
    return QelOpenGlContextConstructEx(c, view, &capabilities, allocator);
}

// Returns c whether or not a context was created, so callers must test c->context, not the result.
// The capabilities must not be null.
QelOpenGlContext* QelOpenGlContextConstructEx(QelOpenGlContext* c, const QelNativeView* view,
                                              const QelOpenGlContextCapabilities* capabilities,
                                              QelAllocator* allocator)
{
    const QelGlOps* ops = QelGlPlatformGetOps();
    const QelGlContextConfig config = {capabilities->doubleBuffered != 0, capabilities->depthBits,
                                       capabilities->stencilBits, capabilities->multisample != 0};
    // Clearing first gives a failed creation its null context and 0.0.0 versions, and marks the
    // view as not yet attached.
    std::memset(c, 0, sizeof(*c));
    // The view pointer itself may be null, as it is for off-screen use; the stored view is then
    // null and buffer swaps skip attaching.
    c->view = view ? *view : nullptr;
    c->allocator = allocator;
    c->extensions = "";
    c->context = ops->create(c->view, &config);
    if (!c->context)
    {
        // The platform gave no context: the record stays usable for
        // destruction and reports version 0.0.0.
        QEL_LOG_ERROR(QelUiLogCategory_(), "Unable to create an OpenGL context");
        return c;
    }
    // Swaps wait for the display refresh: the renderers pace on it.
    ops->setSwapInterval(c->context, 1);
    // Read before Identify, which logs the number.
    c->samples = ops->getSamples(c->context);
    Identify(c, config.doubleBuffered);
    return c;
}

// Unlike QelOpenGlContextConstructEx, this returns null on every failure, after destructing the
// record. On success the context holds a complete framebuffer but is not current.
QelOpenGlContext* QelOpenGlContextConstructOffScreen(QelOpenGlContext* c, uint32_t width,
                                                     uint32_t height,
                                                     const QelOpenGlContextCapabilities* caps,
                                                     QelAllocator* allocator)
{
    if (!QelOpenGlContextConstructEx(c, nullptr, caps, allocator))
        return nullptr;
    if (!c->context)
    {
        QelOpenGlContextDestruct(c);
        return nullptr;
    }
    // Framebuffer objects are part of OpenGL from 3.0 on; a 2.1 context passes only if it lists
    // the extension.
    if (!(c->version.major > 2 || QelOpenGlContextHasExtension(c, "GL_ARB_framebuffer_object")))
    {
        QelLogDoFormatted_(QEL_LOG_LEVEL_ERROR, QelUiLogCategory_(), __FILE__, __LINE__,
                           "QelOpenGlContextAttachFrameBuffer",
                           "Frame buffer not available: Version %u.%u", c->version.major,
                           c->version.minor);
        QelOpenGlContextDestruct(c);
        return nullptr;
    }
    // Needed because Identify left no context current, and the GL calls below act on the current
    // one.
    QelOpenGlContextMakeCurrent(c);
    GLuint framebuffer = 0;
    QelOpenGlContextGenFramebuffers(c, 1, &framebuffer);
    // This binding is context state and is not undone here, so later drawing lands in the
    // framebuffer whenever the context is made current.
    QelOpenGlContextBindFramebuffer(c, GL_FRAMEBUFFER, framebuffer);
    AddRenderbuffer(c, GL_RGBA, GL_COLOR_ATTACHMENT0, width, height);
    // A stencil request brings a combined depth and stencil buffer, whatever depthBits says: 0
    // depth and 8 stencil bits still give 24 and 8. Depth alone is added only without stencil, and
    // with both at 0 there is just the colour buffer.
    if (caps->stencilBits != 0)
        AddRenderbuffer(c, GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL_ATTACHMENT, width, height);
    else if (caps->depthBits != 0) // 24 bits as asked, not the 16 of GL_DEPTH_COMPONENT16
        AddRenderbuffer(c, GL_DEPTH_COMPONENT24, GL_DEPTH_ATTACHMENT, width, height);
    // The status must be asked for while the context is still current; the result is kept so that
    // the context can be cleared before a failure is handled.
    const GLenum status = QelOpenGlContextCheckFramebufferStatus(c, GL_FRAMEBUFFER);
    const bool complete = status == GL_FRAMEBUFFER_COMPLETE;
    if (!complete && QelLogHasListener_(QEL_LOG_LEVEL_ERROR, QelUiLogCategory_()))
        QelLogDoFormatted_(QEL_LOG_LEVEL_ERROR, QelUiLogCategory_(), __FILE__, __LINE__,
                           "QelOpenGlContextAttachFrameBuffer",
                           "Failed to make complete framebuffer object: %s",
                           FramebufferProblem(status));
    QelOpenGlContextClearCurrent(c);
    if (!complete)
    {
        QelOpenGlContextDestruct(c);
        return nullptr;
    }
    // The renderbuffers above have plain, single-sample storage, so this replaces the count
    // reported by the platform.
    c->samples = 1;
    return c;
}

// Releases only the platform context. As the pointer is set to null afterwards, a second call does
// nothing, and a record whose creation failed can be passed too.
void QelOpenGlContextDestruct(QelOpenGlContext* c)
{
    if (c->context)
        QelGlPlatformGetOps()->destroy(c->context);
    c->context = nullptr;
}

const QelOpenGlVersion* QelOpenGlContextGetVersion(const QelOpenGlContext* c)
{
    return &c->version;
}

const QelOpenGlVersion* QelOpenGlContextGetShaderLanguageVersion(const QelOpenGlContext* c)
{
    return &c->shadingLanguageVersion;
}

// A record without a platform context must not get here, whereas clearing, swapping and updating
// accept one.
void QelOpenGlContextMakeCurrent(QelOpenGlContext* c)
{
    QEL_ASSERT(c->context != NULL);
    QelGlPlatformGetOps()->makeCurrent(c->context);
}

// The result is true in each case, even when there is no context to clear.
bool QelOpenGlContextClearCurrent(QelOpenGlContext* c)
{
    if (c->context)
        QelGlPlatformGetOps()->clearCurrent(c->context);
    return true;
}

bool QelOpenGlContextSwapBuffers(QelOpenGlContext* c)
{
    const QelGlOps* ops = QelGlPlatformGetOps();
    if (!c->context)
        return true;
    // The view is attached at the first swap, not at construction. While attachView fails,
    // viewAttached stays 0 and the next swap tries again; the buffers are swapped either way.
    if (!c->viewAttached && c->view && ops->attachView(c->context))
        c->viewAttached = 1;
    ops->swapBuffers(c->context);
    return true;
}

bool QelOpenGlContextUpdate(QelOpenGlContext* c)
{
    if (c->context)
        QelGlPlatformGetOps()->update(c->context);
    return true;
}

// Finds whole names only. Looking for "GL_EXT_texture" in "GL_EXT_texture3D GL_EXT_texture", the
// first hit is followed by '3' and is rejected, and the second ends the list and counts.
bool QelOpenGlContextHasExtension(const QelOpenGlContext* c, const char* name)
{
    const char* list = c->extensions;
    const size_t n = std::strlen(name);
    // An empty name has to be refused: strstr would find it everywhere and p + n would not
    // advance, so the loop could run forever.
    if (!list || n == 0)
        return false;
    for (const char* p = std::strstr(list, name); p; p = std::strstr(p + n, name))
    {
        // The test for the list's start comes first, so that p[-1] is not read before the string.
        if ((p == list || p[-1] == ' ') && (p[n] == '\0' || p[n] == ' '))
            return true;
    }
    return false;
}

// Compiles one shader from count pieces of source. The shader's name is stored even when false is
// returned, so the caller still has it to delete. The context must be current.
bool QelOpenGlContextBuildShaderEx(QelOpenGlContext* c, GLuint* shader, GLenum type,
                                   const char* const* sources, GLsizei count)
{
    *shader = QelOpenGlContextCreateShader(c, type);
    // Null lengths tell GL that every source string ends with a zero byte.
    QelOpenGlContextShaderSource(c, *shader, count, sources, nullptr);
    QelOpenGlContextCompileShader(c, *shader);
    GLint compiled = 0;
    QelOpenGlContextGetShaderiv(c, *shader, GL_COMPILE_STATUS, &compiled);
    if (compiled)
        return true;
    GLint length = 0;
    QelOpenGlContextGetShaderiv(c, *shader, GL_INFO_LOG_LENGTH, &length);
    // GL counts the terminator in this length, so no byte is added. If it reports 0, one byte
    // remains for an empty string.
    const size_t size = length > 0 ? static_cast<size_t>(length) : 1;
    // If this allocation fails, the message is lost but the result is still false.
    auto* log = static_cast<char*>(QelAllocatorAllocate(c->allocator, size));
    if (log)
    {
        // Makes the buffer a valid string even if GL writes nothing into it.
        log[0] = '\0';
        QelOpenGlContextGetShaderInfoLog(c, *shader, static_cast<GLsizei>(size), nullptr, log);
        QEL_LOG_ERROR(QelUiLogCategory_(), "Error loading shader: %s", log);
        QelAllocatorDeallocate(c->allocator, log, size);
    }
    return false;
}

bool QelOpenGlContextBuildShader(QelOpenGlContext* c, GLuint* shader, GLenum type,
                                 const char* source)
{
    return QelOpenGlContextBuildShaderEx(c, shader, type, &source, 1);
}

// The shaders must already be attached and the context current. A program that fails to link is
// not deleted here; the caller keeps it.
bool QelOpenGlContextLinkProgramAndCheck(QelOpenGlContext* c, GLuint program)
{
    QelOpenGlContextLinkProgram(c, program);
    GLint linked = 0;
    QelOpenGlContextGetProgramiv(c, program, GL_LINK_STATUS, &linked);
    if (linked)
        return true;
    GLint length = 0;
    QelOpenGlContextGetProgramiv(c, program, GL_INFO_LOG_LENGTH, &length);
    // With no log there is nothing to fetch, so the failure gets a message of its own.
    if (length == 0)
    {
        QEL_LOG_ERROR(QelUiLogCategory_(), "Error linking program. No log available");
        return false;
    }
    // A length of 0 has returned above, so the fallback to 1 covers only a negative one.
    const size_t size = static_cast<size_t>(length > 0 ? length : 1);
    auto* log = static_cast<char*>(QelAllocatorAllocate(c->allocator, size));
    if (log)
    {
        log[0] = '\0';
        QelOpenGlContextGetProgramInfoLog(c, program, static_cast<GLsizei>(size), nullptr, log);
        QEL_LOG_ERROR(QelUiLogCategory_(), "Error linking program: %s", log);
        QelAllocatorDeallocate(c->allocator, log, size);
    }
    return false;
}

void QelOpenGlContextBlendOver()
{
    const QelGlApi* gl = Gl();
    if (gl->BlendFuncSeparate)
        gl->BlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE);
    else
        gl->BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

// ---------------------------------------------------------------- forwarding

#define QEL_GL_FORWARD(result, name, parameters, arguments)                                        \
    result QelOpenGlContext##name(QelOpenGlContext*, QEL_GL_UNPAREN parameters)                    \
    {                                                                                              \
        return static_cast<result>(Gl()->name arguments);                                          \
    }
// Strips the parentheses from a parameter list, which needs them so that its commas do not split
// it into several macro arguments. It may stand after QEL_GL_FORWARD, as macros are expanded where
// they are used.
#define QEL_GL_UNPAREN(...) __VA_ARGS__

// The BindBuffer line becomes QelOpenGlContextBindBuffer(QelOpenGlContext*, GLenum t, GLuint b),
// which calls Gl()->BindBuffer(t, b). The cast turns results into the declared type, such as bool
// for UnmapBuffer, and also allows void. Table entries are not tested for null, so callers must
// know that the context offers the function.
QEL_GL_FORWARD(void, ActiveTexture, (GLenum t), (t))
QEL_GL_FORWARD(void, GenBuffers, (GLsizei n, GLuint* b), (n, b))
QEL_GL_FORWARD(void, DeleteBuffers, (GLsizei n, const GLuint* b), (n, b))
QEL_GL_FORWARD(void, BindBuffer, (GLenum t, GLuint b), (t, b))
QEL_GL_FORWARD(void, BufferData, (GLenum t, GLsizeiptr s, const void* d, GLenum u), (t, s, d, u))
QEL_GL_FORWARD(void, BufferSubData, (GLenum t, GLintptr o, GLsizeiptr s, const void* d),
               (t, o, s, d))
QEL_GL_FORWARD(void, GetBufferParameteriv, (GLenum t, GLenum n, GLint* v), (t, n, v))
QEL_GL_FORWARD(void*, MapBuffer, (GLenum t, GLenum a), (t, a))
QEL_GL_FORWARD(bool, UnmapBuffer, (GLenum t), (t))
QEL_GL_FORWARD(GLuint, CreateShader, (GLenum t), (t))
QEL_GL_FORWARD(void, DeleteShader, (GLuint s), (s))
QEL_GL_FORWARD(void, ShaderSource, (GLuint s, GLsizei n, const GLchar* const* t, const GLint* l),
               (s, n, t, l))
QEL_GL_FORWARD(void, CompileShader, (GLuint s), (s))
QEL_GL_FORWARD(void, GetShaderiv, (GLuint s, GLenum n, GLint* v), (s, n, v))
QEL_GL_FORWARD(void, GetShaderInfoLog, (GLuint s, GLsizei n, GLsizei* l, GLchar* t), (s, n, l, t))
QEL_GL_FORWARD(void, GetShaderSource, (GLuint s, GLsizei n, GLsizei* l, GLchar* t), (s, n, l, t))
GLuint QelOpenGlContextCreateProgram(QelOpenGlContext*)
{
    // Written by hand because an empty parameter list would leave the macro with a stray comma
    // after the context parameter.
    return Gl()->CreateProgram();
}
// Like the rest of the list, this keeps GL's own argument order and adds no error check; failures
// show up only through GL's own queries.
QEL_GL_FORWARD(void, DeleteProgram, (GLuint p), (p))
QEL_GL_FORWARD(void, AttachShader, (GLuint p, GLuint s), (p, s))
QEL_GL_FORWARD(void, DetachShader, (GLuint p, GLuint s), (p, s))
QEL_GL_FORWARD(void, LinkProgram, (GLuint p), (p))
QEL_GL_FORWARD(void, UseProgram, (GLuint p), (p))
QEL_GL_FORWARD(void, GetProgramiv, (GLuint p, GLenum n, GLint* v), (p, n, v))
QEL_GL_FORWARD(void, GetProgramInfoLog, (GLuint p, GLsizei n, GLsizei* l, GLchar* t), (p, n, l, t))
QEL_GL_FORWARD(void, BindAttribLocation, (GLuint p, GLuint i, const GLchar* n), (p, i, n))
QEL_GL_FORWARD(void, VertexAttribPointer,
               (GLuint i, GLint s, GLenum t, GLboolean n, GLsizei st, const void* p),
               (i, s, t, n, st, p))
QEL_GL_FORWARD(void, EnableVertexAttribArray, (GLuint i), (i))
QEL_GL_FORWARD(void, DisableVertexAttribArray, (GLuint i), (i))
QEL_GL_FORWARD(GLint, GetUniformLocation, (GLuint p, const GLchar* n), (p, n))
QEL_GL_FORWARD(void, Uniform1i, (GLint l, GLint a), (l, a))
QEL_GL_FORWARD(void, Uniform2i, (GLint l, GLint a, GLint b), (l, a, b))
QEL_GL_FORWARD(void, Uniform3i, (GLint l, GLint a, GLint b, GLint c), (l, a, b, c))
QEL_GL_FORWARD(void, Uniform4i, (GLint l, GLint a, GLint b, GLint c, GLint d), (l, a, b, c, d))
QEL_GL_FORWARD(void, Uniform1f, (GLint l, GLfloat a), (l, a))
QEL_GL_FORWARD(void, Uniform2f, (GLint l, GLfloat a, GLfloat b), (l, a, b))
QEL_GL_FORWARD(void, Uniform3f, (GLint l, GLfloat a, GLfloat b, GLfloat c), (l, a, b, c))
QEL_GL_FORWARD(void, Uniform4f, (GLint l, GLfloat a, GLfloat b, GLfloat c, GLfloat d),
               (l, a, b, c, d))
QEL_GL_FORWARD(void, Uniform1iv, (GLint l, GLsizei n, const GLint* v), (l, n, v))
QEL_GL_FORWARD(void, Uniform2iv, (GLint l, GLsizei n, const GLint* v), (l, n, v))
QEL_GL_FORWARD(void, Uniform3iv, (GLint l, GLsizei n, const GLint* v), (l, n, v))
QEL_GL_FORWARD(void, Uniform4iv, (GLint l, GLsizei n, const GLint* v), (l, n, v))
QEL_GL_FORWARD(void, Uniform1fv, (GLint l, GLsizei n, const GLfloat* v), (l, n, v))
QEL_GL_FORWARD(void, Uniform2fv, (GLint l, GLsizei n, const GLfloat* v), (l, n, v))
QEL_GL_FORWARD(void, Uniform3fv, (GLint l, GLsizei n, const GLfloat* v), (l, n, v))
QEL_GL_FORWARD(void, Uniform4fv, (GLint l, GLsizei n, const GLfloat* v), (l, n, v))
QEL_GL_FORWARD(void, UniformMatrix2fv, (GLint l, GLsizei n, GLboolean t, const GLfloat* v),
               (l, n, t, v))
QEL_GL_FORWARD(void, UniformMatrix3fv, (GLint l, GLsizei n, GLboolean t, const GLfloat* v),
               (l, n, t, v))
QEL_GL_FORWARD(void, UniformMatrix4fv, (GLint l, GLsizei n, GLboolean t, const GLfloat* v),
               (l, n, t, v))
QEL_GL_FORWARD(void, GenFramebuffers, (GLsizei n, GLuint* f), (n, f))
QEL_GL_FORWARD(void, BindFramebuffer, (GLenum t, GLuint f), (t, f))
QEL_GL_FORWARD(GLenum, CheckFramebufferStatus, (GLenum t), (t))
QEL_GL_FORWARD(void, GenRenderbuffers, (GLsizei n, GLuint* r), (n, r))
QEL_GL_FORWARD(void, BindRenderbuffer, (GLenum t, GLuint r), (t, r))
QEL_GL_FORWARD(void, FramebufferRenderbuffer, (GLenum t, GLenum a, GLenum rt, GLuint r),
               (t, a, rt, r))
QEL_GL_FORWARD(void, RenderbufferStorage, (GLenum t, GLenum f, GLsizei w, GLsizei h), (t, f, w, h))
