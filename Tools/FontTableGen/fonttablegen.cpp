// Generates the built-in glyph table of the user interface's fonts and font
// files in the same glyph form: each glyph of DejaVu Sans is flattened
// (FreeType outlines, quadratic and cubic arcs cut into straight pieces),
// tessellated into triangles (the GLU tessellator, non-zero winding) and its
// corners quantised to bytes inside the glyph's bounding box.
//
//   fonttablegen --cpp <out.cpp>  [--font <ttf>]   the table source
//   fonttablegen --zef <out.zef>  [--font <ttf>]   a font file of the same glyphs
#include <GL/glu.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

const char* const kDefaultFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The characters of the built-in table, as inclusive ranges.
const int kRanges[][2] = {
    {32, 126},    {160, 383},   {402, 402},   {416, 417},   {431, 432},   {462, 462},
    {464, 464},   {466, 466},   {468, 468},   {470, 470},   {472, 472},   {474, 474},
    {476, 476},   {506, 511},   {710, 711},   {713, 713},   {728, 733},   {768, 769},
    {771, 771},   {777, 777},   {803, 803},   {900, 906},   {908, 908},   {910, 929},
    {931, 974},   {1025, 1036}, {1038, 1103}, {1105, 1116}, {1118, 1119}, {1168, 1171},
    {1174, 1175}, {1178, 1181}, {1186, 1187}, {1198, 1203}, {1208, 1211}, {1240, 1241},
    {1256, 1257},
};

// File units per em.
constexpr int kUnits = 4096;
// Fixed values of the built-in font.
constexpr int kSpaceAdvance = 914; // 0.223145 em
constexpr int kAscent = 3450;      // 0.842285 em
constexpr int kDescent = -845;     // -0.206299 em
constexpr int kDefaultMetrics[5] = {332, 0, 1778, 2512, 2112};
// A hollow rectangle: outer box 0..255, inner box (32, 18) to (223, 237).
const uint8_t kDefaultOutline[8 * 6] = {
    0,   0,   255, 0,   255, 18,  0,   0,   255, 18,  0,   18,  // bottom bar
    0,   237, 255, 237, 255, 255, 0,   237, 255, 255, 0,   255, // top bar
    0,   18,  32,  18,  32,  237, 0,   18,  32,  237, 0,   237, // left bar
    223, 18,  255, 18,  255, 237, 223, 18,  255, 237, 223, 237, // right bar
};

struct Glyph
{
    int code;
    int16_t metrics[5]; // min x, min y, max x, max y, advance (file units)
    std::vector<uint8_t> outline;
};

// ---------------------------------------------------------------- flattening
struct Point
{
    double x;
    double y;
};

struct Flattener
{
    std::vector<std::vector<Point>> contours;
    Point last{0, 0};
};

// Arcs are cut into as few straight pieces as keep every piece within this
// many font units of the arc (1/512 em for DejaVu's 2048 units).
constexpr double kFlatness = 4.0;

double Length(double x, double y)
{
    return std::sqrt(x * x + y * y);
}

int Pieces(double deviation)
{
    const int n = static_cast<int>(std::ceil(std::sqrt(deviation / kFlatness)));
    return n < 1 ? 1 : n > 16 ? 16 : n;
}

int MoveTo(const FT_Vector* to, void* user)
{
    auto* f = static_cast<Flattener*>(user);
    f->contours.emplace_back();
    f->last = {double(to->x), double(to->y)};
    f->contours.back().push_back(f->last);
    return 0;
}

int LineTo(const FT_Vector* to, void* user)
{
    auto* f = static_cast<Flattener*>(user);
    f->last = {double(to->x), double(to->y)};
    f->contours.back().push_back(f->last);
    return 0;
}

int ConicTo(const FT_Vector* control, const FT_Vector* to, void* user)
{
    auto* f = static_cast<Flattener*>(user);
    const Point p0 = f->last, p1{double(control->x), double(control->y)},
                p2{double(to->x), double(to->y)};
    const int n = Pieces(Length(p0.x - 2 * p1.x + p2.x, p0.y - 2 * p1.y + p2.y) / 4);
    for (int i = 1; i <= n; ++i)
    {
        const double t = double(i) / n, u = 1 - t;
        f->contours.back().push_back({u * u * p0.x + 2 * u * t * p1.x + t * t * p2.x,
                                      u * u * p0.y + 2 * u * t * p1.y + t * t * p2.y});
    }
    f->last = p2;
    return 0;
}

int CubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user)
{
    auto* f = static_cast<Flattener*>(user);
    const Point p0 = f->last, p1{double(c1->x), double(c1->y)}, p2{double(c2->x), double(c2->y)},
                p3{double(to->x), double(to->y)};
    const double d = std::fmax(Length(p0.x - 2 * p1.x + p2.x, p0.y - 2 * p1.y + p2.y),
                               Length(p1.x - 2 * p2.x + p3.x, p1.y - 2 * p2.y + p3.y));
    const int n = Pieces(d * 3 / 4);
    for (int i = 1; i <= n; ++i)
    {
        const double t = double(i) / n, u = 1 - t;
        f->contours.back().push_back(
            {u * u * u * p0.x + 3 * u * u * t * p1.x + 3 * u * t * t * p2.x + t * t * t * p3.x,
             u * u * u * p0.y + 3 * u * u * t * p1.y + 3 * u * t * t * p2.y + t * t * t * p3.y});
    }
    f->last = p3;
    return 0;
}

// ---------------------------------------------------------------- tessellation
struct Tessellation
{
    std::vector<Point> triangles; // three corners each
    std::vector<double*> extra;   // vertices made by the combine callback
    bool failed = false;
};

Tessellation* g_tess = nullptr;

void GLAPIENTRY OnVertex(void* data)
{
    const double* v = static_cast<const double*>(data);
    g_tess->triangles.push_back({v[0], v[1]});
}

void GLAPIENTRY OnCombine(GLdouble coords[3], void* [4], GLfloat[4], void** out)
{
    auto* v = new double[3]{coords[0], coords[1], coords[2]};
    g_tess->extra.push_back(v);
    *out = v;
}

void GLAPIENTRY OnEdgeFlag(GLboolean) {} // asks for separate triangles only
void GLAPIENTRY OnBegin(GLenum) {}
void GLAPIENTRY OnEnd() {}
void GLAPIENTRY OnError(GLenum)
{
    g_tess->failed = true;
}

std::vector<Point> Tessellate(const std::vector<std::vector<Point>>& contours)
{
    Tessellation t;
    g_tess = &t;
    GLUtesselator* tess = gluNewTess();
    gluTessCallback(tess, GLU_TESS_BEGIN, reinterpret_cast<_GLUfuncptr>(OnBegin));
    gluTessCallback(tess, GLU_TESS_VERTEX, reinterpret_cast<_GLUfuncptr>(OnVertex));
    gluTessCallback(tess, GLU_TESS_END, reinterpret_cast<_GLUfuncptr>(OnEnd));
    gluTessCallback(tess, GLU_TESS_COMBINE, reinterpret_cast<_GLUfuncptr>(OnCombine));
    gluTessCallback(tess, GLU_TESS_EDGE_FLAG, reinterpret_cast<_GLUfuncptr>(OnEdgeFlag));
    gluTessCallback(tess, GLU_TESS_ERROR, reinterpret_cast<_GLUfuncptr>(OnError));
    gluTessProperty(tess, GLU_TESS_WINDING_RULE, GLU_TESS_WINDING_NONZERO);
    gluTessNormal(tess, 0, 0, 1);
    std::vector<std::vector<double>> storage;
    for (const auto& c : contours)
    {
        storage.emplace_back();
        for (const Point& p : c)
            storage.back().insert(storage.back().end(), {p.x, p.y, 0.0});
    }
    gluTessBeginPolygon(tess, nullptr);
    for (auto& c : storage)
    {
        gluTessBeginContour(tess);
        for (size_t i = 0; i + 2 < c.size(); i += 3)
            gluTessVertex(tess, &c[i], &c[i]);
        gluTessEndContour(tess);
    }
    gluTessEndPolygon(tess);
    gluDeleteTess(tess);
    for (double* v : t.extra)
        delete[] v;
    g_tess = nullptr;
    if (t.failed)
    {
        std::fprintf(stderr, "tessellation failed\n");
        std::exit(1);
    }
    return t.triangles;
}

int16_t ToFile(double fontUnits, double unitsPerEm)
{
    return static_cast<int16_t>(std::lround(fontUnits * kUnits / unitsPerEm));
}

uint8_t Quantise(double v, double min, double max)
{
    if (max <= min)
        return 0;
    const double b = std::round((v - min) / (max - min) * 255.0);
    return static_cast<uint8_t>(b < 0 ? 0 : b > 255 ? 255 : b);
}

