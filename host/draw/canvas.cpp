#include "canvas.h"

#include <cairo.h>
#include <unistd.h>

#include <cerrno>

#include <cmath>
#include <cstring>

namespace macrohost {

namespace {

constexpr double kPi = 3.14159265358979323846;

// One tile for each pattern of the lower range, 1 to 27; the upper range,
// 256 to 276, takes the same tiles with the colours exchanged.
const unsigned char kTiles[27][8] = {
    {0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00}, // 1 horizontal lines
    {0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88}, // 2 vertical lines
    {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01}, // 3 falling diagonal
    {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80}, // 4 rising diagonal
    {0xFF, 0x88, 0x88, 0x88, 0xFF, 0x88, 0x88, 0x88}, // 5 cross
    {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81}, // 6 diagonal cross
    {0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55}, // 7 50% checker
    {0x88, 0x00, 0x22, 0x00, 0x88, 0x00, 0x22, 0x00}, // 8 12% dots
    {0xAA, 0x00, 0xAA, 0x00, 0xAA, 0x00, 0xAA, 0x00}, // 9 25% dots
    {0x77, 0xFF, 0xDD, 0xFF, 0x77, 0xFF, 0xDD, 0xFF}, // 10 88%
    {0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}, // 11 wide horizontal
    {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}, // 12 wide vertical
    {0xC0, 0x60, 0x30, 0x18, 0x0C, 0x06, 0x03, 0x81}, // 13 wide falling
    {0x03, 0x06, 0x0C, 0x18, 0x30, 0x60, 0xC0, 0x81}, // 14 wide rising
    {0xF0, 0xF0, 0xF0, 0xF0, 0x0F, 0x0F, 0x0F, 0x0F}, // 15 large checker
    {0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, // 16 grid
    {0x00, 0x3C, 0x42, 0x42, 0x42, 0x42, 0x3C, 0x00}, // 17 rings
    {0x18, 0x3C, 0x7E, 0xFF, 0x7E, 0x3C, 0x18, 0x00}, // 18 diamonds
    {0xFF, 0x01, 0x01, 0x01, 0xFF, 0x10, 0x10, 0x10}, // 19 bricks
    {0x80, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}, // 20 sparse dots
    {0x11, 0x22, 0x44, 0x88, 0x11, 0x22, 0x44, 0x88}, // 21 fine falling
    {0x88, 0x44, 0x22, 0x11, 0x88, 0x44, 0x22, 0x11}, // 22 fine rising
    {0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0xFF}, // 23 thin horizontal
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10}, // 24 thin vertical
    {0xE0, 0xE0, 0xE0, 0x00, 0x0E, 0x0E, 0x0E, 0x00}, // 25 blocks
    {0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA}, // 26 checker, shifted
    {0x00, 0x66, 0x66, 0x00, 0x00, 0x66, 0x66, 0x00}, // 27 squares
};

cairo_format_t formatFor(std::int32_t depth)
{
    // Depths other than 16 and 8 take the 32-bit format with three colour bytes. pixelOf makes the
    // same choice, and the two must stay in step.
    if (depth == 16)
        return CAIRO_FORMAT_RGB16_565;
    if (depth == 8)
        return CAIRO_FORMAT_A8;
    return CAIRO_FORMAT_RGB24;
}

// The display's pixel of a colour word.
std::uint32_t pixelOf(std::int32_t depth, std::int32_t word)
{
    // The word is cut to the pixel's size, not converted. At depth 16 the word 0x0000F800 is
    // already 5-6-5 red and is stored as it stands.
    auto w = static_cast<std::uint32_t>(word);
    if (depth == 16)
        return w & 0xFFFF;
    if (depth == 8)
        return w & 0xFF;
    return w & 0xFFFFFF;
}

void putPixel(cairo_surface_t *s, int x, int y, std::uint32_t v)
{
    // The stride is in bytes and may be more than the pixels need, so the row is found by bytes
    // and x is applied only after the cast to the pixel's type. The caller keeps x and y inside
    // the image.
    unsigned char *row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    switch (cairo_image_surface_get_format(s)) {
    case CAIRO_FORMAT_RGB16_565: reinterpret_cast<std::uint16_t *>(row)[x] = static_cast<std::uint16_t>(v); break;
    case CAIRO_FORMAT_A8: row[x] = static_cast<unsigned char>(v); break;
    default: reinterpret_cast<std::uint32_t *>(row)[x] = v | 0xFF000000u; break;
    }
}

std::uint32_t getPixel(cairo_surface_t *s, int x, int y)
{
    const unsigned char *row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    switch (cairo_image_surface_get_format(s)) {
    case CAIRO_FORMAT_RGB16_565: return reinterpret_cast<const std::uint16_t *>(row)[x];
    case CAIRO_FORMAT_A8: return row[x];
    // The top byte, which putPixel sets to 0xFF, is not part of the colour and is masked off.
    default: return reinterpret_cast<const std::uint32_t *>(row)[x] & 0xFFFFFF;
    }
}

} // namespace

const unsigned char *patternTile(std::int32_t pattern)
{
    // The upper range is moved onto the lower: 256 gives tile 1 and 276 gives tile 21. Numbers
    // without a tile, such as 0 or 28, give null, which source takes as a plain colour.
    std::int32_t n = pattern >= 256 ? pattern - 255 : pattern;
    if (n < 1 || n > 27)
        return nullptr;
    return kTiles[n - 1];
}

struct Canvas::Cairo {
    cairo_surface_t *surface = nullptr;
    cairo_t *cr = nullptr;

