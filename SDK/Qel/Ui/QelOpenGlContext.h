/*
 * Wraps an OpenGL context as a plain record with free functions that take it as their first
 * argument. Callers supply the storage; a Construct function fills it for a view or for off-screen
 * drawing, and Destruct ends its use. A frame runs from QelOpenGlContextMakeCurrent through the
 * drawing calls to QelOpenGlContextSwapBuffers and QelOpenGlContextClearCurrent. The version in
 * the record steers its users: the renderer takes a fixed-function path below 2.0, and the font
 * cache uses display lists up to 1.4. The forwarding functions act on whatever context is current
 * on the calling thread.
 */
#pragma once
// One OpenGL context, for a window's view or for drawing off screen into a
// framebuffer object, with the version, shading-language version and
// extensions it reports. A context belongs to one drawing thread at a time:
// every drawing sequence makes it current first and clears it last.
#include <cstdint>

#include "Platform/Gl/QelGl.h"
#include "SDK/Qel/Os/QelAllocator.h"

// The parts are numbers, not digits of a decimal fraction, and major outranks minor: 2.0 is at
// least 1.5 although its minor is smaller.
struct QelOpenGlVersion
{
    uint32_t major;
    uint32_t minor;
    uint32_t release;
};

QelOpenGlVersion* QelOpenGlVersionConstruct(QelOpenGlVersion* version);
// "major.minor.release" with anything after it; missing parts are 0.
QelOpenGlVersion* QelOpenGlVersionConstructFromString(QelOpenGlVersion* version, const char* text);
void QelOpenGlVersionDestruct(QelOpenGlVersion* version);
uint32_t QelOpenGlVersionGetMajor(const QelOpenGlVersion* version);
uint32_t QelOpenGlVersionGetMinor(const QelOpenGlVersion* version);
uint32_t QelOpenGlVersionGetRelease(const QelOpenGlVersion* version);
// At least major.minor.
bool QelOpenGlVersionSupports(const QelOpenGlVersion* version, uint32_t major, uint32_t minor);

// What a caller asks for when a context is made; it goes by const pointer into the Ex and
// off-screen constructors.
struct QelOpenGlContextCapabilities
{
    uint8_t doubleBuffered; // default 1
    int32_t depthBits;
    int32_t stencilBits;
    uint8_t multisample;
};

QelOpenGlContextCapabilities*
QelOpenGlContextCapabilitiesConstruct(QelOpenGlContextCapabilities* c);
QelOpenGlContextCapabilities*
QelOpenGlContextCapabilitiesConstructCopy(QelOpenGlContextCapabilities* c,
                                          const QelOpenGlContextCapabilities* other);
QelOpenGlContextCapabilities*
QelOpenGlContextCapabilitiesAssign(QelOpenGlContextCapabilities* c,
                                   const QelOpenGlContextCapabilities* other);
void QelOpenGlContextCapabilitiesDestruct(QelOpenGlContextCapabilities* c);
void QelOpenGlContextCapabilitiesSetDoubleBuffered(QelOpenGlContextCapabilities* c, uint8_t value);
uint8_t QelOpenGlContextCapabilitiesGetDoubleBuffered(const QelOpenGlContextCapabilities* c);
void QelOpenGlContextCapabilitiesSetDepthBits(QelOpenGlContextCapabilities* c, int32_t value);
int32_t QelOpenGlContextCapabilitiesGetDepthBits(const QelOpenGlContextCapabilities* c);
void QelOpenGlContextCapabilitiesSetStencilBits(QelOpenGlContextCapabilities* c, int32_t value);
int32_t QelOpenGlContextCapabilitiesGetStencilBits(const QelOpenGlContextCapabilities* c);
void QelOpenGlContextCapabilitiesSetMultisample(QelOpenGlContextCapabilities* c, uint8_t value);
uint8_t QelOpenGlContextCapabilitiesGetMultisample(const QelOpenGlContextCapabilities* c);