Glyph MakeGlyph(FT_Face face, int code)
{
    Glyph g{code, {}, {}};
    if (FT_Load_Char(face, static_cast<FT_ULong>(code), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) ||
        FT_Get_Char_Index(face, static_cast<FT_ULong>(code)) == 0)
    {
        std::fprintf(stderr, "no glyph for %d\n", code);
        std::exit(1);
    }
    const double upem = face->units_per_EM;
    g.metrics[4] = code == 32 ? kSpaceAdvance : ToFile(face->glyph->advance.x, upem);
    FT_Outline* outline = &face->glyph->outline;
    if (outline->n_contours == 0 || code == 32)
        return g;
    Flattener f;
    FT_Outline_Funcs funcs{MoveTo, LineTo, ConicTo, CubicTo, 0, 0};
    FT_Outline_Decompose(outline, &funcs, &f);
    FT_BBox box;
    FT_Outline_Get_CBox(outline, &box);
    g.metrics[0] = ToFile(box.xMin, upem);
    g.metrics[1] = ToFile(box.yMin, upem);
    g.metrics[2] = ToFile(box.xMax, upem);
    g.metrics[3] = ToFile(box.yMax, upem);
    // Quantise inside the box as the reader will see it.
    const double minX = g.metrics[0] * upem / kUnits, maxX = g.metrics[2] * upem / kUnits;
    const double minY = g.metrics[1] * upem / kUnits, maxY = g.metrics[3] * upem / kUnits;
    const std::vector<Point> corners = Tessellate(f.contours);
    for (size_t i = 0; i + 2 < corners.size(); i += 3)
    {
        uint8_t t[6];
        for (int k = 0; k < 3; ++k)
        {
            t[2 * k] = Quantise(corners[i + k].x, minX, maxX);
            t[2 * k + 1] = Quantise(corners[i + k].y, minY, maxY);
        }
        // Triangles that quantisation flattened cover nothing.
        const int area = (t[2] - t[0]) * (t[5] - t[1]) - (t[4] - t[0]) * (t[3] - t[1]);
        if (area != 0)
            g.outline.insert(g.outline.end(), t, t + 6);
    }
    return g;
}

std::vector<Glyph> MakeGlyphs(const char* fontPath)
{
    FT_Library library;
    FT_Face face;
    if (FT_Init_FreeType(&library) || FT_New_Face(library, fontPath, 0, &face))
    {
        std::fprintf(stderr, "cannot open %s\n", fontPath);
        std::exit(1);
    }
    std::vector<Glyph> glyphs;
    for (const auto& r : kRanges)
        for (int code = r[0]; code <= r[1]; ++code)
            glyphs.push_back(MakeGlyph(face, code));
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return glyphs;
}

// ---------------------------------------------------------------- output
std::string Float(int16_t fileUnits)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.9gf", fileUnits / double(kUnits));
    std::string s(text);
    if (s.find('.') == std::string::npos && s.find('e') == std::string::npos)
        s.insert(s.size() - 1, ".0");
    return s;
}

void WriteBytes(FILE* out, const uint8_t* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        std::fprintf(out, "%s%u,%s", i % 18 == 0 ? "    " : "", bytes[i],
                     i % 18 == 17 || i + 1 == n ? "\n" : " ");
}

void WriteCpp(const std::vector<Glyph>& glyphs, const char* path)
{
    FILE* out = std::fopen(path, "w");
    if (!out)
        std::exit(1);
    std::fprintf(out, "// Generated by Tools/FontTableGen/fonttablegen --cpp; do not edit.\n"
                      "// Glyphs of DejaVu Sans (fonts-dejavu-core), tessellated into triangles\n"
                      "// with corners quantised to bytes inside each glyph's box.\n"
                      "// clang-format off\n"
                      "#include \"QelFont.h\"\n\nnamespace\n{\n\n");
    std::fprintf(out, "const uint8_t kOutlineDefault[] = {\n");
    WriteBytes(out, kDefaultOutline, sizeof(kDefaultOutline));
    std::fprintf(out, "};\n\n");
    for (const Glyph& g : glyphs)
    {
        if (!g.outline.empty())
        {
            std::fprintf(out, "const uint8_t kOutline%d[] = {\n", g.code);
            WriteBytes(out, g.outline.data(), g.outline.size());
            std::fprintf(out, "};\n");
        }
        std::fprintf(
            out, "const QelFontGlyph kGlyph%d = {%s, %zu, {%s, %s, %s, %s, %s}, 0};\n", g.code,
            g.outline.empty() ? "nullptr" : ("kOutline" + std::to_string(g.code)).c_str(),
            g.outline.size(), Float(g.metrics[0]).c_str(), Float(g.metrics[1]).c_str(),
            Float(g.metrics[2]).c_str(), Float(g.metrics[3]).c_str(), Float(g.metrics[4]).c_str());
    }
    std::fprintf(out, "\n} // namespace\n\n");
    int16_t d[5];
    for (int i = 0; i < 5; ++i)
        d[i] = static_cast<int16_t>(kDefaultMetrics[i]);
    std::fprintf(out,
                 "const QelFontGlyph glyph_DefaultChar = {kOutlineDefault, %zu, {%s, %s, %s, %s, "
                 "%s}, 0};\n\n",
                 sizeof(kDefaultOutline), Float(d[0]).c_str(), Float(d[1]).c_str(),
                 Float(d[2]).c_str(), Float(d[3]).c_str(), Float(d[4]).c_str());
    std::fprintf(out, "const QelFontGlyph* const glyphIndex[QEL_FONT_TABLE_SIZE] = {\n");
    size_t next = 0;
    for (int code = 0; code < 1280; ++code)
    {
        const bool has = next < glyphs.size() && glyphs[next].code == code;
        std::fprintf(out, "    %s,%s\n",
                     has ? ("&kGlyph" + std::to_string(code)).c_str() : "nullptr",
                     code % 16 == 0 ? (" // " + std::to_string(code)).c_str() : "");
        next += has;
    }
    std::fprintf(out, "};\n");
    std::fclose(out);
}