    // A source in the display's own pixels, so that nothing is converted: one
    // pixel for a plain colour, an 8x8 tile for a pattern.
    cairo_pattern_t *source(std::int32_t depth, std::int32_t fore, std::int32_t back, std::int32_t pattern)
    {
        const unsigned char *tile = patternTile(pattern);
        int size = tile ? 8 : 1;
        cairo_surface_t *s = cairo_image_surface_create(formatFor(depth), size, size);
        // cairo wants a flush before the pixels are written directly and a mark_dirty afterwards,
        // or it may work with stale contents.
        cairo_surface_flush(s);
        bool swapped = pattern >= 256;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                // The highest bit is the leftmost pixel: 0x80 sets x = 0 alone. Without a tile the
                // single pixel takes the fore colour, and it is not swapped either.
                bool set = !tile || ((tile[y] >> (7 - x)) & 1);
                if (swapped && tile)
                    set = !set;
                putPixel(s, x, y, pixelOf(depth, set ? fore : back));
            }
        cairo_surface_mark_dirty(s);
        cairo_pattern_t *p = cairo_pattern_create_for_surface(s);
        // The pattern holds its own reference to the surface, so this one can go. The caller gets
        // the pattern and must destroy it.
        cairo_surface_destroy(s);
        cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
        cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
        return p;
    }

    // Fills the path with the brush and keeps it.
    void fill(std::int32_t depth, const BrushParam &b)
    {
        cairo_pattern_t *p = source(depth, b.foreColor, b.backColor, b.pattern);
        cairo_set_source(cr, p);
        cairo_fill_preserve(cr);
        cairo_pattern_destroy(p);
    }

    // Strokes the path with the pen: style 0 solid, 1 dash, 2 dot, 3
    // dash-dot, 4 dash-dot-dot, 5 none.
    void stroke(std::int32_t depth, const PenParam &pen, bool line = false)
    {
        // The path is dropped even when nothing is drawn, as cairo_stroke would do. Left in place,
        // it would become part of the next shape.
        if (pen.style == 5) {
            cairo_new_path(cr);
            return;
        }
        double w = pen.width > 0 ? pen.width : 1;
        static const double dash[] = {6, 4}, dot[] = {1, 2}, dashDot[] = {6, 3, 1, 3},
                            dashDotDot[] = {6, 3, 1, 3, 1, 3};
        // No dashes means a solid line, which is also what a style outside 1 to 4 gets.
        const double *d = nullptr;
        int n = 0;
        switch (pen.style) {
        case 1: d = dash, n = 2; break;
        case 2: d = dot, n = 2; break;
        case 3: d = dashDot, n = 4; break;
        case 4: d = dashDotDot, n = 6; break;
        default: break;
        }
        double scaled[6];
        // Dashes grow with the pen: style 1 at width 2 gives 12 on and 8 off.
        for (int i = 0; i < n; ++i)
            scaled[i] = d[i] * w;
        // Called for solid lines too, where n = 0 turns dashing off; the context would otherwise
        // keep the dashes of the stroke before.
        cairo_set_dash(cr, scaled, n, 0);
        // A solid line covers both of its end points; dashes and arcs keep
        // their lengths.
        cairo_set_line_cap(cr, line && n == 0 ? CAIRO_LINE_CAP_SQUARE : CAIRO_LINE_CAP_BUTT);
        cairo_set_line_width(cr, w);
        cairo_pattern_t *p = source(depth, pen.color, pen.color, 0);
        cairo_set_source(cr, p);
        cairo_stroke(cr);
        cairo_pattern_destroy(p);
    }
};