// Embedded by value in its user, as the renderer does, so pointers to it, such as the one each
// font cache keeps, hold only while that owner stays in place.
struct QelOpenGlContext
{
    // The renderer hands this straight to the platform's makeCurrent when it needs to know whether
    // the switch worked, because QelOpenGlContextMakeCurrent returns nothing.
    QelGlNativeContext* context; // NULL: none
    QelNativeView view;          // NULL: off screen
    uint8_t viewAttached;
    // The renderer reads the major part directly after construction: 1.5 selects fixed-function
    // drawing, 2.0 and above the shader programs.
    QelOpenGlVersion version;
    QelOpenGlVersion shadingLanguageVersion; // 0.0.0 below 2.0
    // Must not be freed or changed here. Search it through QelOpenGlContextHasExtension, since a
    // plain substring search would also match a longer name that starts the same way.
    const char* extensions;                  // owned by the implementation
    int32_t samples;
    QelAllocator* allocator;
};

// view: pointer to the view, or NULL for a context without one.
QelOpenGlContext* QelOpenGlContextConstruct(QelOpenGlContext* c, const QelNativeView* view,
                                            QelAllocator* allocator);
QelOpenGlContext* QelOpenGlContextConstructEx(QelOpenGlContext* c, const QelNativeView* view,
                                              const QelOpenGlContextCapabilities* capabilities,
                                              QelAllocator* allocator);
// Draws into a framebuffer object of width x height, left bound. NULL when
// the implementation has no framebuffer objects or the buffer is incomplete.
QelOpenGlContext* QelOpenGlContextConstructOffScreen(QelOpenGlContext* c, uint32_t width,
                                                     uint32_t height,
                                                     const QelOpenGlContextCapabilities* caps,
                                                     QelAllocator* allocator);
// Objects made in the context have to be deleted before this, while it is still current. The
// renderer deletes its textures, buffers and programs, clears the current context and then calls
// this.
void QelOpenGlContextDestruct(QelOpenGlContext* c);
// The font cache reads this once, when it is constructed, to choose between display lists and
// vertex buffers, so the context must be fully constructed before a cache is made on it.
const QelOpenGlVersion* QelOpenGlContextGetVersion(const QelOpenGlContext* c);
const QelOpenGlVersion* QelOpenGlContextGetShaderLanguageVersion(const QelOpenGlContext* c);

// Gives no sign of failure. Code that must react to one calls the platform's makeCurrent itself,
// as QelOpenGlRendererRenderImage does.
void QelOpenGlContextMakeCurrent(QelOpenGlContext* c);
bool QelOpenGlContextClearCurrent(QelOpenGlContext* c);
// Ends a frame. The renderer also calls it once during construction, before there is any picture,
// because the view is drawn into from the first swap on.
bool QelOpenGlContextSwapBuffers(QelOpenGlContext* c);
// The renderer calls this for each frame, after the context is made current and before it clears
// the buffer.
bool QelOpenGlContextUpdate(QelOpenGlContext* c);
// The name is one of the blank-separated words of the extension string.
bool QelOpenGlContextHasExtension(const QelOpenGlContext* c, const char* name);
// The sources are compiled as one text in the order given, so short "#define" lines can go ahead
// of a shared body. The renderer passes three strings this way to get four variants of one
// fragment shader.
bool QelOpenGlContextBuildShaderEx(QelOpenGlContext* c, GLuint* shader, GLenum type,
                                   const char* const* sources, GLsizei count);
bool QelOpenGlContextBuildShader(QelOpenGlContext* c, GLuint* shader, GLenum type,
                                 const char* source);
// Attribute locations have to be bound before this call, because a link fixes them in the program.
bool QelOpenGlContextLinkProgramAndCheck(QelOpenGlContext* c, GLuint program);

