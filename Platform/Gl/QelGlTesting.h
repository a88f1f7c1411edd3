// The stub back end of the OpenGL layer: real GLX contexts underneath, with a
// recording, scriptable layer over the context operations and over the entry
// points that tests need to watch or to steer.
#ifndef QEL_PLATFORM_GL_TESTING_H
#define QEL_PLATFORM_GL_TESTING_H

#include <string>
#include <vector>

#include "QelGl.h"

extern const QelGlOps kQelGlVirtualOps;

// Chooses the stub and forgets every call and every scripted answer.
void QelGlVirtualReset();

// The calls since the last reset or clear, one line each: context operations
// ("create offscreen", "create view", "makeCurrent", "attachView", "swap",
// "swapInterval 1", ...) and entry points ("TexImage2D 1024x512 0x1908",
// "TexSubImage2D 642x360", "PixelStorei 0xcf5 1", "BindBuffer 0x88ec 3",
// "MapBuffer", "RenderbufferStorage 0x88f0 64x32",
// "FramebufferRenderbuffer 0x821a", "TexParameteri 0x2801 0x2601",
// "CheckFramebufferStatus", "DeleteTextures 3", "DeleteBuffers 6",
// "UseProgram 7", "Uniform1f 3 0.125").
std::vector<std::string> QelGlVirtualCalls();
void QelGlVirtualClearCalls();

// GL_MAX_TEXTURE_UNITS and GL_MAX_TEXTURE_IMAGE_UNITS answer this (0: the
// implementation's answer).
void QelGlVirtualSetTextureUnits(int32_t units);
// glCheckFramebufferStatus answers this (0: the implementation's answer).
void QelGlVirtualSetFramebufferStatus(uint32_t status);
// The next glGetError calls answer these, in order, before the real errors.
void QelGlVirtualInjectError(uint32_t error);

#endif