void Put16(std::vector<uint8_t>& b, int v)
{
    b.push_back(static_cast<uint8_t>(v & 0xff));
    b.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
}

void Put32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Set32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutGlyph(std::vector<uint8_t>& b, const int16_t metrics[5], const uint8_t* outline, size_t n)
{
    for (int i = 0; i < 5; ++i)
        Put16(b, metrics[i]);
    Put16(b, static_cast<int>(n / 6));
    b.insert(b.end(), outline, outline + n);
}

void WriteZef(const std::vector<Glyph>& glyphs, const char* path)
{
    std::vector<uint8_t> b;
    b.insert(b.end(), {'Z', 'E', 'F', '!'});
    Put32(b, 1);
    Put16(b, kDescent);
    Put16(b, kAscent);
    Put32(b, 0); // default glyph offset, set below
    const size_t pageTable = b.size();
    b.resize(b.size() + 512 * 4, 0);
    int16_t d[5];
    for (int i = 0; i < 5; ++i)
        d[i] = static_cast<int16_t>(kDefaultMetrics[i]);
    Set32(b, 12, static_cast<uint32_t>(b.size()));
    PutGlyph(b, d, kDefaultOutline, sizeof(kDefaultOutline));
    for (int page = 0; page < 512; ++page)
    {
        std::vector<const Glyph*> inPage;
        for (const Glyph& g : glyphs)
            if (g.code / 128 == page)
                inPage.push_back(&g);
        if (inPage.empty())
            continue;
        const size_t pageAt = b.size();
        Set32(b, pageTable + 4 * page, static_cast<uint32_t>(pageAt));
        b.resize(b.size() + 128 * 4, 0);
        for (const Glyph* g : inPage)
        {
            Set32(b, pageAt + 4 * (g->code % 128), static_cast<uint32_t>(b.size()));
            PutGlyph(b, g->metrics, g->outline.data(), g->outline.size());
        }
    }
    FILE* out = std::fopen(path, "wb");
    if (!out || std::fwrite(b.data(), 1, b.size(), out) != b.size())
        std::exit(1);
    std::fclose(out);
}

} // namespace

int main(int argc, char** argv)
{
    const char* font = kDefaultFont;
    const char* cpp = nullptr;
    const char* zef = nullptr;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (!std::strcmp(argv[i], "--font"))
            font = argv[i + 1];
        else if (!std::strcmp(argv[i], "--cpp"))
            cpp = argv[i + 1];
        else if (!std::strcmp(argv[i], "--zef"))
            zef = argv[i + 1];
    }
    if (!cpp && !zef)
    {
        std::fprintf(stderr, "usage: fonttablegen [--font ttf] --cpp out.cpp | --zef out.zef\n");
        return 2;
    }
    const std::vector<Glyph> glyphs = MakeGlyphs(font);
    if (glyphs.size() != 542)
    {
        std::fprintf(stderr, "expected 542 glyphs, made %zu\n", glyphs.size());
        return 1;
    }
    if (cpp)
        WriteCpp(glyphs, cpp);
    if (zef)
        WriteZef(glyphs, zef);
    return 0;
}