Canvas::Canvas(int width, int height, std::int32_t depth, std::int32_t background)
    : width_(width), height_(height), depth_(depth), c_(new Cairo)
{
    c_->surface = cairo_image_surface_create(formatFor(depth), width, height);
    c_->cr = cairo_create(c_->surface);
    // Without smoothing, edges take no mixed colours. The SOURCE operator below replaces pixels
    // instead of blending them, which matters at depth 8, where the stored value is itself an
    // alpha.
    cairo_set_antialias(c_->cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_operator(c_->cr, CAIRO_OPERATOR_SOURCE);
    cairo_pattern_t *p = c_->source(depth, background, background, 0);
    cairo_set_source(c_->cr, p);
    cairo_paint(c_->cr);
    cairo_pattern_destroy(p);
}

Canvas::~Canvas()
{
    cairo_destroy(c_->cr);
    cairo_surface_destroy(c_->surface);
}

std::uint32_t Canvas::pixel(int x, int y) const
{
    cairo_surface_flush(c_->surface);
    return getPixel(c_->surface, x, y);
}

namespace {

cairo_status_t writeToFd(void *closure, const unsigned char *data, unsigned int length)
{
    int fd = *static_cast<int *>(closure);
    while (length > 0) {
        // write may take only part of the data, so the loop goes on with what is left. An
        // interrupted call is repeated; any other error, or no progress, stops cairo's output.
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return CAIRO_STATUS_WRITE_ERROR;
        data += n;
        length -= static_cast<unsigned int>(n);
    }
    return CAIRO_STATUS_SUCCESS;
}

} // namespace

std::string Canvas::writePng(int fd) const
{
    cairo_surface_flush(c_->surface);
    // Cleared first, so that a value other than 0 after a failure gives the system's reason;
    // without one, cairo's own text is used.
    errno = 0;
    cairo_status_t status = cairo_surface_write_to_png_stream(c_->surface, writeToFd, &fd);
    if (status != CAIRO_STATUS_SUCCESS)
        return errno != 0 ? std::strerror(errno) : cairo_status_to_string(status);
    return "";
}

namespace {

// The box of a shape: left geo1, top geo2, right geo3, bottom geo4, right
// and bottom included.
struct Box {
    double x, y, w, h;
};

double word(const std::vector<std::int64_t> &a, std::size_t i)
{
    // The low 32 bits are read as a signed number. As doubles, even the two extremes can be
    // subtracted without overflow.
    return static_cast<double>(static_cast<std::int32_t>(a[i]));
}

Box boxOf(const std::vector<std::int64_t> &a)
{
    double l = word(a, 0), t = word(a, 1), r = word(a, 2), b = word(a, 3);
    // The corners may come in either order. Left 10 and right 4 give x = 4 and a width of 6 + 1 =
    // 7, as both edge pixels belong to the box.
    return {std::fmin(l, r), std::fmin(t, b), std::fabs(r - l) + 1, std::fabs(b - t) + 1};
}

// The box of a stroke: on the pixels' centres.
Box inset(Box b)
{
    // The 7 pixels from 4 to 10 become a line from 4.5 to 10.5, so that a pen of width 1 covers
    // just the outermost pixels.
    return {b.x + 0.5, b.y + 0.5, b.w - 1, b.h - 1};
}

void ellipsePath(cairo_t *cr, Box b)
{
    cairo_save(cr);
    cairo_translate(cr, b.x + b.w / 2, b.y + b.h / 2);
    cairo_scale(cr, b.w / 2, b.h / 2);
    cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
    // The scaling must be undone before the stroke, or it would stretch the pen and the brush's
    // tile as well.
    cairo_restore(cr);
}

// Degrees counter-clockwise from three o'clock, as seen on the screen.  A
// span of more than a turn is drawn as one turn, as a display clips it: the
// later turns would only cover it again, one after another.
void arcPath(cairo_t *cr, Box b, double from, double to)
{
    if (to - from > 360)
        to = from + 360;
    cairo_save(cr);
    cairo_translate(cr, b.x + b.w / 2, b.y + b.h / 2);
    cairo_scale(cr, b.w / 2, b.h / 2);
    double a1 = -from * kPi / 180, a2 = -to * kPi / 180;
    if (from != to)
        cairo_arc_negative(cr, 0, 0, 1, a1, a2);
    cairo_restore(cr);
}

void roundRectPath(cairo_t *cr, Box b, double r)
{
    // The radius is kept between 0 and half the shorter side: in a box of 20 by 10, a radius of 8
    // becomes 5.
    r = std::fmax(0, std::fmin(r, std::fmin(b.w, b.h) / 2));
    cairo_new_sub_path(cr);
    cairo_arc(cr, b.x + b.w - r, b.y + r, r, -kPi / 2, 0);
    cairo_arc(cr, b.x + b.w - r, b.y + b.h - r, r, 0, kPi / 2);
    cairo_arc(cr, b.x + r, b.y + b.h - r, r, kPi / 2, kPi);
    cairo_arc(cr, b.x + r, b.y + r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

void piePath(cairo_t *cr, Box b, double from, double to)
{
    // Starting at the centre makes cairo join it to the arc's first point; closing the path adds
    // the other straight side.
    cairo_move_to(cr, b.x + b.w / 2, b.y + b.h / 2);
    arcPath(cr, b, from, to);
    cairo_close_path(cr);
}

} // namespace

std::string Canvas::draw(const HostCall &call, const PointsReader &points)
{
    cairo_t *cr = c_->cr;
    const std::vector<std::int64_t> &a = call.args;
    // A filled shape: the brush inside the box, then the pen on its edge.
    auto shape = [&](const std::function<void(Box)> &path) {
        // The path is built twice, because the fill covers the whole box and the stroke runs along
        // the pixel centres inside it. fill keeps its path, so it is cleared in between. The call
        // must carry both a brush and a pen.
        Box b = boxOf(a);
        path(b);
        c_->fill(depth_, *call.brush);
        cairo_new_path(cr);
        path(inset(b));
        c_->stroke(depth_, *call.pen);
    };
    switch (call.slot) {
    case kDrawLine:
        // Ends lie on pixel centres: from x = 0 to 5 the line runs from 0.5 to 5.5, and the square
        // caps of a solid pen of width 1 extend it to cover all six pixels.
        cairo_move_to(cr, word(a, 0) + 0.5, word(a, 1) + 0.5);
        cairo_line_to(cr, word(a, 2) + 0.5, word(a, 3) + 0.5);
        c_->stroke(depth_, *call.pen, true);
        break;
    case kDrawRect: shape([&](Box b) { cairo_rectangle(cr, b.x, b.y, b.w, b.h); }); break;
    case kDrawRndRect: shape([&](Box b) { roundRectPath(cr, b, word(a, 4)); }); break;
    case kDrawEclips: shape([&](Box b) { ellipsePath(cr, b); }); break;
    case kDrawArc:
        arcPath(cr, inset(boxOf(a)), word(a, 4), word(a, 5));
        c_->stroke(depth_, *call.pen);
        break;
    case kDrawPie: shape([&](Box b) { piePath(cr, b, word(a, 4), word(a, 5)); }); break;
    case kDrawPolyg: {
        std::int32_t count = static_cast<std::int32_t>(a[1]);
        std::vector<std::int32_t> p;
        // The call holds only an address, so the reader must supply count pairs, x before y. If it
        // cannot, nothing is drawn and the text returned says so.
        if (!points(static_cast<std::uintptr_t>(a[0]), count, p))
            return "its points are not in a --mem block of " + std::to_string(count) + " x,y pairs";
        // On an empty path the first cairo_line_to only sets the starting point.
        for (std::int32_t i = 0; i < count; ++i)
            cairo_line_to(cr, p[2 * i] + 0.5, p[2 * i + 1] + 0.5);
        cairo_close_path(cr);
        // One path serves both steps here, since fill keeps it and the points already lie on pixel
        // centres.
        c_->fill(depth_, *call.brush);
        c_->stroke(depth_, *call.pen);
        break;
    }
    default:
        break;
    }
    return "";
}

} // namespace macrohost