// Forwarding operations: the context is ignored, the rest goes unchanged to
// the entry point of the same name.
// Blending that lays a colour over what is drawn by its alpha and leaves
// the buffer's own alpha as it is (opaque), so that a read-back picture
// stays opaque under labels and fades.
void QelOpenGlContextBlendOver();
// Selects the unit that later texture binds and uploads act on. The renderer returns to
// GL_TEXTURE0 after using another unit, and its label code relies on that.
void QelOpenGlContextActiveTexture(QelOpenGlContext* c, GLenum texture);
void QelOpenGlContextGenBuffers(QelOpenGlContext* c, GLsizei n, GLuint* buffers);
void QelOpenGlContextDeleteBuffers(QelOpenGlContext* c, GLsizei n, const GLuint* buffers);
// Buffer 0 unbinds. While another buffer is bound to GL_ARRAY_BUFFER, the pointer arguments of
// vertex array calls count as byte offsets into it and not as addresses.
void QelOpenGlContextBindBuffer(QelOpenGlContext* c, GLenum target, GLuint buffer);
// Replaces the whole store of the bound buffer, so the size may differ from the one before; the
// data is copied before the call returns.
void QelOpenGlContextBufferData(QelOpenGlContext* c, GLenum target, GLsizeiptr size,
                                const void* data, GLenum usage);
// Changes part of an existing store: offset plus size must stay inside what
// QelOpenGlContextBufferData allocated.
void QelOpenGlContextBufferSubData(QelOpenGlContext* c, GLenum target, GLintptr offset,
                                   GLsizeiptr size, const void* data);
void QelOpenGlContextGetBufferParameteriv(QelOpenGlContext* c, GLenum target, GLenum name,
                                          GLint* value);
// The buffer must be unmapped again before it is used for drawing.
void* QelOpenGlContextMapBuffer(QelOpenGlContext* c, GLenum target, GLenum access);
// False means the contents were lost while mapped and have to be written again.
bool QelOpenGlContextUnmapBuffer(QelOpenGlContext* c, GLenum target);
GLuint QelOpenGlContextCreateShader(QelOpenGlContext* c, GLenum type);
// A shader still attached to a program is only marked, and goes once no program holds it.
void QelOpenGlContextDeleteShader(QelOpenGlContext* c, GLuint shader);
// With NULL lengths each source is taken up to its terminating zero.
void QelOpenGlContextShaderSource(QelOpenGlContext* c, GLuint shader, GLsizei count,
                                  const GLchar* const* sources, const GLint* lengths);
void QelOpenGlContextCompileShader(QelOpenGlContext* c, GLuint shader);
void QelOpenGlContextGetShaderiv(QelOpenGlContext* c, GLuint shader, GLenum name, GLint* value);
void QelOpenGlContextGetShaderInfoLog(QelOpenGlContext* c, GLuint shader, GLsizei size,
                                      GLsizei* length, GLchar* log);
void QelOpenGlContextGetShaderSource(QelOpenGlContext* c, GLuint shader, GLsizei size,
                                     GLsizei* length, GLchar* source);
GLuint QelOpenGlContextCreateProgram(QelOpenGlContext* c);
void QelOpenGlContextDeleteProgram(QelOpenGlContext* c, GLuint program);
void QelOpenGlContextAttachShader(QelOpenGlContext* c, GLuint program, GLuint shader);
void QelOpenGlContextDetachShader(QelOpenGlContext* c, GLuint program, GLuint shader);
void QelOpenGlContextLinkProgram(QelOpenGlContext* c, GLuint program);
// The uniform functions below write to the program chosen here, so it has to be selected before
// they are called.
void QelOpenGlContextUseProgram(QelOpenGlContext* c, GLuint program);
void QelOpenGlContextGetProgramiv(QelOpenGlContext* c, GLuint program, GLenum name, GLint* value);
void QelOpenGlContextGetProgramInfoLog(QelOpenGlContext* c, GLuint program, GLsizei size,
                                       GLsizei* length, GLchar* log);
// Takes effect at the next link, not in a program that is already linked.
void QelOpenGlContextBindAttribLocation(QelOpenGlContext* c, GLuint program, GLuint index,
                                        const GLchar* name);
// The buffer bound to GL_ARRAY_BUFFER is recorded with the attribute at this call. Binding another
// one afterwards does not redirect it, which lets the renderer keep noise coordinates and quad
// corners in separate buffers.
void QelOpenGlContextVertexAttribPointer(QelOpenGlContext* c, GLuint index, GLint size, GLenum type,
                                         GLboolean normalized, GLsizei stride, const void* pointer);
