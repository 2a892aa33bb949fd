#include "call_table.h"

#include <cstdio>

namespace macrohost {

void TextCopy::copyFrom(const char *p)
{
    std::uint32_t n = 0;
    while (n < kMax && p[n] != '\0') {
        text[n] = p[n];
        ++n;
    }
    text[n] = '\0';
    length = n;
    ended = n < kMax;
}

const std::vector<CallableFunction> &callableFunctions()
{
    using detail::Show;
    static const std::vector<CallableFunction> all = {
        callable<&PluginApi::trim1>("trim1", {"NAME"}),
        callable<&PluginApi::xReadLocal>("xReadLocal", {"NAME", "P1", "P2", "P3", "P4"}),
        callable<&PluginApi::xWriteLocal>("xWriteLocal", {"NAME", "P1", "P2", "P3", "P4"}),
        callable<&PluginApi::RGBGray, Show::Colour>("RGBGray", {"RED", "GREEN", "BLUE"}),
        callable<&PluginApi::CheckPenParam>("CheckPenParam", {"DEPTH", "PEN"}),
        callable<&PluginApi::CheckBrushParam>("CheckBrushParam", {"DEPTH", "BRUSH"}),
        callable<&PluginApi::DrawLinex>("DrawLinex", {"GEO1", "GEO2", "GEO3", "GEO4", "PEN"}),
        callable<&PluginApi::DrawRectx>("DrawRectx", {"GEO1", "GEO2", "GEO3", "GEO4", "PEN", "BRUSH"}),
        callable<&PluginApi::DrawRndRectx>("DrawRndRectx", {"GEO1", "GEO2", "GEO3", "GEO4", "GEO5", "PEN", "BRUSH"}),
        callable<&PluginApi::DrawPolygx>("DrawPolygx", {"POINTS", "COUNT", "PEN", "BRUSH"}),
        callable<&PluginApi::DrawEclipsx>("DrawEclipsx", {"GEO1", "GEO2", "GEO3", "GEO4", "PEN", "BRUSH"}),
        callable<&PluginApi::DrawArcx>("DrawArcx", {"GEO1", "GEO2", "GEO3", "GEO4", "ANGLE1", "ANGLE2", "PEN"}),
        callable<&PluginApi::DrawPiex>("DrawPiex", {"GEO1", "GEO2", "GEO3", "GEO4", "ANGLE1", "ANGLE2", "PEN", "BRUSH"}),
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
