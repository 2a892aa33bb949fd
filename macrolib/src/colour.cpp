#include "checks.h"

extern "C" int32_t RGBGray(int32_t red, int32_t green, int32_t blue)
{
    return macrolib_detail::grey(red, green, blue);
}

extern "C" void CheckPenParam(int32_t depth, PenParam *pen)
{
    macrolib_detail::checkPen(depth, pen);
}

extern "C" void CheckBrushParam(int32_t depth, BrushParam *brush)
{
    macrolib_detail::checkBrush(depth, brush);
}
