#pragma once
// What the font-file fuzz target checks, shared with the test that replays
// its corpus: any bytes load or are refused without a fault, and every glyph
// of a loaded font can be asked for.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "SDK/Qel/Ui/QelFont.h"
#include "SDK/Qel/Ui/QelWindow.h"

namespace fontfuzz
{

inline bool CheckFontFile(const uint8_t* data, size_t size)
{
    static const bool initialised = QelUiInitialize();
    if (!initialised)
        return false;
    const char* tmp = getenv("TMPDIR");
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/qel-font-fuzz-" +
                             std::to_string(getpid()) + ".zef";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool written = std::fwrite(data, 1, size, f) == size;
    std::fclose(f);
    if (!written)
        return false;
    QelFont font;
    if (QelFontConstruct(&font, path.c_str(), 0, QelMallocAllocatorGet()))
    {
        const QelFontImpl* impl = QelFontGetImplConst(&font);
        for (int page = 0; page < QEL_FONT_PAGES; ++page)
            for (int slot = 0; impl->pages[page] && slot < QEL_FONT_PAGE_SIZE; ++slot)
            {
                const uint32_t code = static_cast<uint32_t>(page * QEL_FONT_PAGE_SIZE + slot);
                const QelFontGlyph* g = QelFontGetGlyph(&font, code);
                // An outline holds whole triangles.
                if (g && g->outlineSize % 6 != 0)
                    return false;
                QelFontGetGlyphMetrics(&font, code);
            }
        QelFontDestruct(&font);
    }
    unlink(path.c_str());
    return true;
}

} // namespace fontfuzz
