// What the drawing calls put on a display, for `macrohost draw`: a canvas in
// the display's own pixel form that draws each host drawing call it is given,
// the way the stand-in host reads the shape words.  Drawn with cairo, without
// antialiasing, so every pixel is the display's exact value.
//
// Pixel forms: depth 16, RGB 5-6-5 (the colour word's bits 0-15); depth 8, a
// grey level (its low byte); any other depth, 0x00RRGGBB.
#ifndef MACROHOST_CANVAS_H
#define MACROHOST_CANVAS_H

#include "recording_host.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace macrohost {

class Canvas {
public:
    // A canvas of width x height pixels filled with the pixel of `background`
    // (a colour word already in the display's form).
    Canvas(int width, int height, std::int32_t depth, std::int32_t background);
    ~Canvas();
    Canvas(const Canvas &) = delete;
    Canvas &operator=(const Canvas &) = delete;

    // The memory behind a polygon's points: reads count pairs of 32-bit
    // words, x then y, at `points` into out; false when they are not all
    // readable (not in a block).
    using PointsReader =
        std::function<bool(std::uintptr_t points, std::int32_t count, std::vector<std::int32_t> &out)>;

    // Draws one host call (a drawing slot; other slots draw nothing).  Returns
    // "" or why it drew nothing (points outside every block).
    std::string draw(const HostCall &call, const PointsReader &points);

    // The pixel at (x, y) as the display holds it.
    std::uint32_t pixel(int x, int y) const;

    // Writes the canvas as a PNG onto an open descriptor, from where it
    // stands; returns "" or why it could not.
    std::string writePng(int fd) const;

    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_, height_;
    std::int32_t depth_;
    struct Cairo;
    std::unique_ptr<Cairo> c_;
};

// The brush patterns' 8x8 tiles, a row a byte, bit 7 the leftmost pixel: set
// bits show foreColor, clear ones backColor.  Pattern 0 fills solid.
const unsigned char *patternTile(std::int32_t pattern);

} // namespace macrohost

#endif
