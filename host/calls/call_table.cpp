/*
 * Builds the table of support functions that can be picked by name, and copies out the text a call
 * returned. callableFunctions() makes the table once, with the hand-written entries first and
 * those expanded from MACROHOST_WRAPPERS after them; findCallable() searches it and usage() lists
 * an entry's parameter names. drawingParams() supplies those names for the wrappers.
 */
#include "call_table.h"

#include "wrapper_calls.h"

#include <cstdio>

namespace macrohost {

void TextCopy::copyFrom(const char *p)
{
    std::uint32_t n = 0;
    // The bound is tested before p[n], so no byte past the first kMax is read; text has one byte
    // more, for the NUL.
    while (n < kMax && p[n] != '\0') {
        text[n] = p[n];
        ++n;
    }
    text[n] = '\0';
    length = n;
    // A NUL at p[kMax] is not looked at, so a text of exactly kMax bytes counts as unterminated.
    ended = n < kMax;
}

namespace {

// What a drawing wrapper takes after its host table, by its shape.
std::vector<std::string> drawingParams(ShapeKind kind, bool brush)
{
    std::vector<std::string> p;
    switch (kind) {
    case ShapeKind::Geo4: p = {"GEO1", "GEO2", "GEO3", "GEO4"}; break;
    case ShapeKind::Geo5: p = {"GEO1", "GEO2", "GEO3", "GEO4", "GEO5"}; break;
    case ShapeKind::Polygon: p = {"POINTS", "COUNT"}; break;
    case ShapeKind::Angles: p = {"GEO1", "GEO2", "GEO3", "GEO4", "ANGLE1", "ANGLE2"}; break;
    }
    // The order matters: prepare() pairs names with texts by position, following the pointer type.
    p.push_back("PEN");
    if (brush)
        p.push_back("BRUSH");
    return p;
}

} // namespace

const std::vector<CallableFunction> &callableFunctions()
{
    using detail::Show;
    // Built on the first call and never changed, so the pointers findCallable() returns stay
    // valid.
    static const std::vector<CallableFunction> all = {
        callable<&PluginApi::trim1>("trim1", {"NAME"}),
        callable<&PluginApi::xReadLocal>("xReadLocal", {"NAME", "P1", "P2", "P3", "P4"}),
        callable<&PluginApi::xWriteLocal>("xWriteLocal", {"NAME", "P1", "P2", "P3", "P4"}),
        callable<&PluginApi::RGBGray, Show::Colour>("RGBGray", {"RED", "GREEN", "BLUE"}),
        callable<&PluginApi::CheckPenParam>("CheckPenParam", {"DEPTH", "PEN"}),
        callable<&PluginApi::CheckBrushParam>("CheckBrushParam", {"DEPTH", "BRUSH"}),
#define MACROHOST_DRAWING_CALLABLE(name, routine, kind, paint) \
    callable<&PluginApi::name>(#name, drawingParams(ShapeKind::kind, MACROHOST_TAKES_BRUSH(paint))),
        MACROHOST_WRAPPERS(MACROHOST_DRAWING_CALLABLE)
#undef MACROHOST_DRAWING_CALLABLE
    };
    return all;
}

const CallableFunction *findCallable(const std::string &name)
{
    for (const CallableFunction &f : callableFunctions())
        if (name == f.name)
            return &f;
    return nullptr;
}

std::string usage(const CallableFunction &f)
{
    std::string text = f.name;
    for (const std::string &p : f.params)
        text += " " + p;
    return text;
}

} // namespace macrohost