void QelOpenGlContextEnableVertexAttribArray(QelOpenGlContext* c, GLuint index);
void QelOpenGlContextDisableVertexAttribArray(QelOpenGlContext* c, GLuint index);
// Gives -1 for a name the linked program does not use. Setting a uniform at -1 is silently
// ignored, so callers need no test of their own.
GLint QelOpenGlContextGetUniformLocation(QelOpenGlContext* c, GLuint program, const GLchar* name);
void QelOpenGlContextUniform1i(QelOpenGlContext* c, GLint location, GLint v0);
void QelOpenGlContextUniform2i(QelOpenGlContext* c, GLint location, GLint v0, GLint v1);
void QelOpenGlContextUniform3i(QelOpenGlContext* c, GLint location, GLint v0, GLint v1, GLint v2);
void QelOpenGlContextUniform4i(QelOpenGlContext* c, GLint location, GLint v0, GLint v1, GLint v2,
                               GLint v3);
void QelOpenGlContextUniform1f(QelOpenGlContext* c, GLint location, GLfloat v0);
void QelOpenGlContextUniform2f(QelOpenGlContext* c, GLint location, GLfloat v0, GLfloat v1);
void QelOpenGlContextUniform3f(QelOpenGlContext* c, GLint location, GLfloat v0, GLfloat v1,
                               GLfloat v2);
void QelOpenGlContextUniform4f(QelOpenGlContext* c, GLint location, GLfloat v0, GLfloat v1,
                               GLfloat v2, GLfloat v3);
// In the vector forms n counts array elements, not numbers: one vec4 is n = 1 with four values
// behind v.
void QelOpenGlContextUniform1iv(QelOpenGlContext* c, GLint location, GLsizei n, const GLint* v);
void QelOpenGlContextUniform2iv(QelOpenGlContext* c, GLint location, GLsizei n, const GLint* v);
void QelOpenGlContextUniform3iv(QelOpenGlContext* c, GLint location, GLsizei n, const GLint* v);
void QelOpenGlContextUniform4iv(QelOpenGlContext* c, GLint location, GLsizei n, const GLint* v);
void QelOpenGlContextUniform1fv(QelOpenGlContext* c, GLint location, GLsizei n, const GLfloat* v);
void QelOpenGlContextUniform2fv(QelOpenGlContext* c, GLint location, GLsizei n, const GLfloat* v);
void QelOpenGlContextUniform3fv(QelOpenGlContext* c, GLint location, GLsizei n, const GLfloat* v);
void QelOpenGlContextUniform4fv(QelOpenGlContext* c, GLint location, GLsizei n, const GLfloat* v);
// With transpose GL_FALSE the matrices are read column by column. In a 4 x 4 matrix the
// translation is then at indices 12 and 13, where the renderer writes it.
void QelOpenGlContextUniformMatrix2fv(QelOpenGlContext* c, GLint location, GLsizei n,
                                      GLboolean transpose, const GLfloat* v);
void QelOpenGlContextUniformMatrix3fv(QelOpenGlContext* c, GLint location, GLsizei n,
                                      GLboolean transpose, const GLfloat* v);
void QelOpenGlContextUniformMatrix4fv(QelOpenGlContext* c, GLint location, GLsizei n,
                                      GLboolean transpose, const GLfloat* v);
void QelOpenGlContextGenFramebuffers(QelOpenGlContext* c, GLsizei n, GLuint* framebuffers);
void QelOpenGlContextBindFramebuffer(QelOpenGlContext* c, GLenum target, GLuint framebuffer);
// Anything but GL_FRAMEBUFFER_COMPLETE means that drawing into the bound framebuffer will not
// work.
GLenum QelOpenGlContextCheckFramebufferStatus(QelOpenGlContext* c, GLenum target);
void QelOpenGlContextGenRenderbuffers(QelOpenGlContext* c, GLsizei n, GLuint* renderbuffers);
void QelOpenGlContextBindRenderbuffer(QelOpenGlContext* c, GLenum target, GLuint renderbuffer);
void QelOpenGlContextFramebufferRenderbuffer(QelOpenGlContext* c, GLenum target, GLenum attachment,
                                             GLenum renderbufferTarget, GLuint renderbuffer);
void QelOpenGlContextRenderbufferStorage(QelOpenGlContext* c, GLenum target, GLenum format,
                                         GLsizei width, GLsizei height);
